// A clock and timers that move only when a test says so. Each timer fires at
// its own moment, with `now` reading that moment, in the order they fall due.
//
//   const clock = fakeClock();
//   createSomething({ now: clock.now, setTimeout: clock.setTimeout, ... });
//   clock.advance(1_000);

export function fakeClock(start = 1_700_000_000_000) {
  let time = start;
  let nextId = 1;
  /** @type {Map<number, {at: number, fn: () => void, every: number | null}>} */
  const timers = new Map();

  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { at: time + Math.max(0, ms), fn, every });
    return id;
  };
  const clear = (id) => void timers.delete(id);

  return {
    now: () => time,
    setTimeout: (fn, ms) => add(fn, ms, null),
    clearTimeout: clear,
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, ms)),
    clearInterval: clear,
    /** How many timers are waiting. */
    pending: () => timers.size,
    /** Moves the clock on, firing every timer that falls due on the way. */
    advance(ms) {
      const end = time + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        time = t.at;
        if (t.every === null) timers.delete(id);
        else t.at += t.every;
        t.fn();
      }
      time = end;
    },
  };
}

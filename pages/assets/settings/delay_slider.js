// The button-delay slider's own value while the user drags it. Saving every
// step would queue a write per pixel, so the value moved to is held here and
// saved once the hand rests; until the stored setting catches up the slider
// keeps showing it, or it would jump back while the save is on its way.

/** Quiet time after the last move before the value is saved. */
export const delayCommitMs = 200;
/** How long after its save a held value may stand in for the stored one. */
export const delayOverrideMaxMs = 2_000;

/**
 * @typedef {object} DelayOverrideDeps
 * @property {(ms: number) => Promise<boolean>} save answers whether it was stored
 * @property {() => void} onChange called whenever the value shown may have changed
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** @param {DelayOverrideDeps} deps */
export function createDelayOverride(deps) {
  const {
    save,
    onChange,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
  } = deps;

  /** @type {number | null} the value held, shown in place of the setting */
  let held = null;
  /** @type {number | null} the value moved to and not yet saved */
  let pending = null;
  // Each move is a generation; what an older save or timer does to the held
  // value must not touch a newer one.
  let generation = 0;
  let committedGeneration = -1;
  /** @type {number | null} */
  let setting = null;
  /** @type {unknown} */
  let commitTimer = null;
  /** @type {unknown} */
  let dropTimer = null;

  function stopTimer(/** @type {unknown} */ id) {
    if (id !== null) clearTimeout(id);
    return null;
  }

  /** @param {number} ofGeneration */
  function drop(ofGeneration) {
    if (ofGeneration !== generation || held === null) return;
    held = null;
    dropTimer = stopTimer(dropTimer);
    onChange();
  }

  function commit() {
    commitTimer = stopTimer(commitTimer);
    if (pending === null) return;
    const value = pending;
    const ofGeneration = generation;
    pending = null;
    committedGeneration = ofGeneration;
    dropTimer = stopTimer(dropTimer);
    dropTimer = setTimeout(() => {
      dropTimer = null;
      drop(ofGeneration);
    }, delayOverrideMaxMs);
    if (setting === value) drop(ofGeneration);
    save(value).then(
      (stored) => {
        if (!stored) drop(ofGeneration);
      },
      () => drop(ofGeneration),
    );
  }

  return {
    /** The slider moved: show the value at once, save it once the hand rests. @param {number} ms */
    move(ms) {
      generation += 1;
      held = ms;
      pending = ms;
      dropTimer = stopTimer(dropTimer);
      commitTimer = stopTimer(commitTimer);
      commitTimer = setTimeout(() => {
        commitTimer = null;
        commit();
      }, delayCommitMs);
      onChange();
    },
    /** Released, key up or focus lost: save what is pending now. */
    commit,
    /** The stored setting as shown now; a saved value it has reached is let go. @param {number} ms */
    settled(ms) {
      setting = ms;
      if (held === ms && committedGeneration === generation) drop(generation);
    },
    /** What the slider shows over the stored setting. @param {number} ms */
    shown: (ms) => held ?? ms,
    /** The slider goes away: a pending value is still saved. */
    dispose() {
      commit();
      dropTimer = stopTimer(dropTimer);
    },
  };
}

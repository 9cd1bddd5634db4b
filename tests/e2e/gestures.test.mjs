// The event tap over XInput2 and the gesture worker, in the real program with
// mousepad: a drag across words, a double click and Shift+End each bring a
// selection gesture after the button delay; Control+C twice a double copy
// with the clipboard's change count; the program's own posted copy counts for
// neither; and the tap outlives its X server and listens on the next one.
// Needs the accessibility bus (desktop-session --a11y): without it
// the tap waits for accessibility and hears nothing.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';

import { createInterface } from 'node:readline';

import {
  Ortavo,
  buildDir,
  evalIn,
  invokeIn,
  launch,
  readLogLines,
  recordCoreEvents,
  sleep,
  startWithWindow,
  stopProcess,
  tool,
  unusedDisplay,
  waitFor,
  windowFrame,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-gestures-'));
const delayMs = 300;
const events = ['ortavo://selection-gesture', 'ortavo://double-copy', 'ortavo://dismiss'];

describe('gestures in mousepad', () => {
  let app;
  let mousepad;
  let frame;

  /** Every event of `events` that reached the core page since the last clear, with its page time. */
  const received = () => evalIn('core', 'return window.__gestures');
  const clear = () => evalIn('core', 'window.__gestures = []; return true');
  const nextOf = (event, what) =>
    waitFor(async () => (await received()).find((e) => e.event === event), 10_000, what);

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);

  before(async () => {
    const file = join(scratch, 'words.txt');
    writeFileSync(file, 'alpha bravo charlie delta echo foxtrot golf hotel\n'.repeat(40));
    app = await Ortavo.start();
    mousepad = await startWithWindow('mousepad', [file]);
    frame = await windowFrame(mousepad.window);
    await recordCoreEvents('__gestures', events);
    const config = { floatingButton: true, buttonDelayMs: delayMs, doubleCopy: true, excluded: [] };
    assert.deepEqual(await invokeIn('core', 'set_desktop_config', { config }), { ok: null });
    await app.waitForLog(/^native input: the event tap is listening$/);
  });

  after(async () => {
    if (mousepad) await stopProcess(mousepad.proc);
    await app?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  beforeEach(async () => {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home');
    // Whatever the key or the case before brings has reached the page by now: nothing more is to come.
    await sleep(100);
    await clear();
  });

  test('a drag across words brings a selection gesture at the release point after the delay', async () => {
    const row = frame.y + Math.round(frame.height / 2);
    const from = frame.x + 40;
    const to = frame.x + Math.min(frame.width - 40, 300);
    await xdotool('mousemove', from, row);
    await xdotool('mousedown', 1);
    await xdotool('mousemove', Math.round((from + to) / 2), row);
    await xdotool('mousemove', to, row);
    const released = Date.now();
    await xdotool('mouseup', 1);
    const gesture = await nextOf('ortavo://selection-gesture', 'the gesture of the drag');
    assert.deepEqual(gesture.payload, { x: to, y: row });
    assert.ok(gesture.at - released >= delayMs - 20, `fired ${gesture.at - released} ms after the release`);
    const read = await invokeIn('core', 'read_selection');
    assert.match(read.ok?.text ?? '', /\w+ \w+/, 'the drag selected words');
    const line = await app.waitForLog(/^native input: selection gesture in \S+ at \d+,\d+$/);
    assert.ok(line.endsWith(` at ${to},${row}`), line);
  });

  test('a double click on a word brings a selection gesture', async () => {
    await xdotool('mousemove', frame.x + 60, frame.y + Math.round(frame.height / 2));
    await xdotool('click', '--repeat', 2, '--delay', 80, 1);
    const gesture = await nextOf('ortavo://selection-gesture', 'the gesture of the double click');
    assert.equal(typeof gesture.payload.x, 'number');
  });

  test('a single click brings nothing', async () => {
    await xdotool('mousemove', frame.x + 60, frame.y + Math.round(frame.height / 2));
    await xdotool('click', 1);
    // Well past the delay: no gesture comes.
    await sleep(delayMs + 700);
    assert.deepEqual(await received(), []);
  });

  test('Shift+End brings a selection gesture at the pointer once Shift is let go', async () => {
    await xdotool('mousemove', frame.x + 100, frame.y + 120);
    await xdotool('key', 'shift+End');
    const gesture = await nextOf('ortavo://selection-gesture', 'the gesture of Shift+End');
    assert.deepEqual(gesture.payload, { x: frame.x + 100, y: frame.y + 120 });
  });

  test('Control+C twice brings a double copy with the change count', async () => {
    await xdotool('key', '--clearmodifiers', 'shift+End');
    await nextOf('ortavo://selection-gesture', 'the gesture of Shift+End');
    await clear();
    await xdotool('mousemove', frame.x + 90, frame.y + 110);
    await xdotool('key', '--delay', 120, 'ctrl+c', 'ctrl+c');
    const copy = await nextOf('ortavo://double-copy', 'the double copy');
    assert.equal(copy.payload.x, frame.x + 90);
    assert.equal(copy.payload.y, frame.y + 110);
    assert.ok(Number.isInteger(copy.payload.changeCount), JSON.stringify(copy.payload));
    await app.waitForLog(/^native input: double copy in \S+ at \d+,\d+$/);
  });

  test('our own posted copy is neither a gesture nor half of a double copy', async () => {
    await xdotool('key', '--clearmodifiers', 'shift+End');
    await nextOf('ortavo://selection-gesture', 'the gesture of Shift+End');
    await clear();
    // The user's own copy close to ours would pair with it if ours counted.
    const copying = invokeIn('core', 'copy_selection');
    await sleep(150); // the user's copy this long after ours began
    await xdotool('key', 'ctrl+c');
    assert.match((await copying).ok?.text ?? '', /alpha/);
    // Well past the delay: neither a gesture nor a double copy comes.
    await sleep(delayMs + 700);
    assert.deepEqual((await received()).map((e) => e.event), []);
  });
});

/** The input probe on DISPLAY `env`, with every line it writes kept in `lines`. */
async function startProbe(env = process.env) {
  const child = spawn(join(buildDir, 'input_probe'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(JSON.parse(line)));
  await waitFor(() => lines.some((e) => e.ready), 10_000, 'the probe');
  return {
    child,
    lines,
    emitted: () => lines.filter((l) => 'event' in l),
    send: (line) => child.stdin.write(`${line}\n`),
  };
}

describe('raw events on the real X server', () => {
  let probe;
  after(() => probe?.child.kill());

  test('with the button shown, a wheel step, a key and a press elsewhere dismiss it; its own modifier key, the right button and a press on it do not', async () => {
    const from = readLogLines().length;
    probe = await startProbe();
    probe.send('config {"floatingButton":false,"buttonDelayMs":0,"doubleCopy":false,"excluded":[]}');
    probe.send('button 500 500 28');
    await waitFor(() => probe.lines.some((l) => l.button), 5_000, 'the button');
    await waitFor(() => readLogLines().slice(from).includes('native input: the event tap is listening'), 10_000, "the probe's tap listening");
    const steps = [
      ['click', 4],
      ['key', 'Shift_L'],
      ['click', 3],
      ['key', 'q'],
      ['mousemove', 510, 510],
      ['click', 1],
      ['mousemove', 20, 20],
      ['click', 1],
    ];
    for (const step of steps) {
      await xdotool(...step);
      // The tap asks where the pointer is as each press comes; a step taken at once would move it first.
      await sleep(100);
    }
    const reasons = () => probe.emitted().map((e) => e.payload.reason).join(' ');
    await waitFor(() => reasons() === 'scroll key click', 5_000, 'a dismissal for each');
  });
});

describe('the tap when its X server goes away', () => {
  const display = unusedDisplay();
  const onDisplay = { ...process.env, DISPLAY: display };
  let server;
  let probe;

  const startServer = async () => {
    server = launch('Xvfb', [display, '-screen', '0', '800x600x24', '-nolisten', 'tcp']);
    await waitFor(() => tool('xdpyinfo', [], { env: onDisplay }).then(() => true), 10_000, `Xvfb on ${display}`);
    // A server that answers while ours has ended is another one on that number.
    assert.ok(server.alive(), `Xvfb on ${display} ended: ${server.stderr()}`);
  };
  const drag = async () => {
    for (const args of [['mousemove', 10, 10], ['mousedown', 1], ['mousemove', 200, 10], ['mouseup', 1]])
      await tool('xdotool', args.map(String), { env: onDisplay });
  };
  const gestures = () => probe.emitted().filter((e) => e.event === 'ortavo://selection-gesture').length;

  after(async () => {
    probe?.child.kill();
    if (server) await stopProcess(server);
  });

  test('the tap listens again on the new server 2 s after the connection was lost', async () => {
    await startServer();
    const from = readLogLines().length;
    const tapLines = () => readLogLines().slice(from).filter((l) => l.startsWith('native input:'));
    probe = await startProbe(onDisplay);
    probe.send('config {"floatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"excluded":[]}');
    await waitFor(() => tapLines().includes('native input: the event tap is listening'), 10_000, 'the tap');

    await drag();
    await waitFor(() => gestures() === 1, 10_000, 'a gesture on the first server');

    await stopProcess(server);
    await waitFor(() => tapLines().includes('native input: the event tap went away, building a new one'), 10_000,
      'the tap to see the loss');
    assert.equal(probe.child.exitCode, null, 'the program lives on without its X server');
    await startServer();
    await waitFor(() => tapLines().filter((l) => l === 'native input: the event tap is listening').length === 2,
      15_000, 'the tap on the new server');
    await drag();
    await waitFor(() => gestures() === 2, 10_000, 'a gesture on the new server');
  });
});

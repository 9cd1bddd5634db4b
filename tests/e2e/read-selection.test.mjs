// The core page reads the selection of the front application through the
// real command: text, where it is on screen, which application, and a
// sourceId; nothing from xterm, which has no accessibility tree.
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  invokeIn,
  readSelectionTimes,
  startWithWindow,
  stopProcess,
  waitFor,
  windowInfo,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-read-'));

describe('read_selection from the core page', () => {
  let app;
  let mousepad;

  before(async () => {
    const file = join(scratch, 'words.txt');
    writeFileSync(file, 'alpha bravo charlie\n');
    app = await Ortavo.start();
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    if (mousepad) await stopProcess(mousepad.proc);
    await app?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('answers the words selected in mousepad, their bounds on screen, the app and a sourceId', async () => {
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right', 'ctrl+shift+Right');
    const answer = await waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === 'alpha bravo' ? r.ok : null;
    }, 10_000, 'the selected words');
    assert.deepEqual(answer.app, { bundleId: 'org.xfce.mousepad', name: 'Mousepad' });
    assert.ok(Number.isInteger(answer.sourceId) && answer.sourceId > 0, JSON.stringify(answer));
    const { x, y, width, height } = answer.rect;
    const win = await windowInfo(mousepad.window);
    assert.ok(width > 0 && height > 0, JSON.stringify(answer.rect));
    assert.ok(
      x >= win.x && y >= win.y && x + width <= win.x + win.width && y + height <= win.y + win.height,
      `${JSON.stringify(answer.rect)} inside ${JSON.stringify(win)}`,
    );
    const next = await invokeIn('core', 'read_selection');
    assert.ok(next.ok.sourceId > answer.sourceId, 'every read mints a new sourceId');
  });

  test('a warm read takes a few milliseconds (reported, not asserted)', async (t) => {
    const times = await readSelectionTimes(20);
    t.diagnostic(`read_selection median ${times[10].toFixed(1)} ms, max ${times[19].toFixed(1)} ms`);
  });

  test('answers the line selected in FeatherPad, whose page tab is focused above its text field', async () => {
    const file = join(scratch, 'qt.txt');
    writeFileSync(file, 'alpha bravo charlie\ndelta echo\n');
    // Qt exposes its tree only when told to, or when the session asks at its start.
    const featherpad = await startWithWindow('env', ['QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1', 'featherpad', file]);
    try {
      await xdotool('windowactivate', '--sync', featherpad.window);
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
      const answer = await waitFor(async () => {
        const r = await invokeIn('core', 'read_selection');
        return r.ok?.text === 'alpha bravo charlie' ? r.ok : null;
      }, 15_000, 'the selected line in FeatherPad');
      assert.ok(answer.sourceId > 0, JSON.stringify(answer));
      assert.ok(answer.rect && answer.rect.width > 0 && answer.rect.height > 0, JSON.stringify(answer));
      // The focus moves to the search bar's field: the read follows it there.
      await xdotool('key', '--clearmodifiers', 'ctrl+f');
      await xdotool('type', '--delay', 30, 'delta');
      await xdotool('key', '--clearmodifiers', 'shift+Home');
      await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === 'delta', 15_000,
        'the word selected in the search field');
    } finally {
      await stopProcess(featherpad.proc);
    }
  });

  test('answers null while xterm, which has no accessibility tree, is in front', async () => {
    const xterm = await startWithWindow('xterm', []);
    try {
      await xdotool('windowactivate', '--sync', xterm.window);
      assert.deepEqual(await invokeIn('core', 'read_selection'), { ok: null });
    } finally {
      await stopProcess(xterm.proc);
    }
  });
});

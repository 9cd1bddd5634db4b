// Copy, replace and undo through the real commands in real programs: a word
// selected in mousepad is pasted over and undone, with the user's own clipboard
// coming back, also under a German layout; an excluded xterm gets no key at all
// (Control+C there would interrupt the program the user runs).
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  evalIn,
  invokeIn,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
} from './lib.mjs';

const xdotool = (...args) => tool('xdotool', args.map(String));
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-edit-'));
const readClipboard = () => tool('xclip', ['-o', '-selection', 'clipboard']).catch(() => null);
const config = (excluded) => ({
  config: { floatingButton: false, buttonDelayMs: 0, doubleCopy: false, excluded },
});

/** xclip owning the clipboard with `text` until someone takes it. */
async function userCopies(text) {
  const child = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  await waitFor(async () => (await readClipboard()) === text, 5_000, 'the user\'s copy');
  return child;
}

describe('copy, replace and undo in mousepad', () => {
  let app;
  let mousepad;
  const owners = [];

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);
  const selectFirstWord = async () => {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
  };
  /** Mousepad's whole text, read through its accessibility tree. */
  const wholeText = async () => {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    const r = await invokeIn('core', 'read_selection');
    await xdotool('key', '--clearmodifiers', 'ctrl+Home');
    return r.ok?.text;
  };
  const textBecomes = (want, what) => waitFor(async () => ((await wholeText()) === want ? want : null), 10_000, what);

  /** Selects the first word and pastes `text` over it; answers the sourceId pasted over. */
  const replaceFirstWord = async (text, word) => {
    await selectFirstWord();
    const read = await waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === word ? r.ok : null;
    }, 10_000, `"${word}" selected`);
    assert.deepEqual(await invokeIn('core', 'replace_selection', { text, sourceId: read.sourceId }), { ok: 'pasted' });
    return read.sourceId;
  };

  before(async () => {
    const file = join(scratch, 'words.txt');
    writeFileSync(file, 'alpha bravo charlie\n');
    app = await Ortavo.start();
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    await tool('setxkbmap', ['us']).catch(() => {});
    for (const owner of owners) if (owner.exitCode === null && owner.signalCode === null) owner.kill();
    if (mousepad) {
      // Saved, so that no later mousepad of this session offers to restore an unsaved one.
      await focusMousepad().then(() => xdotool('key', '--clearmodifiers', 'ctrl+s')).catch(() => {});
      await new Promise((r) => setTimeout(r, 300));
      await stopProcess(mousepad.proc);
    }
    await app?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('replace_selection pastes over the word and the user\'s clipboard comes back; undo restores the word', async () => {
    owners.push(await userCopies('the user\'s own clipboard'));
    const sourceId = await replaceFirstWord('ALPHA', 'alpha');
    await waitFor(async () => (await readClipboard()) === 'the user\'s own clipboard', 5_000, 'the clipboard back');
    assert.equal(await textBecomes('ALPHA bravo charlie\n', 'the pasted word'), 'ALPHA bravo charlie\n');

    assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: true });
    await textBecomes('alpha bravo charlie\n', 'the word back');
    assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: false },
      'one paste is undone once');
    await app.waitForLog(/native undo: posted cmd\+z/);
  });

  test('copy_selection answers the selected word and leaves the user\'s clipboard as it was', async () => {
    owners.push(await userCopies('still mine'));
    await selectFirstWord();
    const answer = await invokeIn('core', 'copy_selection');
    assert.equal(answer.ok?.text, 'alpha', JSON.stringify(answer));
    assert.ok(answer.ok.sourceId > 0);
    assert.equal(await readClipboard(), 'still mine');
  });

  test('under a German layout, where z and y trade places, the undo still lands', async () => {
    await tool('setxkbmap', ['de']);
    try {
      const sourceId = await replaceFirstWord('Alpha', 'alpha');
      await textBecomes('Alpha bravo charlie\n', 'the pasted word');
      assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: true });
      await textBecomes('alpha bravo charlie\n', 'the word back under the German layout');
    } finally {
      await tool('setxkbmap', ['us']);
    }
  });

  test('the native cost of a paste beyond its 40 ms settle (reported, not asserted)', async (t) => {
    const costs = [];
    for (let i = 0; i < 8; i++) {
      await selectFirstWord();
      const ms = await evalIn(
        'core',
        `const read = await __ORTAVO__.invoke('read_selection');
         const start = performance.now();
         const outcome = await __ORTAVO__.invoke('replace_selection', { text: read.text, sourceId: read.sourceId });
         if (outcome !== 'pasted') throw new Error(outcome);
         return performance.now() - start;`,
      );
      costs.push(ms - 40);
      await new Promise((r) => setTimeout(r, 350)); // the restore, before the next round
    }
    costs.sort((a, b) => a - b);
    t.diagnostic(`replace_selection beyond its waits: median ${costs[4].toFixed(1)} ms, max ${costs[7].toFixed(1)} ms`);
  });

  test('an excluded xterm gets no key press from copy, replace or undo', async () => {
    // The shell in xterm would die of a Control+C and stop on a Control+Z.
    const sourceId = await replaceFirstWord('alpha', 'alpha');
    const xterm = await startWithWindow('xterm', ['-e', 'sleep', '600']);
    try {
      assert.deepEqual(await invokeIn('core', 'set_desktop_config', config(['debian-xterm'])), { ok: null });
      await xdotool('windowactivate', '--sync', xterm.window);
      const from = app.readLog().length;
      assert.deepEqual(await invokeIn('core', 'copy_selection'), { ok: null });
      assert.deepEqual(await invokeIn('core', 'replace_selection', { text: 'x', sourceId }), { ok: 'copied' });
      assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: false });
      const lines = app.readLog().slice(from).filter((l) => l.includes('native '));
      assert.equal(lines.filter((l) => l.endsWith('ortavo stays quiet in debian-xterm')).length, 3, lines.join('\n'));
      assert.ok(!lines.some((l) => /cmd\+|pasted/.test(l)), lines.join('\n'));
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(xterm.proc.alive(), 'the program in xterm still runs');
    } finally {
      await invokeIn('core', 'set_desktop_config', config([]));
      await stopProcess(xterm.proc);
    }
  });
});

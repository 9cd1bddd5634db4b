// Copy, replace and undo through the real commands in real programs: a word
// selected in mousepad is pasted over and undone, with the user's own clipboard
// coming back, also under a German layout, with Shift or Alt still held, and
// over slow, stopped and huge clipboard owners; xterm gets no key at all,
// listed or not (Control+C there would interrupt the program the user runs).
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  closeEditor,
  editorTextBecomes,
  evalIn,
  invokeIn,
  startLineProbe,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  xdotool,
  sleep,
} from './lib.mjs';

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

/** The slow owner of tests/desktop/slow_owner.cpp, once it owns the clipboard. */
async function slowOwner(delayMs, types, text, stalled) {
  const child = spawn(join(buildDir, 'slow_owner'), [delayMs, types, text, ...(stalled ? [stalled] : [])].map(String), {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('slow_owner ended before it owned the clipboard')));
  });
  return child;
}

const targetsOnClipboard = async () =>
  (await tool('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'])).split('\n').filter(Boolean);

describe('copy, replace and undo in mousepad', () => {
  let app;
  let mousepad;
  const owners = [];

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);
  const selectFirstWord = async () => {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
  };
  const textBecomes = (want, what) => editorTextBecomes(mousepad, want, what);

  /** Selects the first word and answers its read, once it reads as `word`. */
  const readFirstWord = async (word) => {
    await selectFirstWord();
    return waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === word ? r.ok : null;
    }, 10_000, `"${word}" selected`);
  };

  /** Selects the first word and pastes `text` over it; answers the sourceId pasted over. */
  const replaceFirstWord = async (text, word) => {
    const read = await readFirstWord(word);
    assert.deepEqual(await invokeIn('core', 'replace_selection', { text, sourceId: read.sourceId }), { ok: 'pasted' });
    return read.sourceId;
  };

  /** Undoes the paste into `sourceId`, which leaves the words as they were at the start. */
  const undoBack = async (sourceId) => {
    assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: true });
    await textBecomes('alpha bravo charlie\n', 'the word back');
  };

  /**
   * Pastes `text` over the selected first word from inside the page, and times a
   * main-thread command sent `tickAfterMs` into the paste; answers the outcome,
   * how long the paste took and when the command answered (ms from the start).
   */
  const pasteWithATick = async (text, tickAfterMs) => {
    const read = await readFirstWord('alpha');
    return evalIn(
      'core',
      `const start = performance.now();
       const paste = __ORTAVO__.invoke('replace_selection', ${JSON.stringify({ text, sourceId: read.sourceId })})
         .then((outcome) => ({ outcome, tookMs: performance.now() - start }));
       await new Promise((r) => setTimeout(r, ${tickAfterMs}));
       await __ORTAVO__.invoke('frontmost_app');
       const tickedMs = performance.now() - start;
       return { ...(await paste), tickedMs, sourceId: ${read.sourceId} };`,
      { timeoutMs: 60_000 },
    );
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
    await closeEditor(mousepad);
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

  for (const key of ['shift', 'alt'])
    test(`with ${key} still held, the paste lands as Control+V alone and ${key} is held again after`, async () => {
      const keys = await startLineProbe(join(buildDir, 'keys_probe'));
      const read = await readFirstWord('alpha');
      await xdotool('keydown', key);
      try {
        assert.deepEqual(await invokeIn('core', 'replace_selection', { text: 'HELD', sourceId: read.sourceId }),
          { ok: 'pasted' });
        assert.equal((await keys.send('modifiers'))[key], true, `${key} is down again after the paste`);
      } finally {
        await xdotool('keyup', key);
        await keys.stop();
      }
      await app.waitForLog(/native modifiers still held after 1500 ms/);
      await textBecomes('HELD bravo charlie\n', 'the word pasted while a key was held');
      await undoBack(read.sourceId);
    });

  test('a slow owner does not hold up the GTK thread, and its clipboard comes back after the paste', async (t) => {
    // Eight types of 400 ms each: more than three seconds of reading.
    const owner = await slowOwner(400, 8, 'the slow owner\'s text');
    owners.push(owner);
    const paste = await pasteWithATick('SLOW', 300);
    t.diagnostic(`paste ${paste.tookMs.toFixed(0)} ms; a main-thread command sent at 300 ms answered at ${
      paste.tickedMs.toFixed(0)} ms`);
    assert.equal(paste.outcome, 'pasted');
    assert.ok(paste.tookMs > 3_000, `the owner was slow: ${paste.tookMs} ms`);
    assert.ok(paste.tickedMs < paste.tookMs, 'the command answered while the snapshot was being read');
    await textBecomes('SLOW bravo charlie\n', 'the word pasted over a slow owner');
    await waitFor(async () => (await readClipboard()) === 'the slow owner\'s text', 5_000, 'the owner\'s text back');
    assert.ok((await targetsOnClipboard()).includes('application/x-slow-5'));
    await undoBack(paste.sourceId);
  });

  test('a type whose owner never answers is left out, and the rest comes back after the paste', async () => {
    owners.push(await slowOwner(0, 4, 'mostly kept', 'application/x-slow-0'));
    const from = app.readLog().length;
    const sourceId = await replaceFirstWord('PART', 'alpha');
    await waitFor(async () => (await readClipboard()) === 'mostly kept', 5_000, 'the answered types back');
    const targets = await targetsOnClipboard();
    assert.ok(targets.includes('application/x-slow-1'), targets.join(' '));
    assert.ok(!targets.includes('application/x-slow-0'), targets.join(' '));
    const lines = app.readLog().slice(from);
    assert.ok(lines.some((l) => l.endsWith(
      'native the clipboard snapshot leaves out application/x-slow-0: its owner did not answer within 500 ms')),
    lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('too big')), lines.join('\n'));
    await textBecomes('PART bravo charlie\n', 'the word pasted');
    await undoBack(sourceId);
  });

  test('a stopped owner gives nothing to keep: the paste still lands and the log says why nothing comes back', async () => {
    const owner = await userCopies('held by a stopped program');
    owners.push(owner);
    owner.kill('SIGSTOP');
    try {
      const from = app.readLog().length;
      const paste = await pasteWithATick('STOPPED', 100);
      assert.equal(paste.outcome, 'pasted');
      assert.ok(paste.tickedMs < paste.tookMs, 'the command answered while the owner was asked');
      await textBecomes('STOPPED bravo charlie\n', 'the word pasted over a stopped owner');
      const lines = app.readLog().slice(from);
      assert.ok(lines.some((l) => l.includes('native could not read the clipboard, leaving it where it is')),
        lines.join('\n'));
      assert.ok(lines.some((l) => l.endsWith('native the clipboard could not be read, so it is not put back')),
        lines.join('\n'));
      await undoBack(paste.sourceId);
    } finally {
      owner.kill('SIGCONT');
    }
  });

  test('a 64 MiB image on the clipboard is kept and put back after the paste', async (t) => {
    const image = join(scratch, 'huge.png');
    const back = join(scratch, 'back.png');
    const bytes = Buffer.alloc(64 << 20);
    for (let i = 0; i < bytes.length; i += 4096) bytes.writeUInt32LE(i, i);
    writeFileSync(image, bytes);
    const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', image],
      { stdio: 'ignore' });
    owners.push(owner);
    await waitFor(async () => (await targetsOnClipboard()).includes('image/png'), 5_000, 'the image on the clipboard');
    const paste = await pasteWithATick('IMAGE', 300);
    t.diagnostic(`paste over a 64 MiB image ${paste.tookMs.toFixed(0)} ms; a command sent at 300 ms answered at ${
      paste.tickedMs.toFixed(0)} ms`);
    assert.equal(paste.outcome, 'pasted');
    await textBecomes('IMAGE bravo charlie\n', 'the word pasted over an image');
    await waitFor(async () => {
      await tool('sh', ['-c', `xclip -o -selection clipboard -t image/png > '${back}'`], { timeoutMs: 60_000 });
      return readFileSync(back).equals(bytes);
    }, 20_000, 'the whole image back on the clipboard');
    await undoBack(paste.sourceId);
    // The rounds after this one measure an everyday clipboard, not this one.
    owners.push(await userCopies('an everyday clipboard'));
  });

  /** The median and the largest of `rounds` timings of `body` in the core page, in ms. */
  const timed = async (rounds, body) => {
    const costs = [];
    for (let i = 0; i < rounds; i++) {
      await selectFirstWord();
      costs.push(await evalIn('core', body));
      await waitFor(async () => (await readClipboard()) === 'an everyday clipboard', 5_000, 'the restore, before the next round');
    }
    costs.sort((a, b) => a - b);
    return `median ${costs[Math.floor(rounds / 2)].toFixed(1)} ms, max ${costs[rounds - 1].toFixed(1)} ms`;
  };

  test('the native cost of a paste beyond its 40 ms settle, and of a copy (reported, not asserted)', async (t) => {
    const paste = await timed(15, `const read = await __ORTAVO__.invoke('read_selection');
       const start = performance.now();
       const outcome = await __ORTAVO__.invoke('replace_selection', { text: read.text, sourceId: read.sourceId });
       if (outcome !== 'pasted') throw new Error(outcome);
       return performance.now() - start - 40;`);
    t.diagnostic(`replace_selection beyond its waits: ${paste}`);
    const copy = await timed(15, `const start = performance.now();
       const copied = await __ORTAVO__.invoke('copy_selection');
       if (copied?.text !== 'alpha') throw new Error(JSON.stringify(copied));
       return performance.now() - start;`);
    t.diagnostic(`copy_selection: ${copy}`);
  });

  test('xterm, a terminal, gets no key press from copy, replace or undo, on the list or not', async () => {
    // The shell in xterm would die of a Control+C and stop on a Control+Z.
    const sourceId = await replaceFirstWord('alpha', 'alpha');
    const xterm = await startWithWindow('xterm', ['-e', 'sleep', '600']);
    try {
      await xdotool('windowactivate', '--sync', xterm.window);
      for (const excluded of [['debian-xterm'], []]) {
        assert.deepEqual(await invokeIn('core', 'set_desktop_config', config(excluded)), { ok: null });
        const from = app.readLog().length;
        assert.deepEqual(await invokeIn('core', 'copy_selection'), { ok: null });
        assert.deepEqual(await invokeIn('core', 'replace_selection', { text: 'x', sourceId }), { ok: 'copied' });
        assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId }), { ok: false });
        const lines = app.readLog().slice(from).filter((l) => l.includes('native '));
        // Known as a terminal by its desktop entry: xterm shows nothing on the accessibility bus.
        assert.equal(lines.filter((l) => l.endsWith('ortavo stays out of debian-xterm: it is a terminal')).length, 3, lines.join('\n'));
        assert.ok(!lines.some((l) => /cmd\+|pasted/.test(l)), lines.join('\n'));
      }
      // A key that reached the shell would have ended it by now.
      await sleep(300);
      assert.ok(xterm.proc.alive(), 'the program in xterm still runs');
    } finally {
      await invokeIn('core', 'set_desktop_config', config([]));
      await stopProcess(xterm.proc);
    }
  });
});

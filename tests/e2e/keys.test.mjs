// The X11 keys backend against the real X server, driven through the keys
// probe: key codes follow setxkbmap's layouts, Control+A, Control+C posted
// into mousepad copy its whole text, and a modifier the user holds is let go
// around a post and pressed again.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  buildDir,
  startLineProbe,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
} from './lib.mjs';

const probeProgram = join(buildDir, 'keys_probe');
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-keys-'));

const startProbe = () => startLineProbe(probeProgram);

const setLayout = (layout) => tool('setxkbmap', [layout]);

let probe;
before(async () => {
  await setLayout('us');
  probe = await startProbe();
});
after(async () => {
  await probe?.stop();
  await setLayout('us');
  rmSync(scratch, { recursive: true, force: true });
});

describe('key codes under setxkbmap', () => {
  const us = { a: 38, c: 54, v: 55, z: 52 };
  const cases = [
    { layout: 'us', codes: us },
    { layout: 'de', codes: { ...us, z: 29 } },
    { layout: 'fr', codes: { a: 24, c: 54, v: 55, z: 25 } },
    { layout: 'us', codes: us },
  ];
  for (const c of cases)
    test(`under ${c.layout} the letters have their layout's codes`, async () => {
      await setLayout(c.layout);
      // The server applies the new keymap asynchronously.
      const got = await waitFor(async () => {
        const answer = await probe.send('codes');
        return JSON.stringify(answer.raw) === JSON.stringify(c.codes) ? answer : null;
      }, 5_000, `the ${c.layout} codes`);
      assert.deepEqual(got.codes, c.codes);
      assert.match((await probe.send('layout')).layout, new RegExp(`\\b${c.layout}\\b`));
    });
});

describe('posting shortcuts into mousepad', () => {
  const knownText = 'alpha bravo charlie\ndelta echo\n';
  const file = join(scratch, 'known.txt');
  let mousepad;

  before(async () => {
    await setLayout('us');
    writeFileSync(file, knownText);
    mousepad = await startWithWindow('mousepad', [file]);
    await tool('xdotool', ['windowactivate', '--sync', String(mousepad.window)]);
  });
  after(async () => {
    if (mousepad) await stopProcess(mousepad.proc);
  });

  test('Control+A then Control+C put the whole text on the clipboard', async () => {
    for (const letter of ['a', 'c']) {
      const answer = await probe.send('shortcut', letter);
      assert.deepEqual(answer, { code: { a: 38, c: 54 }[letter], released: true, posted: true });
    }
    await waitFor(
      async () => (await tool('xclip', ['-o', '-selection', 'clipboard'])) === knownText,
      10_000,
      "mousepad's copy",
    );
  });

  test('each posted press is recognised as ours once', async () => {
    // z (undo with nothing to undo) was not posted before, so no older entry answers.
    await probe.send('shortcut', 'z');
    assert.deepEqual(await probe.send('own', 52, true), { own: true });
    assert.deepEqual(await probe.send('own', 52, true), { own: false });
    assert.deepEqual(await probe.send('own', 52, false), { own: true });
  });

  test('a Shift the user holds is let go around the post and pressed again, both marked as ours', async () => {
    const shiftL = 50;
    await tool('xdotool', ['keydown', 'shift']);
    try {
      const answer = await probe.send('shortcut', 'c');
      assert.deepEqual(answer, { code: 54, released: false, posted: true });
      assert.equal((await probe.send('modifiers')).shift, true, 'Shift is down again');
      assert.deepEqual(await probe.send('own', shiftL, false), { own: true });
      assert.deepEqual(await probe.send('own', shiftL, true), { own: true });
    } finally {
      await tool('xdotool', ['keyup', 'shift']);
    }
  });

  test('nobody else holds the keyboard and no modifier is held', async () => {
    assert.deepEqual(await probe.send('grabbed'), { grabbed: false });
    assert.deepEqual(await probe.send('modifiers'), { shift: false, control: false, alt: false, super: false });
  });
});

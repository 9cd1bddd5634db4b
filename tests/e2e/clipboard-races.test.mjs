// The user's clipboard around a paste's restore, in mousepad through the Fix
// shortcut with the provider stub behind it. A second Fix right after a paste
// finds nothing selected: it sends nothing, never the user's clipboard, and
// pastes nothing. Quitting right after a paste, from the tray or by SIGTERM,
// leaves the user's clipboard with a clipboard manager where one runs; where
// none runs the log says that the clipboard goes with the program, and
// nothing of ours is left on it. Judged by mousepad's text as the
// accessibility bus shows it, by what the stub received and by xclip. Needs
// the accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  closeEditor,
  exitWithin,
  forgetApiKeys,
  readClipboard,
  sleep,
  startLineProbe,
  startWithWindow,
  stopProcess,
  tool,
  trayRowId,
  useProviderStub,
  waitFor,
  xclipCopies,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-clipboard-races-'));
const logs = join(buildDir, 'e2e-logs');
const english = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

const line = 'their going too the store tomorow';
const answer = 'ANSWER1';
const privateClipboard = 'MY PRIVATE CLIPBOARD hunter2';
const fix = () => xdotool('key', '--clearmodifiers', 'ctrl+shift+g');

// One mousepad and one stub serve every case.
let stub;
let mousepad;

before(async () => {
  stub = await startProviderStub();
  const file = join(scratch, 'races.txt');
  writeFileSync(file, '\n');
  mousepad = await startWithWindow('mousepad', ['--disable-server', file]);
});

after(async () => {
  await closeEditor(mousepad);
  await stub?.close();
  rmSync(scratch, { recursive: true, force: true });
});

/** What another client reads of mousepad's focused field through the accessibility bus. */
const probeMousepad = async (args = []) =>
  JSON.parse(await tool(join(buildDir, 'selection_probe'), [String(mousepad.proc.pid), ...args]));
const mousepadField = async () => (await probeMousepad()).read.field;
const mousepadText = async () => (await probeMousepad(['--climb'])).climb?.value?.trimEnd();

/** Makes mousepad's text the one line `line`, selected. */
async function selectLine() {
  await xdotool('windowactivate', '--sync', mousepad.window);
  await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
  await xdotool('type', '--delay', 2, line);
  await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
  await waitFor(async () => (await mousepadField())?.range?.length === line.length, 10_000, 'the line selected');
}

/** xclip owning the user's clipboard, until Ortavo's paste takes it. */
async function userCopies() {
  const owner = xclipCopies(privateClipboard);
  await waitFor(async () => (await readClipboard()) === privateClipboard, 5_000, "the user's clipboard");
  return owner;
}

/** The first line of `app`'s log from `from` on that matches, polled finely: the cases time from it. */
async function lineAfter(app, from, pattern, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const hit = app.readLog().slice(from).find((l) => pattern.test(l));
    if (hit) return hit;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${pattern}`);
    await sleep(5);
  }
}

const pastedLine = /^core replaced \d+ characters: pasted$/;

/** Selects the line, has the user copy and presses Fix; answers once the paste is done, with the log's length then. */
async function fixOnce(app) {
  await selectLine();
  const owner = await userCopies();
  stub.reset();
  stub.reply(chatAnswer({ text: answer, language: 'en' }), chatAnswer({ text: 'ANSWER2', language: 'en' }));
  const from = app.readLog().length;
  await fix();
  await lineAfter(app, from, pastedLine);
  return { owner, pasted: app.readLog().length };
}

/** What a later trigger's run came to: nothing selected, ignored while a run was in flight, or a text taken. */
const outcome = /^core (nothing selected|a run is already in flight, ignoring this trigger|\S+ \S+: \d+ characters)$/;

describe('a second Fix right after a paste takes nothing', () => {
  let app;
  let owner;

  before(async () => {
    app = await Ortavo.start({ coreStart: true, env: english });
    await useProviderStub(stub);
  });

  after(async () => {
    mkdirSync(logs, { recursive: true });
    writeFileSync(join(logs, 'clipboard-races.log'), `${app?.readLog().join('\n') ?? ''}\n`);
    await owner?.stop();
    await forgetApiKeys();
    await app?.stop();
  });

  /** The stub saw the first run only, and never the user's clipboard; mousepad shows the answer alone. */
  async function judge(from) {
    assert.ok(!stub.requests.some((r) => r.body.includes('PRIVATE')), "the user's clipboard went to the provider");
    assert.equal(stub.requests.length, 1, 'one request, for the selected line');
    assert.equal(await mousepadText(), answer);
    // The copy road's watch for a late copy has ended, and the clipboard is the user's.
    await lineAfter(app, from, /^native copy: nothing ever landed, so the clipboard was never touched$/, 10_000);
    assert.equal(await readClipboard(), privateClipboard);
  }

  for (const afterMs of [0, 50, 120, 200]) {
    test(`Fix again ${afterMs} ms after the paste`, async () => {
      let pasted;
      ({ owner, pasted } = await fixOnce(app));
      await sleep(afterMs); // the case's own spacing
      await fix();
      const second = await lineAfter(app, pasted, outcome);
      assert.equal(second, 'core nothing selected');
      await judge(pasted);
    });
  }

  test('Fix 20 times fast after the paste', async () => {
    let pasted;
    ({ owner, pasted } = await fixOnce(app));
    await xdotool('key', '--clearmodifiers', '--delay', 25, ...Array(20).fill('ctrl+shift+g'));
    const outcomes = await waitFor(() => {
      const seen = app.readLog().slice(pasted).filter((l) => outcome.test(l));
      return seen.length >= 20 && seen;
    }, 30_000, 'every press to end its run');
    assert.ok(outcomes.includes('core nothing selected'), 'some press found nothing selected');
    assert.deepEqual(outcomes.filter((l) => l !== 'core nothing selected' && !/already in flight/.test(l)), []);
    await judge(pasted);
  });
});

/**
 * Each case quits a fresh program `afterMs` after its paste, from the tray's
 * Quit or by SIGTERM, with or without a clipboard manager.
 */
const quits = [
  { manager: true, afterMs: 0, by: 'tray' },
  { manager: true, afterMs: 100, by: 'SIGTERM' },
  { manager: true, afterMs: 600, by: 'tray' },
  { manager: false, afterMs: 0, by: 'SIGTERM' },
  { manager: false, afterMs: 100, by: 'tray' },
  { manager: false, afterMs: 600, by: 'SIGTERM' },
];

describe('quitting right after a paste', () => {
  for (const q of quits) {
    test(`${q.by} ${q.afterMs} ms after the paste, ${q.manager ? 'with' : 'without'} a clipboard manager`, async () => {
      const manager = q.manager ? await startLineProbe(join(buildDir, 'clipboard_manager')) : null;
      const watcher = q.by === 'tray' ? await startLineProbe(join(buildDir, 'tray_watcher')) : null;
      let app;
      let owner;
      try {
        app = await Ortavo.start({ coreStart: true, env: english });
        await useProviderStub(stub);
        if (watcher) await watcher.send('item');
        ({ owner } = await fixOnce(app));
        await sleep(q.afterMs); // the case's own spacing
        if (watcher) {
          await watcher.send('click', trayRowId(await watcher.send('layout'), 'Quit Ortavo'));
        } else {
          app.proc.child.kill('SIGTERM');
        }
        assert.deepEqual(await exitWithin(app.proc, 10_000), { code: 0, signal: null });

        const left = await readClipboard().catch(() => null);
        if (q.manager) {
          assert.equal(left, privateClipboard, "the clipboard manager keeps the user's clipboard");
          assert.ok(app.readLog().includes('native clipboard: handed the clipboard to the clipboard manager'));
        } else {
          assert.equal(left, null, 'nothing of ours is left on the clipboard');
          assert.ok(app.readLog().includes('native clipboard: no clipboard manager runs, so the clipboard goes with the program'));
        }
        // The paste itself landed: the restore waited for mousepad to read the answer.
        assert.equal(await mousepadText(), answer);
      } finally {
        if (app?.proc.alive()) await stopProcess(app.proc);
        await owner?.stop();
        await watcher?.stop();
        await manager?.stop();
      }
    });
  }
});

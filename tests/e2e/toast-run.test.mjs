// One rewrite as a user meets it, through the real program: started in the
// core page over a word selected in mousepad, it shows the loading toast in the
// toast panel while the provider stub holds its answer, pastes the answer over
// the word and shows "replaced"; Undo clicked on the toast puts the word back.
// An error from the stub shows the error toast, and Retry clicked there
// pastes. An Undo still waiting when a new run starts leaves that run its
// loading toast, whose close then stops its paste. Each kind is also captured off the screen, in English and Arabic:
// the test desktop has no compositing manager, so that is what a user without
// one sees. Needs the accessibility bus and the test keyring
// (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  closeEditor,
  editorTextBecomes,
  evalIn,
  forgetApiKeys,
  invokeIn,
  isMapped,
  repoRoot,
  startWithWindow,
  stopProcess,
  tool,
  useProviderStub,
  waitFor,
  xdotool,
  windowInfo,
  xid,
  clickAt,
  toastShows,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-toast-run-'));
const shots = join(buildDir, 'screenshots', 'toast-run');
const words = 'alpha bravo charlie\n';


/** Runs `body` in the core page with its own controllers in scope. */
const inCore = (body) =>
  evalIn('core', `const { orchestrator, toastController } = await import('./assets/core.js');\n${body}`, {
    timeoutMs: 30_000,
  });

/** Writes the screen around the panel as a PNG, 40 pixels beyond it on each side. */
async function captureAround(panel, name) {
  mkdirSync(shots, { recursive: true });
  const x = Math.max(0, panel.x - 40);
  const y = Math.max(0, panel.y - 40);
  const file = join(shots, `${name}.png`);
  await tool('import', ['-window', 'root', '-crop', `${panel.width + 80}x${panel.height + 80}+${x}+${y}`, '+repage', file]);
  return file;
}

/** A program whose standard output is kept, line by line as it writes. */
function watching(file, args) {
  const child = spawn('stdbuf', ['-oL', file, ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (out += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, pid: child.pid, exited, alive: () => child.exitCode === null && child.signalCode === null, out: () => out };
}

/** What xev saw happen to window `id` among the root's children, oldest first. */
function eventsOf(xev, id) {
  const hex = `0x${id.toString(16)}`;
  return xev
    .out()
    .split(/\n(?=\w)/)
    .filter((block) => new RegExp(`window ${hex}\\b`).test(block.replace(/^.*\n/, '')))
    .map((block) => {
      const [, type] = block.match(/^(\w+) event/);
      const at = block.match(/\((-?\d+),(-?\d+)\), width (\d+), height (\d+)/);
      return {
        type,
        synthetic: /synthetic YES/.test(block),
        override: /override YES/.test(block) ? true : /override NO/.test(block) ? false : undefined,
        ...(at && { x: Number(at[1]), y: Number(at[2]), width: Number(at[3]), height: Number(at[4]) }),
      };
    });
}

/** Fills the work area with the window, so the screen around the panel shows it and not the bare root. */
const maximize = (window) => tool('wmctrl', ['-i', '-r', String(window), '-b', 'add,maximized_vert,maximized_horz']);


describe('a rewrite in mousepad with its toast', () => {
  let app;
  let stub;
  let mousepad;

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);
  const selectFirstWord = async () => {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === 'alpha', 10_000, '"alpha" selected');
  };
  const textBecomes = (want, what) => editorTextBecomes(mousepad, want, what);
  /** Starts a Fix grammar run as the hotkey does: no text in hand, so the selection is read. */
  const startFix = () => inCore(`window.__run = orchestrator.run({ action: 'fix', source: 'hotkey' }); return true;`);
  const runEnded = () => waitFor(async () => !(await inCore('return orchestrator.isRunning();')), 30_000, 'the run to end');

  // From before the start: the root's children as they are made, mapped and
  // moved, and each change of the active window.
  let xev;
  let activeSpy;

  before(async () => {
    stub = await startProviderStub();
    const file = join(scratch, 'words.txt');
    writeFileSync(file, words);
    mousepad = await startWithWindow('mousepad', [file]);
    await maximize(mousepad.window);
    await focusMousepad();
    xev = watching('xev', ['-root', '-event', 'substructure']);
    activeSpy = watching('xprop', ['-root', '-spy', '_NET_ACTIVE_WINDOW']);
    await waitFor(() => activeSpy.out().includes('window id'), 5_000, 'the active window spy');
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(stub);
  });

  after(async () => {
    for (const watcher of [xev, activeSpy]) if (watcher) await stopProcess(watcher);
    await forgetApiKeys();
    await closeEditor(mousepad);
    await app?.stop();
    await stub?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('once the core page is ready the toast is drawn ahead out of sight, past the window manager, and never takes the focus', async () => {
    const toast = await xid('toast');
    const events = await waitFor(() => {
      const seen = eventsOf(xev, toast);
      return seen.some((e) => e.type === 'UnmapNotify') ? seen : null;
    }, 10_000, 'the toast drawn ahead and unmapped');
    const real = events.filter((e) => !e.synthetic);
    assert.deepEqual(real.filter((e) => /^(Map|Unmap|Reparent)Notify$/.test(e.type)).map((e) => [e.type, e.override]), [
      ['MapNotify', true],
      ['UnmapNotify', undefined],
    ], 'mapped once by itself and unmapped, never handed to the window manager');
    const unmapped = real.findIndex((e) => e.type === 'UnmapNotify');
    const placed = real.slice(0, unmapped).filter((e) => e.type === 'ConfigureNotify').at(-1);
    assert.ok(placed.x + placed.width <= 0 && placed.y + placed.height <= 0, `outside every screen: ${JSON.stringify(placed)}`);
    assert.deepEqual([placed.width, placed.height], [420, 88], 'at the size of a first toast');
    const after = await waitFor(async () => {
      const w = await windowInfo(toast);
      return w.width === 420 && w.height === 160 ? w : null;
    }, 5_000, 'the toast given back its own size');
    assert.equal(after.mapState, 'IsUnMapped');
    const actives = [...activeSpy.out().matchAll(/window id # (0x[0-9a-f]+)/g)].map((m) => Number(m[1]));
    assert.deepEqual([...new Set(actives)], [mousepad.window], 'mousepad stays the active window');
    assert.equal(await isMapped(toast), false);
  });

  test('the loading toast shows while the answer is out, the answer replaces the word, and Undo on the toast brings it back', async () => {
    stub.reset();
    // Held until the loading toast has been looked at, however long a busy machine takes to look.
    let answer;
    stub.reply({ ...chatAnswer({ text: 'Alpha', language: 'en' }), until: new Promise((r) => (answer = r)) });
    await selectFirstWord();
    await startFix();
    const loading = await toastShows('loading');
    await captureAround(loading.panel, 'en-loading');
    assert.equal(await inCore('return orchestrator.isRunning();'), true, 'the loading toast shows while the request is out');
    answer();

    const replaced = await toastShows('replaced');
    await runEnded();
    await captureAround(replaced.panel, 'en-replaced');
    assert.equal(stub.requests.length, 1);
    assert.ok(JSON.stringify(stub.requests[0].json.messages).includes('alpha'));
    await textBecomes('Alpha bravo charlie\n', 'the answer in place of the word');
    await app.waitForLog(/^core replaced 5 characters: pasted$/m);

    const shown = await toastShows('replaced');
    assert.ok(shown.buttons.undo, 'a paste offers Undo');
    await clickAt(shown.buttons.undo);
    await app.waitForLog(/^core undo: posted$/m);
    await textBecomes(words, 'the word back after Undo');
    await waitFor(async () => !(await isMapped(await xid('toast'))), 10_000, 'the panel hidden after Undo');
  });

  test('an error from the provider shows the error toast with Retry, and Retry pastes the answer', async () => {
    stub.reset();
    stub.reply({ status: 500, body: { error: { message: 'the stub is down' } } });
    await selectFirstWord();
    await startFix();
    const failed = await toastShows('error');
    await runEnded();
    await captureAround(failed.panel, 'en-error');
    assert.ok(failed.buttons.retry, 'a provider error may be retried');
    assert.ok(failed.buttons.settings, 'and offers the settings');
    assert.equal(stub.requests.length, 1);

    stub.reply(chatAnswer({ text: 'Alpha', language: 'en' }));
    await clickAt(failed.buttons.retry);
    await toastShows('replaced');
    await runEnded();
    assert.equal(stub.requests.length, 2, 'Retry asks again');
    await textBecomes('Alpha bravo charlie\n', 'the retried answer in place of the word');
    await app.waitForLog(/^core replaced 5 characters: pasted$/m);

    // Leaves the text as the next test expects it.
    assert.equal(await inCore('return orchestrator.undo();'), true);
    await textBecomes(words, 'the word back');
    await inCore(`await toastController.handleToastAction({ kind: 'close' }); return true;`);
  });

  test('a result that found no place to paste shows with Copy on the screen', async () => {
    stub.reset();
    stub.reply(chatAnswer({ text: 'Thanks a lot,\nsee you tomorrow!', language: 'en' }));
    await inCore(`await orchestrator.run({ action: 'friendly', source: 'menu', text: 'thx, cu tmrw' }); return true;`);
    const result = await toastShows('result');
    assert.ok(result.buttons.copy, 'a result offers Copy');
    await captureAround(result.panel, 'en-result');
    await inCore(`await toastController.handleToastAction({ kind: 'close' }); return true;`);
  });

  // Last here: the new run keeps the undo of the first one from happening, so
  // the text stays rewritten.
  test('an Undo still waiting when a new run starts leaves that run its loading toast, and closing it stops the paste', async () => {
    stub.reset();
    stub.reply(chatAnswer({ text: 'Alpha', language: 'en' }));
    await selectFirstWord();
    await startFix();
    await toastShows('replaced');
    await runEnded();
    await textBecomes('Alpha bravo charlie\n', 'the answer in place of the word');

    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === 'Alpha', 10_000, '"Alpha" selected');
    // Held long enough for the close below to come first.
    stub.reply({ ...chatAnswer({ text: 'ALPHA', language: 'en' }), delayMs: 8_000 });
    const logFrom = app.readLog().length;
    // The Undo waits for the panel to hide while the shortcut starts a new run.
    await inCore(`void toastController.handleToastAction({ kind: 'undo' });
      window.__run = orchestrator.run({ action: 'fix', source: 'hotkey' });
      return true;`);
    const loading = await toastShows('loading');
    await app.waitForLog(/^core toast action undo: a newer run has the toast, leaving it alone$/m);
    await clickAt(loading.buttons.close);
    await app.waitForLog(/^core cancel: the run in flight will drop its answer$/m);
    await waitFor(async () => !(await isMapped(await xid('toast'))), 10_000, 'the panel hidden after the close');
    await runEnded();
    await app.waitForLog(/^core the run was cancelled, dropping the answer$/m);
    assert.equal(stub.requests.length, 2);
    await textBecomes('Alpha bravo charlie\n', 'the first answer still in place, the cancelled one nowhere');
    const lines = app.readLog().slice(logFrom);
    assert.ok(!lines.some((l) => /^core (undo: refused|toast: error)$/.test(l)), 'no refused undo and no error toast');
  });
});

describe('each toast on the screen in Arabic', () => {
  let app;
  let editor;

  before(async () => {
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'ar_EG.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    editor = await startWithWindow('mousepad', []);
    await maximize(editor.window);
  });

  after(async () => {
    if (editor) await stopProcess(editor.proc);
    await app?.stop();
  });

  const ar = JSON.parse(readFileSync(join(repoRoot, 'pages/assets/_locales/ar/messages.json'), 'utf8'));
  const states = {
    loading: { kind: 'loading', label: ar.loading_fix.message },
    error: { kind: 'error', message: ar.error_invalid_api_key.message.replace('$1', 'OpenAI'), settingsRelated: true, canRetry: true },
    replaced: { kind: 'replaced', language: 'en', action: 'fix', canUndo: true },
    result: { kind: 'result', text: 'شكرًا جزيلًا،\nأراك غدًا!', language: 'ar', action: 'friendly' },
  };

  for (const [kind, state] of Object.entries(states)) {
    test(`the ${kind} toast sits at the left of the screen`, async () => {
      await inCore(`toastController.showToast(${JSON.stringify(state)}); return true;`);
      const shown = await toastShows(kind);
      const workArea = (await tool('xprop', ['-root', '_NET_WORKAREA'])).split('=')[1].split(',').map(Number);
      assert.equal(shown.panel.x, workArea[0], 'right to left puts the panel at the left');
      await captureAround(shown.panel, `ar-${kind}`);
    });
  }
});

// Robustness through the real program: a provider that never answers holds
// nothing up (the toast, the action menu, the tray and the settings window all
// answer while the run waits, the run ends by its time-out with the error
// toast, and closing the loading toast cancels at once), nor does an
// application stopped on the accessibility bus; and a whole rewrite leaves neither the API key nor the selected text
// nor the answer in any file of the private desktop, the log, WebKit's own
// folders and the keyring's file included.
// Needs the accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  busName,
  clickAt,
  closeEditor,
  closeWindow,
  editorTextBecomes,
  evalIn,
  forgetApiKeys,
  invokeIn,
  isMapped,
  logPath,
  menuWindows,
  startLineProbe,
  startWithWindow,
  toastShows,
  useProviderStub,
  waitFor,
  xdotool,
  xid,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-robust-'));

const inCore = (body, timeoutMs = 30_000) =>
  evalIn('core', `const { orchestrator } = await import('./assets/core.js');\n${body}`, { timeoutMs });
const startFix = () => inCore(`window.__run = orchestrator.run({ action: 'fix', source: 'hotkey' }); return true;`);
const running = () => inCore('return orchestrator.isRunning();');

/** How long `work` takes, in milliseconds, with its answer. */
async function timed(work) {
  const start = performance.now();
  const answer = await work();
  return { ms: performance.now() - start, answer };
}

/** Every regular file under `dir` whose bytes hold one of `needles`, as "path: needle". */
function filesHolding(dir, needles) {
  const found = [];
  for (const entry of readdirSync(dir, { recursive: true })) {
    const path = join(dir, String(entry));
    if (!lstatSync(path).isFile()) continue;
    const bytes = readFileSync(path);
    for (const needle of needles) {
      // Stored as UTF-8 or as UTF-16 (WebKit's storage keeps strings so).
      if (bytes.includes(needle) || bytes.includes(Buffer.from(needle, 'utf16le'))) found.push(`${path}: ${needle}`);
    }
  }
  return found;
}

describe('a hang elsewhere holds nothing up', () => {
  let app;
  let stub;
  let mousepad;
  let tray;

  before(async () => {
    stub = await startProviderStub();
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(stub);
    tray = await startLineProbe(join(buildDir, 'tray_watcher'));
    const file = join(scratch, 'hang.txt');
    writeFileSync(file, 'alpha bravo charlie\n');
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    await forgetApiKeys();
    await closeEditor(mousepad);
    await tray?.stop();
    await app?.stop();
    await stub?.close();
  });

  const selectFirstWord = async () => {
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === 'alpha', 10_000, '"alpha" selected');
  };

  test('the toast, the action menu, the tray and the settings window answer while it hangs, and the run ends by its time-out', async () => {
    stub.reset();
    stub.reply({ hang: true }, { hang: true }, { hang: true });
    await selectFirstWord();
    const started = performance.now();
    await startFix();
    await toastShows('loading');
    await stub.received(1);

    // Each answers in well under a second; a page or loop held by the hang would not.
    const toastKind = await timed(() =>
      evalIn('toast', `return document.querySelector('ortavo-toast')?.shadowRoot?.querySelector('.toast')?.dataset.kind ?? null`));
    assert.equal(toastKind.answer, 'loading');

    await evalIn('core', `window.__menu = undefined;
      __ORTAVO__.invoke('show_menu', { items: ['One', 'Two', 'Three'].map((title) => ({ id: 'e2e:' + title, title })) })
        .then((ok) => { window.__menu = { ok }; }, (err) => { window.__menu = { err: String(err) }; });
      return true`);
    const menu = await timed(() => waitFor(async () => (await menuWindows(app.pid))[0], 5_000, 'the menu on screen'));
    await xdotool('key', 'Escape');
    assert.deepEqual(await waitFor(() => evalIn('core', 'return window.__menu ?? null'), 5_000, 'show_menu to answer'), { ok: true });

    const trayLayout = await timed(() => tray.send('layout'));
    assert.ok(trayLayout.answer.children?.length > 0, JSON.stringify(trayLayout.answer));

    const settingsShown = await timed(async () => {
      assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
      await waitFor(async () => isMapped(await xid('settings')), 5_000, 'the settings window');
      return waitFor(() => evalIn('settings', `return !!document.getElementById('show-extra-actions')`), 10_000, 'the settings page');
    });
    const stored = async () => JSON.parse((await invokeIn('core', 'shell|store.load', { path: 'sync.json' })).ok.data).settings;
    const before = (await stored()).showExtraActions !== false;
    await evalIn('settings', `document.getElementById('show-extra-actions').click(); return true`);
    await waitFor(async () => (await stored()).showExtraActions === !before, 5_000, 'the settings change saved');
    await evalIn('settings', `document.getElementById('show-extra-actions').click(); return true`);
    await waitFor(async () => (await stored()).showExtraActions === before, 5_000, 'the change saved back');
    await closeWindow(await xid('settings'));

    assert.equal(await running(), true, 'the run still waits on the provider');
    for (const [what, { ms }] of Object.entries({ toastKind, menu, trayLayout }))
      assert.ok(ms < 2_000, `${what} took ${Math.round(ms)} ms`);
    assert.ok(settingsShown.ms < 10_000, `the settings window took ${Math.round(settingsShown.ms)} ms`);

    const failed = await waitFor(async () => {
      const kind = await evalIn('toast', `const box = document.querySelector('ortavo-toast')?.shadowRoot?.querySelector('.toast');
        return box?.dataset.kind === 'error' ? box.textContent : null`);
      return kind;
    }, 40_000, 'the error toast');
    assert.match(failed, /The request timed out\./);
    assert.equal(await running(), false);
    const endedMs = performance.now() - started;
    assert.ok(endedMs > 15_000 && endedMs < 40_000, `the run ended after ${Math.round(endedMs)} ms`);
  });

  // The run itself goes on until the provider's time-out and then drops its
  // answer; the suite does not wait the 20 s for that.
  test('closing the loading toast of a hung run takes the panel away at once and cancels the run', async () => {
    stub.reset();
    stub.reply({ hang: true }, { hang: true }, { hang: true });
    await selectFirstWord();
    await startFix();
    const loading = await toastShows('loading');
    await stub.received(1);
    const closed = await timed(async () => {
      await clickAt(loading.buttons.close);
      return waitFor(async () => !(await isMapped(await xid('toast'))), 5_000, 'the panel hidden');
    });
    assert.ok(closed.ms < 2_000, `closing took ${Math.round(closed.ms)} ms`);
    await app.waitForLog(/^core cancel: the run in flight will drop its answer$/);
  });

  // The accessibility layer's own bound on a hung application is the selection
  // suite's; here the program around it goes on answering.
  test('an application stopped on the accessibility bus costs each read its time-out while the pages and the tray answer', async () => {
    const all = 'alpha bravo charlie\n';
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === all, 10_000, 'the text selected');
    process.kill(mousepad.proc.pid, 'SIGSTOP');
    const pings = [];
    let reads;
    try {
      let reading = true;
      const pinging = (async () => {
        while (reading) {
          pings.push((await timed(() => invokeIn('core', 'frontmost_app'))).ms);
          pings.push((await timed(() => evalIn('toast', 'return document.readyState'))).ms);
          pings.push((await timed(() => tray.send('layout'))).ms);
        }
      })();
      reads = [await timed(() => invokeIn('core', 'read_selection')), await timed(() => invokeIn('core', 'read_selection'))];
      reading = false;
      await pinging;
    } finally {
      process.kill(mousepad.proc.pid, 'SIGCONT');
    }
    for (const read of reads) {
      assert.deepEqual(read.answer, { ok: null }, 'nothing is read from a stopped application');
      assert.ok(read.ms < 3_000, `a read took ${Math.round(read.ms)} ms`);
    }
    assert.ok(pings.length >= 3 && Math.max(...pings) < 1_000, `answers meanwhile took ${pings.map(Math.round)} ms`);
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === all, 10_000, 'the text once it runs');
  });
});

describe('what a rewrite leaves on disk', () => {
  const apiKey = 'sk-robust-7f3e9c1d5b2a';
  const selected = 'Quorbly zintex marvels at the plinth';
  const answer = 'Xylophant quenches every orbital mirth';
  let app;
  let stub;
  let mousepad;

  before(async () => {
    stub = await startProviderStub();
    app = await Ortavo.start({ coreStart: true });
    await useProviderStub(stub);
    // The key goes in through the secrets command, into the item the settings use.
    let replaced = 0;
    for (const name of ['sync.apiKeys', 'local.apiKeys']) {
      const held = (await invokeIn('core', 'secret_get', { name })).ok;
      if (!held?.includes('sk-e2e-key')) continue;
      assert.deepEqual(await invokeIn('core', 'secret_set', { name, value: held.replace('sk-e2e-key', apiKey) }), { ok: null });
      replaced++;
    }
    assert.equal(replaced, 1, 'one keychain item holds the key');
    const file = join(scratch, 'secret.txt');
    writeFileSync(file, `${selected}\n`);
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    await closeEditor(mousepad);
    // The keyring outlives the program: a short start takes the key out again.
    app ??= await Ortavo.start();
    await forgetApiKeys();
    await app.stop();
    await stub?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('neither the API key nor the selected text nor the answer is in any file under the private home and XDG folders', async () => {
    stub.reset();
    stub.reply(chatAnswer({ text: answer, language: 'en' }));
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === selected, 10_000, 'the sentence selected');
    await startFix();
    await toastShows('replaced');
    await editorTextBecomes(mousepad, `${answer}\n`, 'the answer in place of the sentence');
    assert.equal(stub.requests[0].headers.authorization, `Bearer ${apiKey}`, 'the run used the key set through the command');
    assert.ok(stub.requests[0].body.includes(selected));

    // Saved and closed first: mousepad keeps unsaved documents for restoring
    // them, and its saved document lies outside these folders. The program
    // stops so that everything it would write on the way out is written.
    await closeEditor(mousepad);
    mousepad = null;
    await app.stop();
    app = null;
    const session = process.env.ORTAVO_SESSION_TMP;
    assert.ok(session, 'run inside tests/e2e/desktop-session');
    const folders = ['home', 'config', 'data', 'cache', 'state', 'run'].map((f) => join(session, f));
    // The scan must reach what holds the most: the log, the keyring's file and the store.
    for (const written of [logPath(), join(session, 'data/keyrings/login.keyring'), join(session, 'config', busName, 'sync.json')])
      assert.ok(existsSync(written), `${written} is there to be scanned`);
    assert.ok(folders.flatMap((f) => filesHolding(f, ['stub-model'])).some((p) => p.includes('sync.json')),
      'the scan finds what the store does hold');
    assert.deepEqual(folders.flatMap((f) => filesHolding(f, [apiKey, selected, answer])), []);
  });
});

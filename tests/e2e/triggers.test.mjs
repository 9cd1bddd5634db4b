// Every trigger through the real program, with the core page started as it is
// for a user and the provider stub behind it: the Fix shortcut (held down
// through the whole run), a drag then the floating button then a menu key, a
// double copy then a menu key, a tray action row and a Services call each
// rewrite a sentence selected in mousepad; the user's clipboard is back
// afterwards and Undo on the toast restores the text. In xterm, a terminal,
// nothing reaches the provider, and while paused nothing runs. Needs the
// accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  actionMenuOpens,
  dragThenClickButton,
  buildDir,
  buttonWindows,
  callService,
  clickAt,
  closeEditor,
  editorText,
  forgetApiKeys,
  invokeIn,
  menuWindows,
  readClipboard,
  sleep,
  startLineProbe,
  startWithWindow,
  stopProcess,
  toastShows,
  trayRowId,
  updateDesktopSettings,
  useProviderStub,
  waitFor,
  windowFrame,
  windowInfo,
  xclipCopies,
  xdotool,
  xid,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-triggers-'));
const sentence = 'their going too the store tomorow';
const logs = join(buildDir, 'e2e-logs');

/** The labels of the tray menu's rows, "-" for a separator. */
const rowLabels = (node) => node.children.map((c) => (c.props.type === 'separator' ? '-' : c.props.label));

describe('every trigger rewrites the selection in mousepad', () => {
  let app;
  let stub;
  let watcher;
  let mousepad;
  let userClip;
  let runFrom = 0;

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);
  // The document is one line; whether the editor reports its last newline is not the point.
  const textBecomes = (want, what) =>
    waitFor(async () => (await editorText(mousepad))?.trimEnd() === want.trimEnd(), 10_000, what);
  const trayRow = async (label) => trayRowId(await watcher.send('layout'), label);
  const clickTray = async (label) => assert.deepEqual(await watcher.send('click', await trayRow(label)), { ok: true });

  /** Makes the document one line, `want`, and selects that line with the keyboard. */
  async function selectLine(want) {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
    await xdotool('type', '--delay', 2, want);
    await xdotool('key', '--clearmodifiers', 'Return', 'ctrl+Home', 'shift+End');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === want, 10_000, `"${want}" selected`);
  }

  /** The user's own clipboard, owned by another program, as it stands before a run. */
  async function userCopies(text) {
    await userClip?.stop();
    userClip = xclipCopies(text);
    await waitFor(async () => (await readClipboard()) === text, 5_000, 'the user clipboard');
  }

  /** The next rewrite answers `text`; the request's user message is checked by the caller. */
  function answerWith(text, delayMs = 0) {
    runFrom = app.readLog().length;
    stub.reset();
    stub.reply({ ...chatAnswer({ text, language: 'en' }), delayMs });
  }

  // Reading the editor's text selects all of it, so it waits until the run has pasted.
  const pasted = () =>
    waitFor(() => app.readLog().slice(runFrom).some((l) => /^core replaced \d+ characters: pasted$/.test(l)), 15_000, 'the paste');

  const sentTexts = () => stub.requests.map((r) => JSON.stringify(r.json?.messages ?? []));

  before(async () => {
    stub = await startProviderStub();
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await watcher.send('item');
    await useProviderStub(stub);
    const file = join(scratch, 'letter.txt');
    writeFileSync(file, `${sentence}\n`);
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    // The program's own account of the suite, for when a trigger did not land.
    mkdirSync(logs, { recursive: true });
    writeFileSync(join(logs, 'triggers.log'), `${app?.readLog().join('\n') ?? ''}\n`);
    await userClip?.stop();
    await forgetApiKeys();
    await closeEditor(mousepad);
    await app?.stop();
    await watcher?.stop();
    await stub?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('the core page starts: the Fix shortcut is registered and the tray has its action rows', async () => {
    const log = app.readLog();
    assert.ok(log.includes('core hotkey: fix is CommandOrControl+Shift+G'), log.join('\n'));
    assert.ok(log.indexOf('core core: starting') < log.indexOf('core core: ready'));
    const rows = rowLabels(await watcher.send('layout'));
    for (const want of ['Fix grammar', 'Make professional', 'Make friendly', 'Make concise', 'Translate to English', 'Translate to…', 'Pause for 1 hour'])
      assert.ok(rows.includes(want), `${want} in ${rows}`);
  });

  test('the Fix shortcut held down rewrites once, after it is let go; the clipboard is back and Undo restores the text', async () => {
    await selectLine(sentence);
    await userCopies('the user clipboard');
    answerWith('They are going to the store tomorrow.');
    // Held past the keyboard's repeat delay, as a slow hand does: the repeats
    // are no new presses, and the selection is read once the keys are up.
    const pressed = app.readLog().length;
    await xdotool('keydown', 'ctrl+shift+g');
    await sleep(1_000); // the hold itself
    await xdotool('keyup', 'g', 'shift', 'ctrl');
    await pasted();
    await textBecomes('They are going to the store tomorrow.', 'the fixed sentence');
    // A second request, from a repeat taken for a press, would have gone out by now.
    await sleep(1_000);
    assert.equal(stub.requests.length, 1, 'one request for one press');
    const since = app.readLog().slice(pressed);
    assert.ok(!since.includes('core a run is already in flight, ignoring this trigger'), 'no repeat reached the core page');
    // Read from the editor once the keys were up, not copied around a grabbed keyboard.
    assert.ok(!since.some((l) => l === 'native read: the app in front reports no focused element' || l.startsWith('native copy:')), since.join('\n'));
    assert.match(sentTexts()[0], /their going too the store tomorow/);
    await waitFor(async () => (await readClipboard()) === 'the user clipboard', 5_000, 'the user clipboard back');
    const replaced = await toastShows('replaced');
    await clickAt(replaced.buttons.undo);
    await textBecomes(sentence, 'the sentence back after Undo');
  });

  test('a drag shows the floating button; its menu picks Fix grammar with its key', async () => {
    // Where the line is on screen, from its selection's bounds; then no selection.
    await selectLine(sentence);
    const { rect } = (await invokeIn('core', 'read_selection')).ok;
    await xdotool('key', '--clearmodifiers', 'ctrl+Home');
    answerWith('Their going to the store tomorrow.');
    const before = app.readLog().length;
    const at = await dragThenClickButton(app.pid, rect);
    assert.ok(at.y >= rect.y + rect.height, 'the button sits below the selection');
    await actionMenuOpens(app.pid);
    await xdotool('key', '1');
    await pasted();
    await textBecomes('Their going to the store tomorrow.\n', 'the sentence fixed from the button');
    assert.ok(app.readLog().slice(before).some((l) => /^core menu fix: \d+ characters$/.test(l)), 'the run came from the menu');
  });

  test('a double copy opens the action menu on the copied text; its key runs the action and the copy stays on the clipboard', async () => {
    await selectLine('Their going to the store tomorrow.');
    answerWith('They are going to the store tomorrow.');
    const before = app.readLog().length;
    await xdotool('key', '--clearmodifiers', 'ctrl+c', 'ctrl+c');
    await actionMenuOpens(app.pid);
    await xdotool('key', '1');
    await pasted();
    await textBecomes('They are going to the store tomorrow.\n', 'the sentence fixed from the double copy');
    assert.ok(app.readLog().slice(before).some((l) => /^core menu fix: /.test(l)));
    // The double copy was the user's own copy: that is what comes back.
    await waitFor(async () => (await readClipboard()) === 'Their going to the store tomorrow.', 5_000, 'the copied text back');
  });

  test('the menu shortcut, once set in the settings, opens the action menu on the selection, and again on its next press', async () => {
    await updateDesktopSettings({ menuHotkey: 'Control+Alt+M' });
    await app.waitForLog(/^core hotkey: menu is Control\+Alt\+M$/);
    await selectLine('They are going to the store tomorrow.');
    answerWith('They are going to the shop tomorrow.');
    await xdotool('key', '--clearmodifiers', 'ctrl+alt+m');
    await actionMenuOpens(app.pid);
    await xdotool('key', '2');
    await pasted();
    await textBecomes('They are going to the shop tomorrow.', 'the sentence made professional from the menu shortcut');
    assert.match(sentTexts()[0], /They are going to the store tomorrow\./);
    // The press after is a new press, not the held key's repeat.
    await selectLine('They are going to the shop tomorrow.');
    await xdotool('key', '--clearmodifiers', 'ctrl+alt+m');
    await actionMenuOpens(app.pid);
    await xdotool('key', 'Escape');
    await updateDesktopSettings({ menuHotkey: null });
    await app.waitForLog(/^core hotkey: menu is switched off$/);
  });

  test('a tray action row runs on the selection of the application in front', async () => {
    await selectLine('They are going to the store tomorrow.');
    answerWith('They are heading to the store tomorrow.');
    await clickTray('Make concise');
    // The row runs 400 ms after the pick; reading the editor meanwhile would move its selection.
    await pasted();
    await textBecomes('They are heading to the store tomorrow.\n', 'the sentence rewritten from the tray');
    assert.match(sentTexts()[0], /They are going to the store tomorrow\./);
  });

  test('a Services call answers the rewritten text', async () => {
    answerWith('Please send the report.');
    const reply = await callService('Professional', 'send the report');
    assert.equal(reply.trim(), "('Please send the report.',)");
    assert.equal(stub.requests.length, 1);
  });

  test('in xterm, a terminal, nothing reaches the provider', async () => {
    const xterm = await startWithWindow('xterm', ['-geometry', '60x10+40+40', '-e', 'sh', '-c', 'echo secret words here; exec sleep 600']);
    try {
      stub.reset();
      const before = app.readLog().length;
      await xdotool('windowactivate', '--sync', xterm.window);
      const frame = await windowFrame(xterm.window);
      // A double click selects a word, as xterm users select.
      await xdotool('mousemove', frame.x + 20, frame.y + 8);
      await xdotool('click', '--repeat', 2, 1);
      await xdotool('key', 'ctrl+shift+g');
      await app.waitForLog(/^core the app in front is a terminal, staying out of it$/);
      // A request would have gone out by now.
      await sleep(1_000);
      assert.equal(stub.requests.length, 0);
      assert.ok(!app.readLog().slice(before).some((l) => l.startsWith('core button: ')), 'no gesture reached the core page');
      await toastShows('error');
    } finally {
      await stopProcess(xterm.proc);
    }
  });

  test('while paused the shortcut and Services do nothing; after resuming the shortcut runs again', async () => {
    await clickTray('Pause until I resume');
    await app.waitForLog(/^core hotkey: fix is switched off$/);
    stub.reset();
    await selectLine('They are heading to the store tomorrow.');
    await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
    const refused = await callService('Fix', 'teh text').then(
      () => null,
      (e) => e.message,
    );
    assert.match(refused ?? '', /Ortavo is paused right now\. Resume it from the tray\./);
    // A request would have gone out by now.
    await sleep(1_000);
    assert.equal(stub.requests.length, 0);

    await clickTray('Resume Ortavo');
    const resumed = app.readLog().length;
    await app.waitForLog(/^core tray: resumed$/);
    await waitFor(() => app.readLog().slice(resumed - 1).includes('core hotkey: fix is CommandOrControl+Shift+G'), 5_000, 'the shortcut back');
    answerWith('They are heading to the shop tomorrow.');
    await selectLine('They are heading to the store tomorrow.');
    await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
    await pasted();
    await textBecomes('They are heading to the shop tomorrow.\n', 'the shortcut runs after resuming');
  });

});

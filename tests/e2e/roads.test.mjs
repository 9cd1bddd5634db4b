// The whole road as a user meets it, over a table of (application, trigger):
// the core page started as for a user, the provider stub behind it, and real
// programs in front. Each case selects a line, starts the run from one
// trigger, and checks the application's text, the clipboard and the toast:
// where the application shows its selection to the accessibility bus the
// answer is pasted in place, the user's clipboard comes back and Undo on the
// toast restores the line; where it does not, the copy road reads the line
// with a copy, and the paste and Undo go the same way. Errors are shown
// with Retry or Open settings. Needs the accessibility bus and the test
// keyring (desktop-session --a11y --keyring).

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
  clickAt,
  closeEditor,
  closeWindow,
  forgetApiKeys,
  invokeIn,
  menuWindows,
  readClipboard,
  startLineProbe,
  startChromium,
  startTextEditor,
  startWithWindow,
  toastShows,
  tool,
  trayRowId,
  updateDesktopSettings,
  useProviderStub,
  waitFor,
  windowFrame,
  windowInfo,
  xclipCopies,
  xid,
} from './lib.mjs';

const xdotool = (...args) => tool('xdotool', args.map(String));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-roads-'));
const logs = join(buildDir, 'e2e-logs');
const userClipboard = 'what the user had copied';

/** A page of Chromium's with one field that has the keyboard once the page is up. */
const page = (field) => `<!doctype html><html><head><title>Ortavo roads</title></head><body>${field}</body></html>`;

/**
 * The applications, each with the road its text takes; `close` where saving
 * and stopping, as for an editor, does not fit; `firstLine` where the
 * selection's bounds are not known, for the drag.
 * @type {{name: string, road: 'accessibility' | 'copy', start: () => Promise<any>, close?: (started: any) => Promise<void>, firstLine?: (frame: any) => any}[]}
 */
const applications = [
  {
    name: 'mousepad (GTK 3)',
    road: 'accessibility',
    start: () => startWithWindow('mousepad', ['--disable-server', editorFile('mousepad.txt')]),
  },
  {
    name: 'GNOME Text Editor (GTK 4)',
    road: 'accessibility',
    start: () => startTextEditor(editorFile('text-editor.txt')),
    // GTK 4.8 gives no screen bounds for text, so the drag goes where the editor draws its first line.
    firstLine: (frame) => ({ x: frame.x + 17, y: frame.y + 64, width: 9 * line.length, height: 18 }),
  },
  {
    name: 'FeatherPad (Qt)',
    road: 'accessibility',
    start: () => startWithWindow('featherpad', [editorFile('featherpad.txt')]),
  },
  {
    name: 'a textarea in Chromium',
    road: 'accessibility',
    start: () => startChromium(page('<textarea id="field" autofocus rows="4" cols="60"></textarea>')),
    close: (browser) => browser.stop(),
  },
  {
    name: 'a contenteditable in Chromium',
    road: 'accessibility',
    start: () =>
      startChromium(page('<div id="field" contenteditable="true" style="min-height: 4em; width: 30em"></div><script>document.getElementById("field").focus()</script>')),
    close: (browser) => browser.stop(),
  },
  {
    // A program that keeps its widgets off the accessibility bus, as many do.
    name: 'mousepad without its accessibility bridge',
    road: 'copy',
    start: () => startWithWindow('env', ['NO_AT_BRIDGE=1', 'mousepad', '--disable-server', editorFile('bare.txt')]),
  },
];

/**
 * The triggers that act on the selection in front. `menu` says whether the
 * action menu comes up first; its key 1 is Fix grammar. `clipboard` is what the
 * user's clipboard holds after a paste: the double copy was a copy of the user's own.
 */
const triggers = [
  { name: 'the Fix shortcut', roads: ['accessibility', 'copy'], fire: () => xdotool('key', '--clearmodifiers', 'ctrl+shift+g') },
  { name: 'the menu shortcut', roads: ['accessibility', 'copy'], menu: true, fire: () => xdotool('key', '--clearmodifiers', 'ctrl+alt+m') },
  { name: 'the floating button after a drag', roads: ['accessibility'], menu: true, fire: (c) => c.dragToButton() },
  { name: 'a double copy', roads: ['accessibility', 'copy'], menu: true, copies: true, fire: () => xdotool('key', '--clearmodifiers', 'ctrl+c', 'ctrl+c') },
  { name: 'a tray action row', roads: ['accessibility', 'copy'], fire: (c) => c.clickTray('Fix grammar') },
];

after(() => rmSync(scratch, { recursive: true, force: true }));

function editorFile(name) {
  const file = join(scratch, name);
  writeFileSync(file, '\n');
  return file;
}

const line = 'their going too the store tomorow';
const fixed = 'They are going to the store tomorrow.';

describe('the road from each trigger in each application', () => {
  let app;
  let stub;
  let watcher;
  let userClip;
  let runFrom = 0;

  before(async () => {
    stub = await startProviderStub();
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await watcher.send('item');
    await useProviderStub(stub);
    await updateDesktopSettings({ menuHotkey: 'Control+Alt+M' });
    await app.waitForLog(/^core hotkey: menu is Control\+Alt\+M$/);
  });

  after(async () => {
    mkdirSync(logs, { recursive: true });
    writeFileSync(join(logs, 'roads.log'), `${app?.readLog().join('\n') ?? ''}\n`);
    await userClip?.stop();
    await forgetApiKeys();
    await app?.stop();
    await watcher?.stop();
    await stub?.close();
  });

  const since = () => app.readLog().slice(runFrom);
  const logged = (pattern, what) => waitFor(() => since().find((l) => pattern.test(l)), 15_000, what);

  async function userCopies(text) {
    await userClip?.stop();
    userClip = xclipCopies(text);
    await waitFor(async () => (await readClipboard()) === text, 5_000, 'the user clipboard');
  }

  for (const application of applications) {
    describe(application.name, () => {
      let editor;
      const focus = async () => {
        await xdotool('windowactivate', '--sync', editor.window);
      };

      /** The field's whole text: through the accessibility bus, or copied where that shows nothing. */
      async function fieldText() {
        await focus();
        await xdotool('key', '--clearmodifiers', 'ctrl+a');
        let text;
        if (application.road === 'accessibility') {
          text = (await invokeIn('core', 'read_selection')).ok?.text;
        } else {
          await xdotool('key', '--clearmodifiers', 'ctrl+c');
          await sleep(300);
          text = await readClipboard();
        }
        await xdotool('key', '--clearmodifiers', 'ctrl+Home');
        return text?.trimEnd();
      }
      const textBecomes = (want, what) => waitFor(async () => ((await fieldText()) === want ? want : null), 10_000, what);

      /**
       * Makes the field one line, `want`, and selects it with the keyboard.
       * Once more when the line read back differs: an editor that is still
       * loading its file right after its window shows may put it around what was typed.
       */
      async function selectLine(want) {
        for (let attempt = 1; ; attempt++) {
          await focus();
          await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
          await xdotool('type', '--delay', 2, want);
          await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
          if (application.road === 'copy') return sleep(300);
          const selected = await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === want, 3_000, `"${want}" selected`).catch((e) => e);
          if (selected === true) return;
          if (attempt === 3) throw selected;
        }
      }

      const context = {
        async clickTray(label) {
          const id = trayRowId(await watcher.send('layout'), label);
          assert.deepEqual(await watcher.send('click', id), { ok: true });
        },
        async dragToButton() {
          const rect = (await invokeIn('core', 'read_selection')).ok.rect ?? application.firstLine?.(await windowFrame(editor.window));
          await xdotool('key', '--clearmodifiers', 'ctrl+Home');
          await dragThenClickButton(app.pid, rect);
        },
      };

      before(async () => {
        editor = await application.start();
      });
      after(async () => {
        await (application.close ?? closeEditor)(editor);
      });

      for (const trigger of triggers.filter((t) => t.roads.includes(application.road))) {
        test(`${trigger.name}: the answer in place, the clipboard back, Undo`, async () => {
          await selectLine(line);
          await userCopies(userClipboard);
          runFrom = app.readLog().length;
          stub.reset();
          // Held a moment, so the toast shows its loading state.
          stub.reply({ ...chatAnswer({ text: fixed, language: 'en' }), delayMs: 700 });
          await trigger.fire(context);
          if (trigger.menu) {
            await actionMenuOpens(app.pid);
            await xdotool('key', '1');
          }
          await toastShows('loading');
          await stub.received(1);
          assert.match(JSON.stringify(stub.requests[0].json?.messages ?? []), /their going too the store tomorow/);

          // The copy road leaves its mark in the log; the accessibility road reads the line itself.
          const copied = since().some((l) => /^native copy: got \d+ characters$/.test(l));
          assert.equal(copied, application.road === 'copy' && !trigger.copies, 'the road the line took');
          await logged(/^core replaced \d+ characters: pasted$/, 'the paste');
          const replaced = await toastShows('replaced');
          assert.ok(replaced.buttons.undo, 'a paste offers Undo');
          // Before the text is read: reading it where only a copy shows it takes the clipboard.
          const back = trigger.copies ? line : userClipboard;
          await waitFor(async () => (await readClipboard()) === back, 5_000, 'the clipboard as the user left it');
          await textBecomes(fixed, 'the answer in place of the line');
          await clickAt(replaced.buttons.undo);
          await logged(/^core undo: posted$/, 'the undo');
          await textBecomes(line, 'the line back after Undo');
        });
      }
    });
  }
});

/**
 * A slow provider and the provider's failures as the user meets them, in
 * mousepad through the Fix shortcut: each failure shows the error toast with
 * Open settings, and with Retry where another try may work; Retry then pastes.
 */
const failures = [
  // Slow is not failed: an answer well past ten seconds still lands in place.
  { name: 'an answer after 12 s', replies: [{ ...chatAnswer({ text: fixed, language: 'en' }), delayMs: 12_000 }], lands: fixed },
  // A NUL would cut the paste there: the whole answer lands, without them.
  { name: 'an answer holding NUL characters', replies: [chatAnswer({ text: 'before\0after\0end', language: 'en' })], lands: 'beforeafterend' },
  {
    name: 'a wrong key',
    replies: [{ status: 401, body: { error: { message: 'Incorrect API key provided' } } }],
    retry: false,
  },
  {
    name: 'a rate limit, twice, then success through Retry',
    replies: [
      { status: 429, body: { error: { message: 'Rate limit reached' } } },
      { status: 429, body: { error: { message: 'Rate limit reached' } } },
    ],
    retry: true,
  },
  // The stub holds the request past the call's 20 s bound.
  { name: 'a time-out', replies: [{ hang: true }], retry: true, waitMs: 30_000 },
  // Nothing listens on the discard port: the connection is refused.
  { name: 'no network', baseUrl: 'http://127.0.0.1:9', replies: [], retry: true },
];

describe('a slow answer lands; errors are shown with Retry or Open settings', () => {
  let app;
  let stub;
  let mousepad;

  before(async () => {
    stub = await startProviderStub();
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(stub);
    mousepad = await startWithWindow('mousepad', ['--disable-server', editorFile('errors.txt')]);
  });

  after(async () => {
    await forgetApiKeys();
    await closeEditor(mousepad);
    await app?.stop();
    await stub?.close();
  });

  for (const failure of failures) {
    test(failure.name, async () => {
      await xdotool('windowactivate', '--sync', mousepad.window);
      await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
      await xdotool('type', '--delay', 2, line);
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
      await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === line, 10_000, 'the line selected');
      stub.reset();
      stub.reply(...failure.replies);
      if (failure.baseUrl) await useProviderStub({ url: failure.baseUrl });
      const from = app.readLog().length;
      await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
      if (failure.lands) {
        await toastShows('replaced', 20_000);
        assert.ok(app.readLog().slice(from).includes(`core replaced ${failure.lands.length} characters: pasted`), 'pasted, every character counted');
        // The editor's own copy of its whole text.
        await xdotool('key', '--clearmodifiers', 'ctrl+a', 'ctrl+c');
        await waitFor(async () => (await readClipboard()).trimEnd() === failure.lands, 5_000, 'the whole answer in the editor');
        await xdotool('key', '--clearmodifiers', 'ctrl+Home');
        await clickAt((await toastShows('replaced')).buttons.undo);
        return;
      }
      const shown = await toastShows('error', failure.waitMs);
      assert.ok(shown.buttons.settings, 'an error offers the settings');
      assert.equal(Boolean(shown.buttons.retry), failure.retry, 'Retry where another try may work');
      if (failure.retry) {
        if (failure.baseUrl) await useProviderStub(stub);
        stub.reply(chatAnswer({ text: fixed, language: 'en' }));
        await clickAt(shown.buttons.retry);
        await toastShows('replaced');
        await waitFor(() => app.readLog().slice(from).some((l) => /^core replaced \d+ characters: pasted$/.test(l)), 15_000, 'the paste after Retry');
      } else {
        await clickAt(shown.buttons.settings);
        await waitFor(async () => (await windowInfo(await xid('settings'))).mapState === 'IsViewable', 10_000, 'the settings window');
        await closeWindow(await xid('settings'));
      }
    });
  }
});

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
  copiedText,
  closeWindow,
  forgetApiKeys,
  invokeIn,
  menuWindows,
  onProviderStub,
  readClipboard,
  sleep,
  startLineProbe,
  startChromium,
  startFirefox,
  startKate,
  startTextEditor,
  startWithWindow,
  startWriter,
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

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-roads-'));
const logs = join(buildDir, 'e2e-logs');
const userClipboard = 'what the user had copied';

/** A page of Chromium's with one field that has the keyboard once the page is up. */
const page = (field) => `<!doctype html><html><head><title>Ortavo roads</title></head><body>${field}</body></html>`;

/**
 * The applications, each with the road its text takes; `close` where saving
 * and stopping, as for an editor, does not fit; `firstLine` where the
 * selection's bounds are not known, for the drag; `triggers` where only
 * those are run, to keep the suite's time; `ownCopy` where the field's text
 * is judged by the program's own Select All and Copy.
 * @type {{name: string, road: 'accessibility' | 'copy', start: () => Promise<any>, close?: (started: any) => Promise<void>, firstLine?: (frame: any) => any, triggers?: string[], ownCopy?: boolean}[]}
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
    name: 'a contenteditable in Firefox ESR',
    road: 'accessibility',
    start: () =>
      startFirefox(page('<div id="field" contenteditable="true" style="min-height: 4em; width: 30em"></div><script>document.getElementById("field").focus()</script>')),
    close: (browser) => browser.stop(),
    triggers: ['the Fix shortcut'],
    ownCopy: true,
  },
  {
    name: 'LibreOffice Writer',
    road: 'accessibility',
    start: startWriter,
    close: (writer) => writer.stop(),
    triggers: ['the Fix shortcut'],
    ownCopy: true,
  },
  {
    name: 'Kate (KDE)',
    road: 'accessibility',
    start: () => startKate(editorFile('kate.txt')),
    close: (kate) => kate.stop(),
    triggers: ['the Fix shortcut'],
    ownCopy: true,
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

function editorFile(name, text = '\n') {
  const file = join(scratch, name);
  writeFileSync(file, text);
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

      const ownCopy = application.ownCopy || application.road === 'copy';

      /** The field's whole text: through the accessibility bus, or by the program's own copy. */
      async function fieldText() {
        if (ownCopy) return (await copiedText(editor.window))?.trimEnd();
        await focus();
        await xdotool('key', '--clearmodifiers', 'ctrl+a');
        const text = (await invokeIn('core', 'read_selection')).ok?.text;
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
          if (application.ownCopy) {
            const typed = await waitFor(async () => (await fieldText()) === want, 3_000, `"${want}" typed`).catch((e) => e);
            if (typed === true) {
              await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
              // Time for the keys' selection to land: these editors give no sign of it in common (Kate offers no primary selection for it).
              return sleep(300);
            }
            if (attempt === 3) throw typed;
            continue;
          }
          await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
          if (application.road === 'copy') return sleep(300); // as above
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

      const chosen = triggers.filter((t) => t.roads.includes(application.road) && (application.triggers?.includes(t.name) ?? true));
      for (const trigger of chosen) {
        test(`${trigger.name}: the answer in place, the clipboard back, Undo`, async () => {
          await selectLine(line);
          await userCopies(userClipboard);
          runFrom = app.readLog().length;
          stub.reset();
          // Held until the loading toast has been seen: a busy machine can take longer to look than a set delay.
          let answer;
          stub.reply({ ...chatAnswer({ text: fixed, language: 'en' }), until: new Promise((r) => (answer = r)) });
          await trigger.fire(context);
          if (trigger.menu) {
            await actionMenuOpens(app.pid);
            await xdotool('key', '1');
          }
          await toastShows('loading');
          answer();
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

/** Keys that move the caret `count` characters, or stretch the selection so far with `shift`. */
const steps = (key, count) => Array(count).fill(key);

/** What the provider was asked to rewrite: the text inside the user message's <text> wrapper. */
function sentText(request) {
  const user = request?.json?.messages?.find((m) => m.role === 'user')?.content ?? '';
  return user.match(/^<text>\n([\s\S]*)\n<\/text>$/)?.[1] ?? null;
}

const richPage = page(
  '<div id="field" contenteditable="true"><p>Alpha bravo <b>charlie delta</b> echo.</p><p>Foxtrot golf hotel.</p></div><script>document.getElementById("field").focus()</script>',
);

/** The rich page again, as it loaded: the page focuses its field itself. */
const reload = async (browser) => {
  await xdotool('windowactivate', '--sync', browser.window);
  await xdotool('key', '--clearmodifiers', 'F5');
};

/** Writer's document, one paragraph at a time: a Return typed at once after the letters may land before them. */
async function retypeParagraphs(writer, paragraphs) {
  await xdotool('windowactivate', '--sync', writer.window);
  await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
  for (const [i, paragraph] of paragraphs.entries()) {
    if (i > 0) {
      await sleep(200);
      await xdotool('key', '--clearmodifiers', 'Return');
      await sleep(200);
    }
    await xdotool('type', '--delay', 2, paragraph);
  }
}

// As both browsers copy it: an empty line between two paragraphs.
const richPageText = 'Alpha bravo charlie delta echo.\n\nFoxtrot golf hotel.';
const browserSelections = [
  { name: 'a word inside a paragraph with bold text', keys: [...steps('Right', 6), ...steps('shift+Right', 5)], selected: 'bravo', answer: 'Bravo' },
  // "echo." ends the first paragraph; one step more crosses into the second.
  {
    name: "a selection across a paragraph's end",
    keys: [...steps('Right', 26), ...steps('shift+Right', 18)],
    selected: 'echo.\n\nFoxtrot golf',
    answer: 'echo, foxtrot golf',
  },
];
const writerParagraphs = ['alpha bravo charlie', 'delta echo foxtrot'];

/**
 * Programs whose text is more than one plain run, each with its text as its
 * own copy gives it, how to put that text back, and selections made with
 * the keyboard from the start of the text. `runs` repeats each case, where a
 * fault has shown only now and then.
 */
const richPrograms = [
  {
    name: 'Firefox ESR',
    start: () => startFirefox(richPage),
    text: richPageText,
    restore: reload,
    selections: browserSelections,
  },
  {
    name: 'Chromium',
    start: () => startChromium(richPage),
    text: richPageText,
    restore: reload,
    selections: browserSelections,
  },
  {
    name: 'LibreOffice Writer',
    // Loaded from a file, so that a case starts from Writer's own paragraphs; typing them needs waits around each Return.
    start: () => startWriter(editorFile('writer.txt', `${writerParagraphs.join('\n')}\n`)),
    text: writerParagraphs.join('\n'),
    restore: (writer) => retypeParagraphs(writer, writerParagraphs),
    selections: [
      { name: 'two words in one paragraph', keys: [...steps('Right', 6), ...steps('shift+Right', 13)], selected: 'bravo charlie', answer: 'Bravo Charlie' },
      { name: 'a selection over two paragraphs', keys: [...steps('Right', 12), ...steps('shift+Right', 13)], selected: 'charlie\ndelta', answer: 'charlie, delta' },
    ],
    runs: 6,
  },
  {
    name: 'Kate',
    start: () => startKate(editorFile('kate-rich.txt', 'alpha bravo charlie\n')),
    text: 'alpha bravo charlie',
    restore: async (kate) => {
      await xdotool('windowactivate', '--sync', kate.window);
      await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
      await xdotool('type', '--delay', 2, 'alpha bravo charlie');
    },
    selections: [{ name: 'two words', keys: [...steps('Right', 6), ...steps('shift+Right', 13)], selected: 'bravo charlie', answer: 'Bravo Charlie' }],
  },
];

describe('rich selections: read through the bus exactly, the answer in place, Undo restores the text', () => {
  const suite = onProviderStub({ log: 'roads-rich' });
  let runFrom = 0;
  const since = () => suite.app.readLog().slice(runFrom);
  const logged = (pattern, what) => waitFor(() => since().find((l) => pattern.test(l)), 15_000, what);

  for (const program of richPrograms) {
    describe(program.name, () => {
      let started;
      const ownText = async () => (await copiedText(started.window))?.trimEnd();
      const textBecomes = (want, what) => waitFor(async () => ((await ownText()) === want ? want : null), 10_000, what);
      /** The program's text as it began, put back where an earlier case left it otherwise. */
      async function fromTheStart() {
        for (let attempt = 1; ; attempt++) {
          if ((await ownText()) === program.text) return;
          await program.restore(started);
          const back = await textBecomes(program.text, `the text of ${program.name} as it began`).catch((e) => e);
          if (back === program.text) return;
          if (attempt === 3) throw back;
        }
      }

      before(async () => {
        started = await program.start();
      });
      after(async () => {
        await started?.stop();
      });

      for (const selection of program.selections) {
        for (let run = 1; run <= (program.runs ?? 1); run++) {
          const title = program.runs ? `${selection.name} (run ${run} of ${program.runs})` : selection.name;
          test(title, async () => {
            await fromTheStart();
            await xdotool('windowactivate', '--sync', started.window);
            await xdotool('key', '--clearmodifiers', 'ctrl+Home', ...selection.keys);
            assert.equal(await copiedText(started.window, { selectAll: false }), selection.selected, 'the selection as the program copies it');
            runFrom = suite.app.readLog().length;
            suite.stub.reset();
            suite.stub.reply(chatAnswer({ text: selection.answer, language: 'en' }));
            await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
            await waitFor(() => suite.stub.requests.length > 0, 10_000, 'the request to the provider');
            // The run goes on to its end before the first check, so that the next case starts on a still program.
            const pasted = await logged(/^core replaced \d+ characters: pasted$/, 'the paste').catch((e) => e);
            assert.equal(sentText(suite.stub.requests[0]), selection.selected, 'what the provider was given to rewrite');
            assert.ok(!since().some((l) => /^native copy: got \d+ characters$/.test(l)), 'read through the bus, not by a copy');
            if (pasted instanceof Error) throw pasted;
            // This run's toast, not the last case's.
            await logged(/^core toast: replaced$/, 'the toast of this paste');
            const replaced = await toastShows('replaced');
            assert.ok(replaced.buttons.undo, 'a paste offers Undo');
            await textBecomes(program.text.replace(selection.selected, selection.answer), 'the answer in place of the selection');
            await clickAt(replaced.buttons.undo);
            const undo = await logged(/^core undo: (posted|refused)$/, 'the undo');
            assert.equal(undo, 'core undo: posted', since().filter((l) => /^native undo: /.test(l)).join('; '));
            await textBecomes(program.text, 'the text as it was before, after Undo');
          });
        }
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

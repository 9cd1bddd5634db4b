// The user keeps working while a rewrite runs: the provider answers after
// 2.5 s, and meanwhile the user selects another line or types at the end. The
// answer must then go over nothing: both lines stay as they were, the answer
// is left on the clipboard and the toast offers Copy. Nothing moved: the
// answer lands in place. Judged by the editor's own text as the accessibility
// bus reads it, and the clipboard as xclip reads it. Needs the accessibility
// bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer } from '../stub/provider-stub.mjs';
import {
  closeEditor,
  invokeIn,
  readClipboard,
  startTextEditor,
  startWithWindow,
  toastShows,
  onProviderStub,
  waitFor,
  xclipCopies,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-moved-'));

const line = 'their going too the store tomorow';
const fixed = 'They are going to the store tomorrow.';
const keep = 'KEEP THIS LINE';
const typed = ' and more';

const editors = [
  { name: 'mousepad (GTK 3)', start: () => startWithWindow('mousepad', ['--disable-server', editorFile('mousepad.txt')]) },
  { name: 'GNOME Text Editor (GTK 4)', start: () => startTextEditor(editorFile('text-editor.txt')) },
];

/**
 * What the user does while the provider works, and the editor's text after
 * the run: `pasted` when the answer may land in place.
 */
const cases = [
  {
    name: 'another line selected',
    meanwhile: async (c) => {
      await xdotool('key', '--clearmodifiers', 'ctrl+End', 'shift+Home');
      await c.selectionIs(keep);
    },
    after: `${line}\n${keep}`,
  },
  {
    name: 'typing at the end',
    meanwhile: async () => {
      await xdotool('key', '--clearmodifiers', 'ctrl+End');
      await xdotool('type', '--delay', 2, typed);
    },
    after: `${line}\n${keep}${typed}`,
  },
  { name: 'nothing moved', meanwhile: async () => {}, after: `${fixed}\n${keep}`, pasted: true },
];

after(() => rmSync(scratch, { recursive: true, force: true }));

function editorFile(name) {
  const file = join(scratch, name);
  writeFileSync(file, '\n');
  return file;
}

describe('an answer never lands on a selection the user moved during the run', () => {
  const suite = onProviderStub({ log: 'moved-selection' });
  let userClip;
  let runFrom = 0;

  after(async () => {
    await userClip?.stop();
  });

  const logged = (pattern, what) =>
    waitFor(() => suite.app.readLog().slice(runFrom).find((l) => pattern.test(l)), 15_000, what);
  const selected = async () => (await invokeIn('core', 'read_selection')).ok?.text;

  for (const editor of editors) {
    describe(editor.name, () => {
      let started;
      const focus = () => xdotool('windowactivate', '--sync', started.window);
      const c = {
        selectionIs: (want) => waitFor(async () => (await selected()) === want, 5_000, `"${want}" selected`),
      };

      /** The whole text as the accessibility bus reads it, selected for the read. */
      async function editorText() {
        await focus();
        await xdotool('key', '--clearmodifiers', 'ctrl+a');
        const text = await selected();
        await xdotool('key', '--clearmodifiers', 'ctrl+Home');
        return text?.trimEnd();
      }

      /** The two lines, the first selected; again where an editor still loading its file put it around them. */
      async function firstLineSelected() {
        for (let attempt = 1; ; attempt++) {
          await focus();
          await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
          await xdotool('type', '--delay', 2, line);
          await xdotool('key', '--clearmodifiers', 'Return');
          await xdotool('type', '--delay', 2, keep);
          await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
          const ok = await c.selectionIs(line).catch((e) => e);
          if (ok === true && (await editorText()) === `${line}\n${keep}`) {
            await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
            return c.selectionIs(line);
          }
          if (attempt === 3) throw ok === true ? new Error('the two lines did not stay as typed') : ok;
        }
      }

      before(async () => {
        started = await editor.start();
      });
      after(async () => {
        await closeEditor(started);
      });

      for (const move of cases) {
        test(`${move.name}: ${move.pasted ? 'the answer in place' : 'both lines kept, the answer on the clipboard with Copy'}`, async () => {
          await firstLineSelected();
          await userClip?.stop();
          userClip = xclipCopies('what the user had copied');
          await waitFor(async () => (await readClipboard()) === 'what the user had copied', 5_000, 'the user clipboard');
          runFrom = suite.app.readLog().length;
          suite.stub.reset();
          suite.stub.reply({ ...chatAnswer({ text: fixed, language: 'en' }), delayMs: 2_500 });
          await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
          await suite.stub.received(1);
          await move.meanwhile(c);

          if (move.pasted) {
            await logged(/^core replaced \d+ characters: pasted$/, 'the paste');
            await toastShows('replaced');
          } else {
            await logged(/^native paste: the selection in the field is not the one this run's text came from/, 'the moved selection');
            await logged(/^core replaced \d+ characters: copied$/, 'the answer left on the clipboard');
            const shown = await toastShows('result');
            assert.ok(shown.buttons.copy, 'the toast offers Copy');
            assert.equal(await readClipboard(), fixed, 'the answer on the clipboard');
          }
          const want = async () => ((await editorText()) === move.after ? move.after : null);
          const text = await waitFor(want, 10_000, 'the editor text').catch(() => editorText());
          assert.equal(text, move.after, 'the editor text');
        });
      }
    });
  }
});

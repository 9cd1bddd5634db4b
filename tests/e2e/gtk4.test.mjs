// A GTK 4 editor through the real commands: GNOME Text Editor's tree has no
// Collection and marks nothing below its window as showing, yet its selection
// is read, a paste lands in place and is undone, and the read follows the
// focus from tab to tab. (Its search bar's field reports no focus at all, so
// only the copy road serves it.)
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  editorText,
  editorTextBecomes,
  invokeIn,
  startTextEditor,
  stopProcess,
  waitFor,
  windowInfo,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-gtk4-'));
// GTK's source view shows no final line break, so the file has none.
const words = 'alpha bravo charlie';

describe('GNOME Text Editor, a GTK 4 editor', () => {
  let app;
  let editor;

  const focusEditor = () => xdotool('windowactivate', '--sync', editor.window);
  /** Reads until the selection is `want`; answers that read. */
  const readsAs = (want, what) =>
    waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === want ? r.ok : null;
    }, 15_000, what);

  before(async () => {
    const file = join(scratch, 'words.txt');
    writeFileSync(file, words);
    app = await Ortavo.start();
    editor = await startTextEditor(file);
    await focusEditor();
    // The file loads after the window shows.
    await waitFor(async () => (await editorText(editor)) === words, 30_000, 'the file in the editor');
  });

  after(async () => {
    if (editor) await stopProcess(editor.proc);
    await app?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('read_selection answers the selected words through the accessibility api, with the app and a sourceId', async () => {
    await focusEditor();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right', 'ctrl+shift+Right');
    const answer = await readsAs('alpha bravo', 'the selected words');
    assert.equal(answer.app.bundleId, 'org.gnome.TextEditor', JSON.stringify(answer.app));
    assert.ok(answer.sourceId > 0, JSON.stringify(answer));
    if (answer.rect) {
      const win = await windowInfo(editor.window);
      const { x, y, width, height } = answer.rect;
      assert.ok(x >= win.x && y >= win.y && x + width <= win.x + win.width && y + height <= win.y + win.height,
        `${JSON.stringify(answer.rect)} inside ${JSON.stringify(win)}`);
    }
    assert.ok(app.readLog().some((l) => l === 'native read 11 characters through the accessibility api'),
      app.readLog().filter((l) => l.includes('read')).join('\n'));
  });

  test('replace_selection pastes over the selection in place and undo_in_front_app takes it back', async () => {
    await focusEditor();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    const read = await readsAs('alpha', 'the first word');
    assert.deepEqual(await invokeIn('core', 'replace_selection', { text: 'omega', sourceId: read.sourceId }),
      { ok: 'pasted' });
    await editorTextBecomes(editor, 'omega bravo charlie', 'the word pasted over');
    assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId: read.sourceId }), { ok: true });
    await editorTextBecomes(editor, words, 'the word back');
  });

  test('the read follows the focus into a new tab and back into the first one', async () => {
    await focusEditor();
    // The window's title names the tab in front.
    const title = async () => (await windowInfo(editor.window)).name;
    const first = await title();
    await xdotool('key', '--clearmodifiers', 'ctrl+t');
    await waitFor(async () => (await title()) !== first, 5_000, 'the new tab in front');
    await xdotool('type', '--delay', 30, 'delta echo');
    await xdotool('key', '--clearmodifiers', 'shift+Home');
    await readsAs('delta echo', 'the words typed into the new tab');
    await xdotool('key', '--clearmodifiers', 'ctrl+Page_Up');
    await waitFor(async () => (await title()) === first, 5_000, 'the first tab in front');
    await xdotool('key', '--clearmodifiers', 'ctrl+End', 'ctrl+shift+Left');
    await readsAs('charlie', 'the last word of the first tab');
  });
});

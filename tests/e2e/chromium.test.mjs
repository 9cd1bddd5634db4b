// The whole road in Chromium as a user runs it, with its default flags: it
// keeps its pages out of the accessibility tree until asked as a screen reader
// would, so the first read wakes it; then the selection of a textarea and of a
// contenteditable is read, pasted over in place and undone. The page mirrors
// both fields into its title, which is read back from the window's name. A
// Chromium whose tree does not fill in even when asked gets the rewrite on the
// toast, which says why it was not pasted.
// Needs the accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  chromiumTitle,
  evalIn,
  forgetApiKeys,
  invokeIn,
  readSelectionTimes,
  startChromium,
  toastShows,
  tool,
  useProviderStub,
  waitFor,
  windowFrame,
  xdotool,
} from './lib.mjs';


// Each field fills half of the page, so that a click at a share of the
// window's height lands in it whatever the browser's bars take above the page.
const page = `<!doctype html>
<meta charset="utf-8">
<title>Ortavo road</title>
<style>
  body { margin: 0 }
  #textarea, #editable { position: fixed; left: 0; width: 100%; height: 50%; margin: 0; box-sizing: border-box; font: 16px sans-serif }
  #textarea { top: 0 } #editable { top: 50% }
</style>
<textarea id="textarea">alpha bravo charlie</textarea>
<div id="editable" contenteditable="true">delta echo foxtrot</div>
<script>
  addEventListener('input', () => {
    document.title = 'textarea: ' + textarea.value + ' | contenteditable: ' + editable.textContent;
  });
</script>`;

const original = { textarea: 'alpha bravo charlie', contenteditable: 'delta echo foxtrot' };

const fields = [
  { field: 'textarea', share: 0.4, word: 'alpha', rest: ' bravo charlie' },
  { field: 'contenteditable', share: 0.85, word: 'delta', rest: ' echo foxtrot' },
];

/** Clicks into the field and selects its first word, as a user would. */
async function selectFirstWordIn(chromium, { share }) {
  await xdotool('windowactivate', '--sync', chromium.window);
  const frame = await windowFrame(chromium.window);
  await xdotool('mousemove', frame.x + Math.round(frame.width / 2), frame.y + Math.round(frame.height * share));
  await xdotool('click', 1);
  await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
}

describe('the road in Chromium started with its default flags', () => {
  let app;
  let chromium;

  const fieldsNow = async () => {
    const m = (await chromiumTitle(chromium.window))?.match(/^textarea: (.*) \| contenteditable: (.*)$/);
    return m ? { textarea: m[1], contenteditable: m[2] } : null;
  };
  const fieldsBecome = async (want, what) => {
    let seen;
    try {
      return await waitFor(async () => {
        seen = await fieldsNow();
        return JSON.stringify(seen) === JSON.stringify(want) ? seen : null;
      }, 10_000, what);
    } catch (e) {
      throw new Error(`${e.message}; the page holds ${JSON.stringify(seen)}`);
    }
  };

  const selectFirstWord = (field) => selectFirstWordIn(chromium, field);

  const readWord = (word) =>
    waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === word ? r.ok : null;
    }, 10_000, `"${word}" read`);

  before(async () => {
    app = await Ortavo.start();
    chromium = await startChromium(page);
  });

  after(async () => {
    await chromium?.stop();
    await app?.stop();
  });

  test('the first read wakes the page\'s tree and already answers the selected word; later reads wake nothing', async (t) => {
    await selectFirstWord(fields[0]);
    // The read comes once the typed keys reached the page, as Chromium's
    // primary selection tells: the selection is there to read.
    await waitFor(async () => (await tool('xclip', ['-o', '-selection', 'primary'])).trim() === 'alpha', 10_000, 'the word selected');
    const first = await evalIn(
      'core',
      `const start = performance.now();
       const answer = await __ORTAVO__.invoke('read_selection');
       return { answer, ms: performance.now() - start };`,
    );
    t.diagnostic(`the first read, wake included, took ${first.ms.toFixed(0)} ms`);
    assert.equal(first.answer?.text, 'alpha', JSON.stringify(first));
    assert.equal(first.answer.app.bundleId, 'chromium');
    const woke = app.readLog().filter((l) => l.startsWith('native accessibility: woke the Chromium tree'));
    assert.equal(woke.length, 1, woke.join('\n'));
    assert.match(woke[0], new RegExp(`of pid ${chromium.proc.pid}, its focus showed after \\d+ ms`));

    assert.equal((await invokeIn('core', 'read_selection')).ok?.text, 'alpha');
    assert.equal(app.readLog().filter((l) => l.includes('woke the Chromium tree')).length, 1, 'asked once');
  });

  for (const f of fields)
    test(`in a ${f.field}, the selected word is read, pasted over in place and the undo brings it back`, async () => {
      await selectFirstWord(f);
      const read = await readWord(f.word);
      const pasted = f.word.toUpperCase();
      assert.deepEqual(await invokeIn('core', 'replace_selection', { text: pasted, sourceId: read.sourceId }),
        { ok: 'pasted' });
      await fieldsBecome({ ...original, [f.field]: pasted + f.rest }, 'the word pasted over in the page');
      await app.waitForLog(/native paste: same field as this run's text came from, read through the accessibility api/);

      assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId: read.sourceId }), { ok: true });
      await fieldsBecome(original, 'the word back after the undo');
    });

  test('a warm read and a warm replace take (reported, not asserted)', async (t) => {
    await selectFirstWord(fields[0]);
    await readWord('alpha');
    const reads = await readSelectionTimes(20);
    const replaces = [];
    for (let i = 0; i < 5; i++) {
      const read = await readWord('alpha');
      const replace = await evalIn(
        'core',
        `const start = performance.now();
         const outcome = await __ORTAVO__.invoke('replace_selection', { text: 'ALPHA', sourceId: ${read.sourceId} });
         return { outcome, ms: performance.now() - start };`,
      );
      assert.equal(replace.outcome, 'pasted');
      replaces.push(replace.ms);
      await fieldsBecome({ ...original, textarea: 'ALPHA bravo charlie' }, 'the paste');
      assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId: read.sourceId }), { ok: true });
      await fieldsBecome(original, 'the undo');
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    }
    replaces.sort((a, b) => a - b);
    t.diagnostic(`read_selection median ${reads[10].toFixed(1)} ms, max ${reads[19].toFixed(1)} ms; ` +
      `replace_selection median ${replaces[2].toFixed(0)} ms, max ${replaces[4].toFixed(0)} ms`);
  });
});

describe('a Chromium whose tree stays empty even when asked', () => {
  let app;
  let stub;
  let chromium;
  const notPasted = JSON.parse(
    readFileSync(new URL('../../pages/assets/_locales/en/desktop.json', import.meta.url), 'utf8'),
  ).desktop_result_not_pasted.message;

  before(async () => {
    stub = await startProviderStub();
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(stub);
    // Without its platform integration Chromium shows its windows on the bus and nothing in them, whatever is asked.
    chromium = await startChromium(page, { args: ['--disable-platform-accessibility-integration'] });
  });

  after(async () => {
    await forgetApiKeys();
    await chromium?.stop();
    await app?.stop();
    await stub?.close();
  });

  test('a hotkey run takes the text by a copy and shows the result with a line saying why it was not pasted', async () => {
    stub.reply(chatAnswer({ text: 'Alpha', language: 'en' }));
    await selectFirstWordIn(chromium, fields[0]);
    await evalIn('core', `const { orchestrator } = await import('./assets/core.js');
                          await orchestrator.run({ action: 'fix', source: 'hotkey' }); return true;`, { timeoutMs: 30_000 });
    const shown = await toastShows('result');
    assert.ok(shown.buttons.copy, 'the result offers Copy');
    const note = await evalIn(
      'toast',
      `return [...document.querySelector('ortavo-toast').shadowRoot.querySelectorAll('.toast .muted')].map((e) => e.textContent);`,
    );
    assert.ok(note.includes(notPasted), JSON.stringify(note));
    await app.waitForLog(/^native accessibility: woke the Chromium tree of pid \d+, still no focus after \d+ ms$/);
    await app.waitForLog(/^native nothing in front can take a paste, leaving it on the clipboard$/);
    assert.equal(await chromiumTitle(chromium.window), 'Ortavo road', 'the page was left as it was');

    const shots = join(buildDir, 'screenshots', 'chromium');
    mkdirSync(shots, { recursive: true });
    const { x, y, width, height } = shown.panel;
    await tool('import', ['-window', 'root', '-crop', `${width + 80}x${height + 80}+${Math.max(0, x - 40)}+${Math.max(0, y - 40)}`,
      '+repage', join(shots, 'result-not-pasted.png')]);
  });
});

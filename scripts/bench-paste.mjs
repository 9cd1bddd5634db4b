// The paste road's figures for scripts/bench-paste; run inside
// tests/e2e/desktop-session --a11y. Prints numbers only: one column per
// editor, mousepad (GTK 3, with a Collection), GNOME Text Editor (GTK 4,
// whose tree must be walked), a contenteditable in Firefox ESR (one
// paragraph a line, reached through its links), LibreOffice Writer (one
// text a paragraph) and Kate (Qt, KDE).

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  Ortavo,
  evalIn,
  invokeIn,
  startFirefox,
  startKate,
  startTextEditor,
  startWithWindow,
  startWriter,
  stopProcess,
  tool,
  waitFor,
} from '../tests/e2e/lib.mjs';

const repeats = Math.max(3, Number(process.argv[2] ?? 15));
// What the design makes each operation wait on purpose with no key held and no
// toast shown: the paste's settle. The copy also waits for the application to
// answer its shortcut, polled; that is counted in its total.
const designedMs = { copy_selection: 0, replace_selection: 40, undo_in_front_app: 0 };
const lines = (text) => text.split('\n').filter((l, i, all) => l || i < all.length - 1);
const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
/**
 * Each editor on a file of `text`, and what its whole text reads as once
 * selected: browsers put an empty line between paragraphs, Writer a line break.
 */
const editors = {
  mousepad: { start: (file) => startWithWindow('mousepad', [file]) },
  'gnome-text-editor': { start: startTextEditor },
  firefox: {
    start: (file, text) =>
      startFirefox(
        `<!doctype html><html><head><meta charset="utf-8"><title>Ortavo bench</title></head><body><div id="field" contenteditable="true">${lines(text)
          .map((l) => `<p>${escape(l)}</p>`)
          .join('')}</div><script>document.getElementById("field").focus()</script></body></html>`,
      ),
    reads: (text) => lines(text).join('\n\n'),
    // Firefox fills its accessibility cache for some seconds after the page
    // shows, and answers every call slowly meanwhile: warm means after that.
    settleMs: 8_000,
  },
  'libreoffice-writer': { start: (file) => startWriter(file), reads: (text) => lines(text).join('\n') },
  kate: { start: startKate },
};

const xdotool = (...args) => tool('xdotool', args.map(String));
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => {
  if (!xs?.length) return 'n/a';
  const s = [...xs].sort((a, b) => a - b);
  return `${median(s).toFixed(1)} ms (${s[0].toFixed(1)}-${s[s.length - 1].toFixed(1)})`;
};

/** Times one command from the core page, in milliseconds, with its answer. */
async function timed(cmd, args = {}) {
  return evalIn(
    'core',
    `const start = performance.now();
     const answer = await __ORTAVO__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});
     return { ms: performance.now() - start, answer };`,
    { timeoutMs: 30_000 },
  );
}

/** Selects all until a read or a copy gives `text`: some editors load their file after their window shows. */
const loaded = (text) =>
  waitFor(async () => {
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    if ((await invokeIn('core', 'read_selection')).ok?.text === text) return true;
    return (await invokeIn('core', 'copy_selection')).ok?.text === text;
  }, 30_000, 'the file in the editor');

async function withEditor(editor, text, work) {
  const file = join(scratch, `${editor}-${text.length}.txt`);
  writeFileSync(file, text);
  const { start, reads = (t) => t, settleMs = 0 } = editors[editor];
  const started = await start(file, text);
  try {
    const focus = () => xdotool('windowactivate', '--sync', started.window);
    await focus();
    await loaded(reads(text));
    await new Promise((r) => setTimeout(r, settleMs));
    return await work(focus);
  } finally {
    await (started.stop?.() ?? stopProcess(started.proc));
  }
}

// Lines of 79 characters: GTK 4 lays one line of 100,000 out so slowly that its
// editor answers nothing else for seconds.
function words(count) {
  const base = 'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike\n';
  let out = '';
  while (out.length < count) out += base;
  return out.slice(0, count);
}

// rows[name][editor] = times; notes[editor] = what did not answer as it should.
const rows = {};
const notes = Object.fromEntries(Object.keys(editors).map((e) => [e, []]));
const record = (name, editor, times) => ((rows[name] ??= {})[editor] = times);

/** Reads until `want` answers; false when it never does within `ms`. */
const readsAs = (want, ms = 10_000) =>
  waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === want, ms, 'the selection').catch(
    () => false,
  );

const app = await Ortavo.start();
try {
  for (const editor of Object.keys(editors)) {
    for (const size of [5, 1_000, 100_000]) {
      await withEditor(editor, words(size), async () => {
        await xdotool('key', '--clearmodifiers', 'ctrl+a');
        const want = (editors[editor].reads ?? ((t) => t))(words(size));
        if (!(await readsAs(want))) notes[editor].push(`read_selection of ${size} characters answered not them`);
        const times = [];
        for (let i = 0; i < repeats; i++) times.push((await timed('read_selection')).ms);
        record(`read_selection ${size} characters`, editor, times);
      });
    }

    // No final line break: GNOME Text Editor does not show one.
    await withEditor(editor, 'alpha bravo charlie', async (focus) => {
      const selectFirstWord = async () => {
        await focus();
        // Character by character: where a word ends differs from one toolkit to another.
        await xdotool('key', '--clearmodifiers', 'ctrl+Home', ...Array(5).fill('shift+Right'));
      };
      const times = { copy_selection: [], replace_selection: [], undo_in_front_app: [] };
      const odd = new Map();
      const note = (what) => odd.set(what, (odd.get(what) ?? 0) + 1);
      for (let i = 0; i <= repeats; i++) {
        await selectFirstWord();
        const copied = await timed('copy_selection');
        // A read off the pasteboard when the tree answers nothing, as the core page falls back.
        const source = (await readsAs('alpha', 3_000)) ? (await invokeIn('core', 'read_selection')).ok : copied.answer;
        const replaced = await timed('replace_selection', { text: 'alpha', sourceId: source?.sourceId });
        // The deferred restore puts the clipboard back 300 ms later; let it pass.
        await new Promise((r) => setTimeout(r, 400));
        const undone = await timed('undo_in_front_app', { sourceId: source?.sourceId });
        await new Promise((r) => setTimeout(r, 100));
        if (copied.answer?.text !== 'alpha') note(`copy answered ${JSON.stringify(copied.answer)}`);
        if (replaced.answer !== 'pasted') note(`replace answered ${JSON.stringify(replaced.answer)}`);
        if (undone.answer !== true) note(`undo answered ${JSON.stringify(undone.answer)}`);
        if (i === 0) continue;
        times.copy_selection.push(copied.ms);
        times.replace_selection.push(replaced.ms);
        times.undo_in_front_app.push(undone.ms);
      }
      for (const [what, times] of odd) notes[editor].push(`${what} in ${times} of ${repeats + 1} runs`);
      for (const [name, list] of Object.entries(times)) {
        record(`${name} total`, editor, list);
        record(`${name} own cost (less ${designedMs[name]} ms designed)`, editor, list.map((t) => t - designedMs[name]));
      }
    });
  }

  console.log(`warm medians of ${repeats} runs (min-max)`);
  const width = Math.max(...Object.keys(rows).map((n) => n.length));
  console.log(['operation'.padEnd(width), ...Object.keys(editors).map((e) => e.padEnd(26))].join('  '));
  for (const [name, byEditor] of Object.entries(rows))
    console.log([name.padEnd(width), ...Object.keys(editors).map((e) => fmt(byEditor[e]).padEnd(26))].join('  '));
  for (const [editor, list] of Object.entries(notes)) for (const note of list) console.log(`${editor}: ${note}`);
} finally {
  await app.stop();
  rmSync(scratch, { recursive: true, force: true });
}

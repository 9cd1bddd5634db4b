// The paste road's figures for scripts/bench-paste; run inside
// tests/e2e/desktop-session --a11y. Prints numbers only.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Ortavo, evalIn, invokeIn, startWithWindow, stopProcess, tool, waitFor } from '../tests/e2e/lib.mjs';

const repeats = Math.max(3, Number(process.argv[2] ?? 15));
// What the design makes each operation wait on purpose with no key held and no
// toast shown: the paste's settle. The copy also waits for the application to
// answer its shortcut, polled; that is counted in its total.
const designedMs = { copy_selection: 0, replace_selection: 40, undo_in_front_app: 0 };

const xdotool = (...args) => tool('xdotool', args.map(String));
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${median(s).toFixed(1)} ms (min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)})`;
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

async function withMousepad(text, work) {
  const file = join(scratch, `text-${text.length}.txt`);
  writeFileSync(file, text);
  const mousepad = await startWithWindow('mousepad', [file]);
  try {
    const focus = () => xdotool('windowactivate', '--sync', mousepad.window);
    await focus();
    return await work(focus);
  } finally {
    await stopProcess(mousepad.proc);
  }
}

function words(count) {
  const base = 'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike ';
  let out = '';
  while (out.length < count) out += base;
  return out.slice(0, count);
}

const app = await Ortavo.start();
try {
  for (const size of [5, 1_000, 100_000]) {
    await withMousepad(words(size), async () => {
      await xdotool('key', '--clearmodifiers', 'ctrl+a');
      await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text?.length === size, 10_000,
        `${size} characters selected`);
      const times = [];
      for (let i = 0; i < repeats; i++) times.push((await timed('read_selection')).ms);
      console.log(`read_selection ${size} characters: ${fmt(times)}`);
    });
  }

  await withMousepad('alpha bravo charlie\n', async (focus) => {
    const selectFirstWord = async () => {
      await focus();
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    };
    const rows = { copy_selection: [], replace_selection: [], undo_in_front_app: [] };
    for (let i = 0; i <= repeats; i++) {
      await selectFirstWord();
      const copied = await timed('copy_selection');
      const read = await waitFor(async () => {
        const r = await invokeIn('core', 'read_selection');
        return r.ok?.text === 'alpha' ? r.ok : null;
      }, 10_000, 'the first word');
      const replaced = await timed('replace_selection', { text: 'alpha', sourceId: read.sourceId });
      // The deferred restore puts the clipboard back 300 ms later; let it pass.
      await new Promise((r) => setTimeout(r, 400));
      const undone = await timed('undo_in_front_app', { sourceId: read.sourceId });
      await new Promise((r) => setTimeout(r, 100));
      if (replaced.answer !== 'pasted' || undone.answer !== true || copied.answer?.text !== 'alpha')
        throw new Error(`unexpected answers: ${JSON.stringify({ copied, replaced, undone })}`);
      if (i === 0) continue;
      rows.copy_selection.push(copied.ms);
      rows.replace_selection.push(replaced.ms);
      rows.undo_in_front_app.push(undone.ms);
    }
    for (const [name, times] of Object.entries(rows)) {
      const own = times.map((t) => t - designedMs[name]);
      console.log(`${name}: total ${fmt(times)}; designed waits ${designedMs[name]} ms; own cost ${fmt(own)}`);
    }
  });
} finally {
  await app.stop();
  rmSync(scratch, { recursive: true, force: true });
}

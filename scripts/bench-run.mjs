// A whole rewrite as the user feels it, for scripts/bench-run, inside its
// private desktop: the Fix shortcut in mousepad against a provider stub that
// answers at once, from the keys being up to mousepad's text changed, as an
// independent accessibility client (build/bench_text_watch) sees it. The first
// rewrite after start is reported beside the warm ones, and the memory of the
// program's whole process tree 5 s after ready and 5 s after that first
// rewrite, beside the bare floor's, all with the same mousepad running.
// With --starts N the program is started N times, each start's first rewrite
// beside its warm ones; with --against FILE (another test build) that program
// takes its turn beside each start of this one, alike in every other way.
//   node scripts/bench-run.mjs [runs] [--starts N] [--against FILE]
// With BENCH_TRACE=1 it prints the log lines of each start's first two runs, timed from the keys up.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';

import { chatAnswer, startProviderStub } from '../tests/stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  closeEditor,
  e2eProgram,
  editorTextBecomes,
  forgetApiKeys,
  logPath,
  startWithWindow,
  stopProcess,
  tool,
  useProviderStub,
  waitFor,
  xclipCopies,
} from '../tests/e2e/lib.mjs';
import { loadAverage, median, spread, stampedLines, startFloor, treeMemory } from './bench-common.mjs';

const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : null);
const against = option('--against');
const starts = Math.max(1, Number(option('--starts') ?? 1));
const runs = Math.max(3, Number(args.find((a, i) => /^\d+$/.test(a) && !args[i - 1]?.startsWith('--')) ?? 15));
// What the run waits on purpose when nothing is held and no toast has the
// keyboard: the paste's settle. The clipboard's restore comes after the paste.
const pasteSettleMs = 40;
const idleMs = 5_000;
const texts = ['their going too the store tomorow', 'They are going to the store tomorrow.'];
const xdotool = (...args) => tool('xdotool', args.map(String));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/** The text selected in the editor, as X11's PRIMARY selection holds it; '' while it has none. */
const primarySelection = () => tool('xclip', ['-o', '-selection', 'primary']).catch(() => '');

/** The text watcher on `pid`; `changedTo(text, since)` answers the first change to `text` after epoch ms `since`. */
async function watchText(pid) {
  const child = spawn(join(buildDir, 'bench_text_watch'), [String(pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const events = [];
  let listening = false;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (value.ready) listening = true;
    else events.push(value);
  });
  await waitFor(() => listening, 10_000, 'the text watcher');
  return {
    changedTo: (text, since) => events.find((e) => e.at >= since && e.text === text),
    stop: () => child.kill(),
  };
}

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-bench-run-'));
const stub = await startProviderStub();
// The stub's own first answer of a rewrite (node's first request served, its
// body read and answered) is no cost of the program's.
await fetch(`${stub.url}/v1/chat/completions`, { method: 'POST', body: JSON.stringify({ messages: [] }) }).then((r) =>
  r.text(),
);
stub.reset();
let app;
let mousepad;
let watcher;
// Something of the user's own on the clipboard, which each paste keeps and puts back.
const userClip = xclipCopies('the user clipboard');
try {
  const loadBefore = loadAverage();
  const file = join(scratch, 'letter.txt');
  writeFileSync(file, `${texts[0]}\n`);
  mousepad = await startWithWindow('mousepad', [file]);

  // The floor first, alone beside the same mousepad.
  const floor = await startFloor();
  await sleep(idleMs);
  const floorMemory = treeMemory(floor.proc.pid);
  await stopProcess(floor.proc);

  watcher = await watchText(mousepad.proc.pid);
  // Mousepad learns of a new listener a moment later: a keystroke typed and taken back shows it has.
  await xdotool('windowactivate', '--sync', mousepad.window);
  await xdotool('key', '--clearmodifiers', 'ctrl+End', 'x', 'BackSpace');
  await waitFor(() => watcher.changedTo(`${texts[0]}\n`, 0), 10_000, 'the text watcher to see mousepad');

  // Which way the next rewrite goes, kept across starts.
  let turn = 0;
  /** One start of `program`: its rewrites' times, the first after start first, and its memory. */
  async function session(program, name) {
    app = await Ortavo.start({
      program,
      coreStart: true,
      env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' },
    });
    const readyAt = stampedLines().findLast((l) => /^core core: ready$/.test(l.text))?.at ?? Date.now();
    await useProviderStub(stub);
    await sleep(Math.max(0, readyAt + idleMs - Date.now()));
    const idleMemory = treeMemory(app.pid);
    const totals = [];
    const posted = [];
    const asked = [];
    let afterFirstMemory;
    for (let i = 0; i <= runs; i++) {
      const [from, to] = turn++ % 2 ? [texts[1], texts[0]] : texts;
      await xdotool('windowactivate', '--sync', mousepad.window);
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
      // Seen as another client sees it, so that no read of the program's own readies the run.
      await waitFor(async () => (await primarySelection()) === from, 10_000, `"${from}" selected`);
      stub.reset();
      stub.reply(chatAnswer({ text: to, language: 'en' }));
      const logFrom = readFileSync(logPath()).length;
      await xdotool('key', 'ctrl+shift+g');
      // xdotool has let go of the keys when it ends: from here on the time is the program's.
      const keysUp = Date.now();
      const changed = await waitFor(() => watcher.changedTo(`${to}\n`, keysUp), 15_000, "mousepad's text changed");
      const paste = stampedLines(logFrom).find((l) => /^core replaced \d+ characters: pasted$/.test(l.text));
      const answered = stampedLines(logFrom).find((l) => /^core rewrite: answered in \d+ ms/.test(l.text));
      await editorTextBecomes(mousepad, `${to}\n`, 'the pasted text in the editor');
      if (process.env.BENCH_TRACE && i <= 1) {
        console.log(`--- ${name}, run ${i}: text changed at +${changed.at - keysUp}`);
        for (const l of stampedLines(logFrom)) console.log(`  +${String(l.at - keysUp).padStart(4)} ${l.text}`);
      }
      totals.push(changed.at - keysUp);
      posted.push(paste ? paste.at - keysUp : NaN);
      asked.push(answered ? Number(answered.text.match(/answered in (\d+) ms/)[1]) : NaN);
      if (i === 0) {
        await sleep(idleMs);
        afterFirstMemory = treeMemory(app.pid);
      } else {
        // The clipboard's deferred restore and the toast settle before the next run.
        await sleep(500);
      }
    }
    await app.stop();
    app = null;
    return { totals, posted, asked, idleMemory, afterFirstMemory };
  }

  const programs = [{ name: 'program', file: e2eProgram, starts: [] }];
  if (against) programs.push({ name: `against ${basename(against)}`, file: against, starts: [] });
  // Each takes its turn first, so none always follows another.
  for (let k = 0; k < starts; k++)
    for (let j = 0; j < programs.length; j++) {
      const p = programs[(k + j) % programs.length];
      p.starts.push(await session(p.file, p.name));
    }

  const mib = (m) => `PSS ${m.pss.toFixed(1)}, unique ${m.unique.toFixed(1)}`;
  const x = (a, b) => `${(a / b).toFixed(2)}x`;
  console.log(`rewrite in mousepad, Fix shortcut, provider stub answering at once (ms); load ${loadBefore} before, ${loadAverage()} after:`);
  for (const { name, starts: done } of programs) {
    const firsts = done.map((d) => d.totals[0]);
    const warm = done.flatMap((d) => d.totals.slice(1));
    const warmPosted = done.flatMap((d) => d.posted.slice(1));
    const warmMedian = median(warm);
    console.log(`${name}, ${done.length} start(s):`);
    console.log(`  first after start, keys up to the text changed: ${spread(firsts, 0)} (${x(median(firsts), warmMedian)} the warm median; target at most 1.2x)`);
    console.log(`    of which up to the paste posted:            ${spread(done.map((d) => d.posted[0]), 0)}; the request to the stub ${done.map((d) => d.asked[0]).join(', ')}`);
    console.log(`  ${warm.length} warm runs, keys up to the text changed:  ${spread(warm, 0)}`);
    console.log(`    keys up to the paste posted:                ${spread(warmPosted, 0)}`);
    console.log(`    of which the request to the stub:           ${spread(done.flatMap((d) => d.asked.slice(1)), 0)}`);
    console.log(`    designed waits (the paste's settle):        ${pasteSettleMs}`);
    console.log(`    own overhead to the paste posted:           ${spread(warmPosted.map((t) => t - pasteSettleMs), 0)} (target at most 30)`);
    console.log(`    own overhead to the text changed:           ${spread(warm.map((t) => t - pasteSettleMs), 0)}`);
  }
  const { idleMemory, afterFirstMemory } = programs[0].starts[0];
  console.log(`memory of the whole process tree, mousepad running beside each (MiB):`);
  console.log(`  bare floor, ${idleMs / 1000} s after its pages loaded:   ${mib(floorMemory)}`);
  console.log(`  program, ${idleMs / 1000} s after ready:                 ${mib(idleMemory)} (PSS ${x(idleMemory.pss, floorMemory.pss)} the floor; target at most 1.08x)`);
  console.log(`  program, ${idleMs / 1000} s after the first rewrite:     ${mib(afterFirstMemory)} (PSS ${x(afterFirstMemory.pss, floorMemory.pss)} the floor; target at most 1.12x)`);
} finally {
  watcher?.stop();
  await closeEditor(mousepad);
  await userClip.stop();
  await forgetApiKeys().catch(() => {});
  await app?.stop();
  await stub.close();
  rmSync(scratch, { recursive: true, force: true });
}

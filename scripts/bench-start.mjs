// The start-up and memory figures of scripts/bench, inside its private desktop:
// the program against the bare floor (build/bare_webviews: web views set up as
// the program's, loading the pages it loads at start), started in turns so that
// the machine's load falls on both alike. With --cold the kernel's page cache
// is dropped before each start (root only; it slows everything else running).
// With --against FILE, that program also takes its turn in every round.
//   node scripts/bench-start.mjs [runs] [--cold] [--against FILE]

import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

import { buildDir, launch, logPath, stopProcess, waitFor } from '../tests/e2e/lib.mjs';
import { loadAverage, median, spread, stampedLines, startFloor, startTray, treeMemory } from './bench-common.mjs';

const args = process.argv.slice(2);
const cold = args.includes('--cold');
const against = args.includes('--against') ? args[args.indexOf('--against') + 1] : null;
const runs = Math.max(1, Number(args.find((a, i) => /^\d+$/.test(a) && args[i - 1] !== '--against') ?? 5));
const idleMs = 5_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function dropCaches() {
  if (!cold) return;
  execFileSync('sync');
  writeFileSync('/proc/sys/vm/drop_caches', '3');
}

/** The time stamp of the program's first log line matching `re`, in epoch ms. */
const logTime = (re) => stampedLines().find((l) => re.test(l.text))?.at ?? null;

async function ortavo(file) {
  rmSync(logPath(), { force: true });
  dropCaches();
  const start = Date.now();
  const proc = launch(file);
  try {
    const loaded = await waitFor(() => logTime(/^core page started$/), 20_000, 'the core page to start');
    const ready = await waitFor(() => logTime(/^core core: ready$/), 20_000, 'the core page to be ready');
    await sleep(idleMs);
    return { loadedMs: loaded - start, readyMs: ready - start, ...treeMemory(proc.pid) };
  } finally {
    await stopProcess(proc);
  }
}

async function bare() {
  dropCaches();
  const start = Date.now();
  const { proc, readyAt } = await startFloor();
  try {
    await sleep(idleMs);
    return { readyMs: readyAt - start, ...treeMemory(proc.pid) };
  } finally {
    await stopProcess(proc);
  }
}

const programs = [{ name: 'program', file: join(buildDir, 'ortavo'), rows: [] }];
if (against) programs.push({ name: `against ${basename(against)}`, file: against, rows: [] });
const floor = [];
const starts = [() => bare(), ...programs.map((p) => () => ortavo(p.file))];
const tray = await startTray();
const loadBefore = loadAverage();
for (const start of starts) await start();
for (let i = 0; i < runs; i++) {
  // Each takes its turn first, so none always follows another.
  for (let k = 0; k < starts.length; k++) {
    const at = (i + k) % starts.length;
    const row = await starts[at]();
    (at === 0 ? floor : programs[at - 1].rows).push(row);
  }
}
const col = (rows, key) => rows.map((r) => r[key]);
const ratio = (rows, key, base = key) => (median(col(rows, key)) / median(col(floor, base))).toFixed(2);
const pad = (text) => text.padEnd(33);
console.log(`start-up over ${runs} ${cold ? 'cold' : 'warm'} runs each, exec to ready (ms); load ${loadBefore} before, ${loadAverage()} after:`);
console.log(`  ${pad('bare floor, its pages loaded:')} ${spread(col(floor, 'readyMs'), 0)}`);
for (const { name, rows } of programs) {
  console.log(`  ${pad(`${name}, core page started:`)} ${spread(col(rows, 'loadedMs'), 0)} (${ratio(rows, 'loadedMs', 'readyMs')}x the floor)`);
  console.log(`  ${pad(`${name}, "core: ready":`)} ${spread(col(rows, 'readyMs'), 0)} (${ratio(rows, 'readyMs')}x the floor; target at most 1.10x, by medians)`);
}
console.log(`idle memory of the whole process tree ${idleMs / 1000} s after ready (MiB):`);
console.log(`  bare, unique pages (Private_Clean+Private_Dirty): ${spread(col(floor, 'unique'))}`);
for (const { name, rows } of programs)
  console.log(`  ${`${name}, unique pages:`.padEnd(49)} ${spread(col(rows, 'unique'))} (${ratio(rows, 'unique')}x the floor)`);
console.log(`  bare, PSS:                                        ${spread(col(floor, 'pss'))}`);
for (const { name, rows } of programs)
  console.log(`  ${`${name}, PSS:`.padEnd(49)} ${spread(col(rows, 'pss'))} (${ratio(rows, 'pss')}x the floor; target at most 1.08x)`);
await tray.stop();

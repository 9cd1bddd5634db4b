// The start-up and memory figures of scripts/bench, inside its private desktop:
// the program against the bare floor (build/bare_webviews: web views set up as
// the program's, loading the pages it loads at start), started in turns so that
// the machine's load falls on both alike. With --cold the kernel's page cache
// is dropped before each start (root only; it slows everything else running).
//   node scripts/bench-start.mjs [runs] [--cold]

import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { buildDir, launch, logPath, stopProcess, waitFor } from '../tests/e2e/lib.mjs';
import { loadAverage, median, spread, stampedLines, startFloor, startTray, treeMemory } from './bench-common.mjs';

const cold = process.argv.includes('--cold');
const runs = Math.max(1, Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) ?? 5));
const idleMs = 5_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function dropCaches() {
  if (!cold) return;
  execFileSync('sync');
  writeFileSync('/proc/sys/vm/drop_caches', '3');
}

/** The time stamp of the program's first log line matching `re`, in epoch ms. */
const logTime = (re) => stampedLines().find((l) => re.test(l.text))?.at ?? null;

async function ortavo() {
  rmSync(logPath(), { force: true });
  dropCaches();
  const start = Date.now();
  const proc = launch(join(buildDir, 'ortavo'));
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

const tray = await startTray();
const loadBefore = loadAverage();
await bare();
await ortavo();
const ours = [];
const floor = [];
for (let i = 0; i < runs; i++) {
  // Alternate which goes first, so neither always follows the other.
  if (i % 2) ours.push(await ortavo()), floor.push(await bare());
  else floor.push(await bare()), ours.push(await ortavo());
}
const col = (rows, key) => rows.map((r) => r[key]);
const ratio = (key, base = key) => (median(col(ours, key)) / median(col(floor, base))).toFixed(2);
console.log(`start-up over ${runs} ${cold ? 'cold' : 'warm'} runs each, exec to ready (ms); load ${loadBefore} before, ${loadAverage()} after:`);
console.log(`  bare floor, its pages loaded:      ${spread(col(floor, 'readyMs'), 0)}`);
console.log(`  program, core page started:        ${spread(col(ours, 'loadedMs'), 0)} (${ratio('loadedMs', 'readyMs')}x the floor)`);
console.log(`  program, "core: ready":            ${spread(col(ours, 'readyMs'), 0)} (${ratio('readyMs')}x the floor; target at most 1.10x, by medians)`);
console.log(`idle memory of the whole process tree ${idleMs / 1000} s after ready (MiB):`);
console.log(`  bare, unique pages (Private_Clean+Private_Dirty): ${spread(col(floor, 'unique'))}`);
console.log(`  program, unique pages:                            ${spread(col(ours, 'unique'))} (${ratio('unique')}x the floor)`);
console.log(`  bare, PSS:                                        ${spread(col(floor, 'pss'))}`);
console.log(`  program, PSS:                                     ${spread(col(ours, 'pss'))} (${ratio('pss')}x the floor; target at most 1.08x)`);
await tray.stop();

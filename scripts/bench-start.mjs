// The start-up and memory figures of scripts/bench, inside its private desktop:
// the program against the bare floor (three web views in one web process),
// started in turns so that the machine's load falls on both alike.
//   node scripts/bench-start.mjs [runs]

import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { buildDir, launch, logPath, stopProcess, waitFor } from '../tests/e2e/lib.mjs';
import { median, processTree, smapsRollup, spread, stampedLines } from './bench-common.mjs';

const runs = Math.max(1, Number(process.argv[2] ?? 5));
const idleMs = 5_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** PSS and unique pages (Private_Clean + Private_Dirty) of a process tree, in MiB. */
function memory(pid) {
  let pss = 0;
  let unique = 0;
  for (const p of processTree(pid)) {
    const kib = smapsRollup(p);
    if (!kib) continue;
    pss += kib.Pss ?? 0;
    unique += (kib.Private_Clean ?? 0) + (kib.Private_Dirty ?? 0);
  }
  return { pss: pss / 1024, unique: unique / 1024 };
}

/** The time stamp of the program's first log line matching `re`, in epoch ms. */
const logTime = (re) => stampedLines().find((l) => re.test(l.text))?.at ?? null;

async function ortavo() {
  rmSync(logPath(), { force: true });
  const start = Date.now();
  const proc = launch(join(buildDir, 'ortavo'));
  try {
    const loaded = await waitFor(() => logTime(/^core page started$/), 20_000, 'the core page to start');
    const ready = await waitFor(() => logTime(/^core core: ready$/), 20_000, 'the core page to be ready');
    await sleep(idleMs);
    return { loadedMs: loaded - start, readyMs: ready - start, ...memory(proc.pid) };
  } finally {
    await stopProcess(proc);
  }
}

async function bare() {
  const start = Date.now();
  // Its one line on standard output says when; launch() would drop that.
  const child = spawn(join(buildDir, 'bare_webviews'), [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const proc = { child, pid: child.pid, exited, alive: () => child.exitCode === null && child.signalCode === null };
  try {
    const line = await new Promise((resolve, reject) => {
      createInterface({ input: proc.child.stdout }).on('line', (l) => l.startsWith('ready ') && resolve(l));
      proc.exited.then(() => reject(new Error('the bare program ended before its pages loaded')));
    });
    await sleep(idleMs);
    return { readyMs: Number(line.split(' ')[1]) - start, ...memory(proc.pid) };
  } finally {
    await stopProcess(proc);
  }
}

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
const against = (key) => (median(col(ours, key)) / median(col(floor, 'readyMs'))).toFixed(2);
console.log(`start-up over ${runs} runs each, exec to ready (ms):`);
console.log(`  bare web views, third page loaded: ${spread(col(floor, 'readyMs'), 0)}`);
console.log(`  program, core page started:        ${spread(col(ours, 'loadedMs'), 0)} (${against('loadedMs')}x the floor)`);
console.log(`  program, "core: ready":            ${spread(col(ours, 'readyMs'), 0)} (${against('readyMs')}x the floor)`);
console.log(`  target: at most 1.05x the floor, by medians`);
console.log(`idle memory of the whole process tree ${idleMs / 1000} s after ready (MiB):`);
console.log(`  bare, unique pages (Private_Clean+Private_Dirty): ${spread(col(floor, 'unique'))}`);
console.log(`  program, unique pages:                            ${spread(col(ours, 'unique'))}`);
console.log(`  bare, PSS:                                        ${spread(col(floor, 'pss'))}`);
console.log(`  program, PSS:                                     ${spread(col(ours, 'pss'))} (target at most 185 with no other WebKit program running)`);

// The body of scripts/bench-input, inside its private desktop: the event tap's
// cost per event, in the input probe (its classifier and channel alone, and
// its tap over an XTest burst) and in the real program (its tap thread's CPU
// over XTest keys from another client, in bursts and spaced 2 ms apart as in
// typing, beside a bare raw-key loop over the same events as the floor), and
// the idle wake-ups of the program's whole process tree.
//   node scripts/bench-input.mjs [burst events] [runs]

import { execFile, spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { buildDir, launch, logPath, readLogLines, stopProcess, waitFor } from '../tests/e2e/lib.mjs';
import { secondWarmUpAfterMs } from '../pages/assets/core/start.js';
import { loadAverage, processTree, spread, startTray } from './bench-common.mjs';

const burstEvents = Number(process.argv[2] ?? 20000);
const runs = Math.max(1, Number(process.argv[3] ?? 5));
// Typed keys: each press and each release 2 ms after the event before, as in
// typing, where a release comes well after its press (and, beside it, each
// press with its release, the keys 2 ms apart).
const typedEvents = 2000;
const typingSpacingUs = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadBefore = loadAverage();

/** The input probe, answering one JSON line per command. */
async function probe() {
  const child = spawn(join(buildDir, 'input_probe'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (!('event' in value)) waiting.shift()?.(value);
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  await next();
  return {
    send(line) {
      const answer = next();
      child.stdin.write(`${line}\n`);
      return answer;
    },
    stop: () => child.kill(),
  };
}

/** Voluntary and involuntary context switches of each thread of the tree of `pid`, by "pid/tid". */
function switches(pid) {
  const out = new Map();
  for (const p of processTree(pid)) {
    let proc;
    let tids;
    try {
      proc = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      tids = readdirSync(`/proc/${p}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const tid of tids) {
      try {
        const status = readFileSync(`/proc/${p}/task/${tid}/status`, 'utf8');
        const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
        const name = status.match(/^Name:\s+(.*)$/m)[1];
        out.set(`${p}/${tid}`, { pid: p, tid: Number(tid), proc, name, count: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches') });
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return out;
}

/** CPU time in ns that the thread named `name` (as the kernel shortens it) of process `pid` has spent. */
function threadCpuNs(pid, name) {
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() !== name) continue;
    return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
  }
  throw new Error(`no thread ${name} in ${pid}`);
}

const keyBurst = (events, spacingUs, perKey = false) =>
  promisify(execFile)(join(buildDir, 'bench_key_burst'), [String(events / 2), String(spacingUs), ...(perKey ? ['--per-key'] : [])]);

/** The bare raw-key loop (the floor under the tap), listening for `events` key events. */
async function rawFloor(events) {
  const child = spawn(join(buildDir, 'bench_raw_key_floor'), [String(events)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  await lines.next();
  return {
    // µs per event, once it has seen them all.
    async cost() {
      const { value } = await lines.next();
      const done = JSON.parse(value);
      return done.cpuNs / done.events / 1000;
    },
  };
}

/**
 * The tap thread's CPU per event in µs while another client posts `events` key
 * events `spacingUs` apart (each press with its release, if `perKey`), and the
 * bare loop's over the same events.
 */
async function tapCost(pid, events, spacingUs, perKey = false) {
  const floor = await rawFloor(events);
  const before = threadCpuNs(pid, 'ortavo-input-ta');
  await keyBurst(events, spacingUs, perKey);
  // The tap drains what it has read by then.
  await sleep(300);
  return { tap: (threadCpuNs(pid, 'ortavo-input-ta') - before) / events / 1000, floor: await floor.cost() };
}

const p = await probe();
await p.send('config {"floatingButton":true,"buttonDelayMs":0,"doubleCopy":true,"excluded":[]}');
await sleep(500);
const sinkUs = [];
const burstUs = [];
await p.send('burst 200');
for (let i = 0; i < runs; i++) {
  const sink = (await p.send('sink 1000000')).sink;
  sinkUs.push(sink.ns / sink.events / 1000);
  const burst = (await p.send(`burst ${burstEvents}`)).burst;
  burstUs.push(burst.tapCpuNs / burst.events / 1000);
}
p.stop();

// The program as a user runs it, once its start is over: the core page ready
// and the time of its second warm-up check (20 s later, made only while the
// hosted service is the provider) gone by.
const tray = await startTray();
rmSync(logPath(), { force: true });
const app = launch(join(buildDir, 'ortavo'));
let wakeRows;
const appBurstUs = [];
const appTypedUs = [];
const appKeysUs = [];
const floorBurstUs = [];
const floorTypedUs = [];
const floorKeysUs = [];
let idleTapNs;
try {
  await waitFor(() => readLogLines().includes('core core: ready'), 60_000, 'the core page to be ready');
  await sleep(secondWarmUpAfterMs + 2000);
  const windowS = 5;
  // Wake-ups per second of each thread over each window.
  const perThread = new Map();
  for (let i = 0; i < runs; i++) {
    const before = switches(app.pid);
    await sleep(windowS * 1000);
    for (const [key, now] of switches(app.pid)) {
      const was = before.get(key);
      if (!was) continue;
      if (!perThread.has(key)) perThread.set(key, { ...now, perS: [] });
      perThread.get(key).perS.push((now.count - was.count) / windowS);
    }
  }
  wakeRows = [...perThread.values()].filter((r) => r.perS.length === runs);

  const idleFrom = threadCpuNs(app.pid, 'ortavo-input-ta');
  await sleep(1000);
  idleTapNs = threadCpuNs(app.pid, 'ortavo-input-ta') - idleFrom;
  await keyBurst(200, 0);
  const into = (taps, floors) => ({ tap, floor }) => (taps.push(tap), floors.push(floor));
  for (let i = 0; i < runs; i++) {
    into(appBurstUs, floorBurstUs)(await tapCost(app.pid, burstEvents, 0));
    into(appTypedUs, floorTypedUs)(await tapCost(app.pid, typedEvents, typingSpacingUs));
    into(appKeysUs, floorKeysUs)(await tapCost(app.pid, typedEvents, typingSpacingUs, true));
  }
} finally {
  await stopProcess(app);
}

console.log(`event tap, ${runs} runs (µs per event); load ${loadBefore} before, ${loadAverage()} after:`);
console.log(`  input probe, classifier and channel alone, 1,000,000 synthetic events: ${spread(sinkUs, 3)}`);
console.log(`  input probe, tap thread CPU over an XTest burst of ${burstEvents} raw key events: ${spread(burstUs, 2)}`);
console.log(`  program, tap thread CPU over a burst of ${burstEvents} key events from another client: ${spread(appBurstUs, 2)}`);
console.log(`    bare raw-key loop on an X connection of its own, the same events (the floor): ${spread(floorBurstUs, 2)}`);
console.log(`  program, tap thread CPU over ${typedEvents} key events, each ${typingSpacingUs / 1000} ms after the last (typing): ${spread(appTypedUs, 2)} (target at most 20)`);
console.log(`    the floor, the same events: ${spread(floorTypedUs, 2)}`);
console.log(`  program, tap thread CPU over ${typedEvents / 2} keys ${typingSpacingUs / 1000} ms apart, each press with its release: ${spread(appKeysUs, 2)}`);
console.log(`    the floor, the same events: ${spread(floorKeysUs, 2)}`);
console.log(`  program, tap thread CPU over 1 s idle: ${(idleTapNs / 1000).toFixed(0)} µs`);

const sum = (rows) => Array.from({ length: runs }, (_, i) => rows.reduce((s, r) => s + r.perS[i], 0));
const total = (r) => r.perS.reduce((x, y) => x + y, 0);
console.log(`idle wake-ups per second (context switches) of the whole process tree, ${runs} windows of 5 s:`);
for (const r of [...wakeRows].sort((a, b) => total(b) - total(a)))
  if (total(r) > 0) console.log(`  ${r.proc.padEnd(16)} ${r.name.padEnd(16)} ${spread(r.perS)}`);
const ui = wakeRows.filter((r) => r.pid === app.pid);
const ours = ui.filter((r) => r.name.startsWith('ortavo-'));
console.log(`  our own threads (${ours.map((r) => r.name).join(', ')}): ${spread(sum(ours))} (target 0)`);
console.log(`  the main thread (the GTK loop, shared with WebKit): ${spread(sum(ui.filter((r) => r.tid === app.pid)))}`);
for (const pid of [...new Set(wakeRows.map((r) => r.pid))]) {
  const rows = wakeRows.filter((r) => r.pid === pid);
  console.log(`  process ${rows[0].proc} (${pid}), all threads: ${spread(sum(rows))}`);
}
console.log(`  whole tree: ${spread(sum(wakeRows))}`);
await tray.stop();

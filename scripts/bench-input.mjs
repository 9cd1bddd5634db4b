// The body of scripts/bench-input, inside its private desktop.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { buildDir, launch, logPath, readLogLines, stopProcess, waitFor } from '../tests/e2e/lib.mjs';
import { spread } from './bench-common.mjs';

const burstEvents = Number(process.argv[2] ?? 20000);
const runs = Math.max(1, Number(process.argv[3] ?? 5));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

/** Voluntary and involuntary context switches of each thread, by thread id. */
function switches(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
      const name = status.match(/^Name:\s+(.*)$/m)[1];
      out.set(tid, { name, count: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches') });
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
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
console.log(`event tap, ${runs} runs (µs per event):`);
console.log(`  classifier and channel alone, 1,000,000 synthetic events: ${spread(sinkUs, 3)}`);
console.log(`  tap thread CPU over an XTest burst of ${burstEvents} raw key events: ${spread(burstUs, 2)} (target at most 20)`);

// The program as a user runs it, once its start is over: the core page ready
// and its second warm-up check (20 s later) done.
rmSync(logPath(), { force: true });
const app = launch(join(buildDir, 'ortavo'));
await waitFor(() => readLogLines().some((l) => /^core warm-up: second check (done|failed)$/.test(l)), 60_000, 'the second warm-up check');
await sleep(2000);
const windowS = 5;
// Wake-ups per second of each thread over each window, by thread id.
const perThread = new Map();
for (let i = 0; i < runs; i++) {
  const before = switches(app.pid);
  await sleep(windowS * 1000);
  for (const [tid, { name, count }] of switches(app.pid)) {
    const was = before.get(tid);
    if (!was) continue;
    if (!perThread.has(tid)) perThread.set(tid, { tid, name, perS: [] });
    perThread.get(tid).perS.push((count - was.count) / windowS);
  }
}
await stopProcess(app);
const rows = [...perThread.values()].filter((r) => r.perS.length === runs);
const sum = (pick) => Array.from({ length: runs }, (_, i) => pick.reduce((s, r) => s + r.perS[i], 0));
const main = rows.filter((r) => r.tid === String(app.pid));
const ours = rows.filter((r) => r.name.startsWith('ortavo-'));
console.log(`idle wake-ups per second (context switches), ${runs} windows of ${windowS} s:`);
for (const r of rows.sort((a, b) => b.perS.reduce((x, y) => x + y) - a.perS.reduce((x, y) => x + y)))
  if (r.perS.some((v) => v > 0)) console.log(`  ${r.name.padEnd(16)} ${spread(r.perS)}`);
console.log(`  our own threads (${ours.map((r) => r.name).join(', ')}): ${spread(sum(ours))} (target 0)`);
console.log(`  the main thread (the GTK loop, shared with WebKit): ${spread(sum(main))}`);
console.log(`  whole process: ${spread(sum(rows))}`);

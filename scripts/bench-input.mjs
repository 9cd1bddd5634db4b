// The body of scripts/bench-input, inside its private desktop.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Ortavo, buildDir } from '../tests/e2e/lib.mjs';

const burstEvents = Number(process.argv[2] ?? 20000);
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
const sink = (await p.send('sink 1000000')).sink;
console.log(`tap sink (classifier and channel): ${(sink.ns / sink.events / 1000).toFixed(3)} µs per event over ${sink.events} synthetic events`);
await p.send(`burst 200`);
const burst = (await p.send(`burst ${burstEvents}`)).burst;
console.log(`tap thread CPU over an XTest burst: ${(burst.tapCpuNs / burst.events / 1000).toFixed(2)} µs per event over ${burst.events} raw key events (target at most 20 µs)`);
p.stop();

const app = await Ortavo.start();
await app.waitForLog(/^native input: the event tap is listening$/);
await sleep(3000);
const windowS = 10;
const before = switches(app.pid);
await sleep(windowS * 1000);
const after = switches(app.pid);
const rows = [];
for (const [tid, { name, count }] of after) {
  const was = before.get(tid);
  if (was) rows.push({ name, tid, perS: (count - was.count) / windowS });
}
rows.sort((a, b) => b.perS - a.perS);
console.log(`idle wake-ups per second over ${windowS} s (context switches), per thread:`);
for (const r of rows) if (r.perS > 0) console.log(`  ${r.name.padEnd(16)} ${r.perS.toFixed(1)}`);
const ours = rows.filter((r) => r.name.startsWith('ortavo-input'));
console.log(`  the tap and the worker (${ours.map((r) => r.name).join(', ')}): ${ours.reduce((s, r) => s + r.perS, 0).toFixed(1)}`);
console.log(`  whole process: ${rows.reduce((s, r) => s + r.perS, 0).toFixed(1)}`);
await app.stop();

// What the benchmarks and the robustness runs share: how a spread of runs is
// printed, the log's lines with their time stamps, a process tree's figures
// from /proc, the machine's load, and the bare floor.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { buildDir, logPath, startLineProbe, stopProcess } from '../tests/e2e/lib.mjs';

/**
 * A tray for the whole run, as a user's desktop has one: on the test desktop,
 * which has none, the program would open its settings window by itself.
 */
export const startTray = () => startLineProbe(join(buildDir, 'tray_watcher'));

/** "min A  median B  max C" of `values`, each with `digits` decimals. */
export function spread(values, digits = 1) {
  const s = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(digits);
  return `min ${f(s[0])}  median ${f(median(s))}  max ${f(s[s.length - 1])}`;
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

/** The log's lines from byte `from` on, each with its time stamp (UTC) in epoch ms. */
export function stampedLines(from = 0) {
  if (!existsSync(logPath())) return [];
  return readFileSync(logPath())
    .subarray(from)
    .toString('utf8')
    .split('\n')
    .map((line) => line.match(/^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3}) (.*)$/))
    .filter(Boolean)
    .map((m) => ({ at: Date.parse(`${m[1]}T${m[2]}Z`), text: m[3] }));
}

/** The process `pid` and all its descendants, from /proc, parents before their children. */
export function processTree(pid) {
  const parents = new Map();
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const ppid = Number(readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
      parents.set(Number(p), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parents) if (pp === out[i]) out.push(p);
  return out;
}

/** A process's /proc/<pid>/smaps_rollup as numbers in KiB by name (Rss, Pss, Private_Dirty...); null once it has ended. */
export function smapsRollup(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Object.fromEntries([...text.matchAll(/^(\w+):\s+(\d+) kB$/gm)].map((m) => [m[1], Number(m[2])]));
  } catch {
    return null;
  }
}

/** The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them. */
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** PSS and unique pages (Private_Clean + Private_Dirty) of the process tree of `pid`, in MiB. */
export function treeMemory(pid) {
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

/**
 * Starts the bare floor (build/bare_webviews) and answers it once its pages
 * have loaded, with `readyAt`, the epoch ms it printed then.
 */
export async function startFloor() {
  const child = spawn(join(buildDir, 'bare_webviews'), [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const proc = { child, pid: child.pid, exited, alive: () => child.exitCode === null && child.signalCode === null };
  try {
    const line = await new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).on('line', (l) => l.startsWith('ready ') && resolve(l));
      exited.then(() => reject(new Error('the bare program ended before its pages loaded')));
    });
    return { proc, readyAt: Number(line.split(' ')[1]) };
  } catch (e) {
    await stopProcess(proc);
    throw e;
  }
}

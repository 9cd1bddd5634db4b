// What the benchmarks and the robustness runs share: how a spread of runs is
// printed, the log's lines with their time stamps, and a process tree's
// figures from /proc.

import { existsSync, readFileSync, readdirSync } from 'node:fs';

import { logPath } from '../tests/e2e/lib.mjs';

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

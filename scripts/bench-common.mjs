// What the benchmarks share: how a spread of runs is printed, and the log's
// lines with their time stamps.

import { existsSync, readFileSync } from 'node:fs';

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

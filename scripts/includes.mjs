// Which folder of src/ includes which, from the `#include "..."` lines (paths
// are relative to src/). With --check, also the includes that break the layers
// below, one per line, and exit status 1 when there are any.
//   node scripts/includes.mjs [--check]

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

// The layers, lowest first. A folder (with its subfolders) may include its
// own folder and any folder of a lower layer, never one of its own layer or
// above: platform/ and shell/ both sit over desktop/ and know nothing of each
// other, and no module reaches up to start-up in run/.
const layers = [
  ['common'],
  ['diag'],
  ['desktop'],
  ['config', 'http', 'secrets'],
  ['platform', 'shell'],
  ['panels', 'menu'],
  ['button', 'tray', 'awake'],
  ['commands'],
  ['testing'],
  ['run'],
];

// Inside desktop/ the backends (x11/, dbus/, gdk/, fake/) stand side by side:
// each is included only by desktop/ itself, where they are chosen, and by
// nothing above it. glib/ is the one shared folder: the GLib handles, threads,
// clock and GIO pieces that any backend, and any folder above desktop/, may
// include; it includes only desktop/'s interfaces and what is below them.
const desktopShared = ['desktop/glib'];

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
const check = process.argv.includes('--check');

/** @param {string} dir @returns {string[]} */
function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.(cpp|hpp)$/.test(e.name) ? [join(dir, e.name)] : []);
}

const top = (folder) => folder.split('/')[0];
const layerOf = (folder) => layers.findIndex((l) => l.includes(top(folder)));
const backendOf = (folder) => (top(folder) === 'desktop' ? folder.split('/')[1] : undefined);

/** Why `from` may not include `to`, or null when it may. */
function broken(from, to) {
  if (layerOf(from) < 0) return `${top(from)}/ is in no layer of scripts/includes.mjs`;
  if (layerOf(to) < 0) return `${top(to)}/ is in no layer of scripts/includes.mjs`;
  if (top(from) !== top(to)) {
    if (layerOf(to) >= layerOf(from)) return `${from}/ may not include ${to}/, a layer as high or higher`;
    if (backendOf(to) && !desktopShared.includes(to)) return `only desktop/ reaches its backends, not ${from}/`;
    return null;
  }
  const [a, b] = [backendOf(from), backendOf(to)];
  if (b && a && a !== b && !desktopShared.includes(to)) return `desktop/${a}/ may not include another backend`;
  return null;
}

const edges = new Map();
const faults = [];
for (const file of sources(src).sort()) {
  const from = dirname(relative(src, file));
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (!m) return;
    const to = dirname(m[1]);
    if (to === from) return;
    const key = `${from} -> ${to}`;
    edges.set(key, (edges.get(key) ?? 0) + 1);
    const why = broken(from, to);
    if (why) faults.push(`src/${relative(src, file)}:${i + 1}: includes "${m[1]}": ${why}`);
  });
}

const width = Math.max(...[...edges.keys()].map((k) => k.length));
for (const [edge, count] of [...edges].sort(([a], [b]) => a.localeCompare(b)))
  console.log(`${edge.padEnd(width)}  ${count}`);

if (check) {
  if (faults.length) {
    console.log(`\n${faults.length} includes break the layers:`);
    for (const f of faults) console.log(f);
    process.exit(1);
  }
  console.log('\nEvery include keeps to the layers.');
}

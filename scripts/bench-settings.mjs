// The settings window's first show as the user feels it, for
// scripts/bench-settings, inside its private desktop: on a fresh start, idle
// a while after "core: ready", from show_settings to the page painted with its
// cards (the first animation frame after the one in which they are in the
// document and the page is in view), beside warm re-shows of the same window.
// With --against FILE, that program is started in turns with this build's.
//   node scripts/bench-settings.mjs [runs] [--against FILE]

import { basename } from 'node:path';

import { Ortavo, closeWindow, e2eProgram, evalIn, invokeIn, isMapped, waitFor, xid } from '../tests/e2e/lib.mjs';
import { loadAverage, spread, stampedLines } from './bench-common.mjs';

const args = process.argv.slice(2);
const against = args.includes('--against') ? args[args.indexOf('--against') + 1] : null;
const runs = Math.max(1, Number(args.find((a, i) => /^\d+$/.test(a) && args[i - 1] !== '--against') ?? 5));
const reshows = 3;
// A user opens the window some time after the start, not within its first moments.
const idleMs = 3_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves, in the settings page, to the wall-clock time of the first frame
// after the one in which the cards are in the document and the page is in view.
const paintedBody = `
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const cards = () => !!document.getElementById('desktop-card') && !!document.getElementById('provider');
  while (!(document.visibilityState === 'visible' && cards())) await frame();
  await frame();
  return Date.now();`;

async function hideSettings(window) {
  await closeWindow(window);
  await waitFor(async () => !(await isMapped(window)), 10_000, 'the settings window to hide');
  await waitFor(() => evalIn('settings', `return document.visibilityState === 'hidden'`), 5_000, 'the page out of view');
}

/** One start of `program`: its first show and its warm re-shows, in ms, with the load at the first show. */
async function oneStart(program) {
  const app = await Ortavo.start({ program, coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
  try {
    const window = await xid('settings');
    const readyAt = stampedLines().findLast((l) => /^core core: ready$/.test(l.text))?.at ?? Date.now();
    await sleep(Math.max(0, readyAt + idleMs - Date.now()));
    const load = loadAverage();
    const from = Date.now();
    await invokeIn('core', 'show_settings');
    const painted = await evalIn('settings', paintedBody, { timeoutMs: 20_000 });
    const started = stampedLines().find((l) => l.at >= from - 5 && /^settings page started$/.test(l.text))?.at;
    const first = { ms: painted - from, startedMs: started ? started - from : NaN, load };

    const warm = [];
    for (let i = 0; i < reshows; i++) {
      await hideSettings(window);
      await sleep(500);
      // Armed while hidden, so that the frames counted are the re-show's.
      await evalIn('settings', `window.__benchPainted = (async () => { ${paintedBody} })(); return true;`);
      const at = Date.now();
      await invokeIn('core', 'show_settings');
      warm.push((await evalIn('settings', 'return await window.__benchPainted', { timeoutMs: 20_000 })) - at);
    }
    return { first, warm };
  } finally {
    await app.stop();
  }
}

const programs = [{ name: 'this build', file: e2eProgram }];
if (against) programs.push({ name: `against ${basename(against)} (${against})`, file: against });
const results = new Map(programs.map((p) => [p, []]));
const loadBefore = loadAverage();
console.log(`settings window, show_settings to the page painted with its cards (ms), ${idleMs / 1000} s after "core: ready":`);
for (let i = 0; i < runs; i++) {
  // Alternate which goes first, so neither always follows the other.
  for (const p of i % 2 ? [...programs].reverse() : programs) {
    const r = await oneStart(p.file);
    results.get(p).push(r);
    const warm = r.warm.map((ms) => ms.toFixed(0)).join(', ');
    console.log(`  ${p.name}, run ${i + 1}: first show ${r.first.ms.toFixed(0)} (page started at ${r.first.startedMs.toFixed(0)}), warm re-shows ${warm}; load ${r.first.load}`);
  }
}
console.log(`over ${runs} starts each; load ${loadBefore} before, ${loadAverage()} after:`);
for (const p of programs) {
  const rows = results.get(p);
  console.log(`  ${p.name}:`);
  console.log(`    first show:     ${spread(rows.map((r) => r.first.ms), 0)} (target under 400)`);
  console.log(`    warm re-shows:  ${spread(rows.flatMap((r) => r.warm), 0)}`);
}

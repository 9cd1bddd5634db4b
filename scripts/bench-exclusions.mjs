// What a long list of quiet apps costs, inside the private desktop of
// scripts/bench-exclusions: with the settings page loaded and an editor in
// front, the user's list is set to `count` entries (exact ids, then prefixes)
// and cleared again. Reported: the first front_app_excluded after each change
// and the memory of the web processes 5 s after it.
//   node scripts/bench-exclusions.mjs [count]

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  Ortavo,
  evalIn,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  withPageModule,
} from '../tests/e2e/lib.mjs';

const count = Math.max(1, Number(process.argv[2] ?? 10_000));
const settleMs = 5_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The web processes of the program, which starts them itself. */
async function webProcesses(pid) {
  const listed = await tool('ps', ['-o', 'pid=,comm=', '--ppid', String(pid)]);
  return listed
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([, command]) => command === 'WebKitWebProces')
    .map(([child]) => Number(child));
}

/** "RSS a MiB, PSS b MiB" of each web process. */
async function webMemory(pid) {
  const kib = (text, name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
  return (await webProcesses(pid))
    .map((p) => {
      const rss = kib(readFileSync(`/proc/${p}/status`, 'utf8'), 'VmRSS') / 1024;
      const pss = kib(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'), 'Pss') / 1024;
      return `RSS ${rss.toFixed(0)} MiB, PSS ${pss.toFixed(0)} MiB`;
    })
    .join('; ');
}

/** How long the core page waits for front_app_excluded, in ms, and its answer. */
async function timedExclusion() {
  const started = performance.now();
  const answer = await evalIn('core', `return await __ORTAVO__.invoke('front_app_excluded', {})`, { timeoutMs: 60_000 });
  return { ms: performance.now() - started, answer: JSON.stringify(answer) };
}

/** Stores `length` own entries "org.example.app<i><suffix>", made inside the page: too long for a command's argument. */
const storeList = (length, suffix) =>
  withPageModule(
    'lib/desktop_settings.js',
    ['updateDesktopSettings'],
    `const excluded = Array.from({ length: ${length} }, (_, i) => 'org.example.app' + i + ${JSON.stringify(suffix)});
     await module.updateDesktopSettings({ excluded });
     return true;`,
    { timeoutMs: 60_000 },
  );

async function step(app, what, length, suffix = '') {
  await storeList(length, suffix);
  const first = await timedExclusion();
  await sleep(settleMs);
  const warm = await timedExclusion();
  const rows = await evalIn('settings', `return document.querySelectorAll('#desktop-card li.app-row').length`);
  console.log(
    `${what.padEnd(22)} first check ${first.ms.toFixed(0).padStart(5)} ms (${first.answer}), ` +
      `later ${warm.ms.toFixed(0)} ms; ${rows} rows drawn; web: ${await webMemory(app.pid)}`,
  );
}

const file = join(process.env.HOME, 'bench-exclusions.txt');
writeFileSync(file, 'the front application\n');
const editor = await startWithWindow('mousepad', ['--disable-server', file]);
let app;
try {
  await tool('xdotool', ['windowactivate', '--sync', String(editor.window)]);
  app = await Ortavo.start({ coreStart: true });
  await app.loadSettingsPage();
  await waitFor(() => evalIn('settings', `return !!document.getElementById('desktop-card')`), 15_000, 'the Desktop card');
  await tool('xdotool', ['windowactivate', '--sync', String(editor.window)]);
  await sleep(settleMs);
  console.log(`${count} entries, the settings page loaded, mousepad in front`);
  console.log(`${'at start'.padEnd(22)} web: ${await webMemory(app.pid)}`);
  await step(app, `${count} exact ids`, count);
  await step(app, 'cleared', 0);
  await step(app, `${count} prefixes`, count, '.*');
  await step(app, 'cleared', 0);
} finally {
  await app?.stop();
  await stopProcess(editor.proc);
}

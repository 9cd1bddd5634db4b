// The robustness runs of scripts/robust; run inside
// tests/e2e/desktop-session --a11y --keyring. Each part prints its counts and
// fails the run (exit 1) on any fault it finds.
//
// paste: scripted pastes into mousepad while xclip takes the clipboard at
//   random moments around each one. Correct means: the text pasted is our
//   answer; the clipboard at rest afterwards is the user's last copy of that
//   paste (or, with none, what it held before), never our answer and never an
//   older copy put back over a newer one. A copy that lands between our key
//   press and the editor's read of the clipboard is pasted in place of our
//   answer: no clipboard owner can win that race, so it is counted apart. The
//   seed fixes when the copies are made; the machine's timing does the rest.
// store: the program killed with SIGKILL during a burst of store writes from
//   the core page; after each kill the store file must parse and hold a whole
//   value, never an older one than the last kill left.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  Ortavo,
  busName,
  closeEditor,
  evalIn,
  invokeIn,
  startWithWindow,
  tool,
  waitFor,
} from '../tests/e2e/lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? Number(args.splice(at, 2)[1]) : fallback;
};
const seed = option('seed', Date.now() % 2 ** 31);
const pastes = option('pastes', 1_000);
const kills = option('kills', 20);
const parts = args.length ? args : ['paste', 'store'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...a) => tool('xdotool', a.map(String));
const readClipboard = () => tool('xclip', ['-o', '-selection', 'clipboard']).catch(() => null);
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-robust-'));
const faults = [];

/** A small seeded generator (mulberry32): the same seed gives the same run. */
function generator(start) {
  let a = start >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}
const random = generator(seed);
const between = (low, high) => low + Math.floor(random() * (high - low + 1));

/** Times `work`, in milliseconds. */
async function timed(work) {
  const start = performance.now();
  const answer = await work();
  return { ms: performance.now() - start, answer };
}

// ---- the user's copies ------------------------------------------------------

const copiers = new Set();

/** xclip takes the clipboard with `text`; answers when it owns it (performance.now()). */
function userCopies(text) {
  const child = spawn('xclip', ['-verbose', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'pipe'] });
  copiers.add(child);
  child.on('exit', () => copiers.delete(child));
  child.stdin.end(text);
  return new Promise((resolve) => {
    const lines = createInterface({ input: child.stderr });
    lines.on('line', (line) => {
      if (/Waiting for selection requests/.test(line)) resolve(performance.now());
    });
    child.on('exit', () => resolve(null));
    setTimeout(() => resolve(null), 5_000).unref();
  });
}

function stopCopiers() {
  for (const child of copiers) child.kill('SIGTERM');
}

// ---- paste ------------------------------------------------------------------

async function pasteRace() {
  const counts = {
    pastes: 0, copiedInstead: 0, userCopies: 0, roundsWithCopies: 0, copySurvived: 0, copyLost: 0,
    priorSurvived: 0, priorLost: 0, answerLeftOnClipboard: 0, pastedOurAnswer: 0, pastedUsersCopy: 0, pastedOther: 0,
  };
  const file = join(scratch, 'race.txt');
  writeFileSync(file, 'w0 bravo charlie\n');
  const app = await Ortavo.start();
  const mousepad = await startWithWindow('mousepad', [file]);
  try {
    await xdotool('windowactivate', '--sync', mousepad.window);
    let word = 'w0';
    let resting = `user-before-${seed}`;
    await userCopies(resting);
    for (let i = 1; i <= pastes; i++) {
      await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
      const read = await waitFor(async () => {
        const r = await invokeIn('core', 'read_selection');
        return r.ok && r.ok.text !== '' ? r.ok : null;
      }, 10_000, `paste ${i}: the first word`);
      if (i > 1) {
        // What the last paste put in place of the word.
        if (read.text === word) counts.pastedOurAnswer++;
        else if (/^u\d+c\d$/.test(read.text)) {
          counts.pastedUsersCopy++;
          console.log(`paste ${i - 1}: mousepad pasted the user's copy ${read.text}`);
        } else {
          counts.pastedOther++;
          faults.push(`paste ${i - 1}: mousepad holds ${JSON.stringify(read.text)} where ${word} was pasted`);
        }
      }
      word = `a${i}z`;
      // Copies at random moments from 100 ms before the paste is sent to 400 ms after, at least 40 ms apart.
      const copies = [];
      const wanted = random() < 0.25 ? 0 : random() < 0.66 ? 1 : 2;
      for (let k = 0; k < wanted; k++) copies.push(between(0, 500));
      copies.sort((a, b) => a - b);
      for (let k = 1; k < copies.length; k++) copies[k] = Math.max(copies[k], copies[k - 1] + 40);

      const start = performance.now();
      const owned = copies.map((at, k) => sleep(at).then(() => userCopies(`u${i}c${k}`)));
      await sleep(100);
      const outcome = await invokeIn('core', 'replace_selection', { text: word, sourceId: read.sourceId });
      const answered = performance.now();
      await Promise.all(owned);
      // The restore runs 300 ms after the key press; then the clipboard is at rest.
      await sleep(Math.max(0, answered + 450 - performance.now()));
      const final = await readClipboard();

      counts.userCopies += copies.length;
      if (outcome.ok === 'pasted') counts.pastes++;
      else {
        counts.copiedInstead++;
        console.log(`paste ${i}: answered ${JSON.stringify(outcome)}`);
      }
      const expected = copies.length ? `u${i}c${copies.length - 1}` : resting;
      if (copies.length) counts.roundsWithCopies++;
      const tag = copies.length ? (final === expected ? 'copySurvived' : 'copyLost') : final === expected ? 'priorSurvived' : 'priorLost';
      if (outcome.ok === 'pasted') {
        counts[tag]++;
        if (final === word) counts.answerLeftOnClipboard++;
        if (final !== expected)
          faults.push(`paste ${i}: the clipboard holds ${JSON.stringify(final)}, not ${expected} ` +
            `(copies at ${copies.map((c) => c - 100).join(', ')} ms from the paste, which took ${Math.round(answered - start - 100)} ms)`);
      }
      resting = final ?? resting;
      if (i % 100 === 0) console.log(`paste: ${i} done, ${faults.length} faults so far`);
    }
    const lines = app.readLog();
    const count = (text) => lines.filter((l) => l === `native ${text}`).length;
    console.log(`paste: seed ${seed}`, JSON.stringify(counts));
    console.log('paste: log lines', JSON.stringify({
      readAgain: count('the clipboard changed while it was being kept, reading it again'),
      writtenAgain: count('paste: the clipboard changed during the settle, writing the text again'),
      leftAlone: count('the pasteboard changed meanwhile, leaving it alone'),
      unreadable: lines.filter((l) => l.startsWith('native could not read the clipboard')).length,
    }));
    if (counts.pastedUsersCopy)
      console.log(`paste: ${counts.pastedUsersCopy} pastes read a copy made after the key press in place of the answer`);
  } finally {
    stopCopiers();
    await closeEditor(mousepad);
    await app.stop();
  }
}

// ---- store ------------------------------------------------------------------

const storeFile = () => join(process.env.XDG_CONFIG_HOME, busName, 'local.json');
const fillBytes = 256 * 1024;
const valueOf = (generation) => ({ generation, fill: String.fromCharCode(97 + (generation % 26)).repeat(fillBytes) });

async function descendants(pid) {
  const out = await tool('ps', ['-o', 'pid=', '--ppid', String(pid)]).catch(() => '');
  const direct = out.split(/\s+/).filter(Boolean).map(Number);
  return [...direct, ...(await Promise.all(direct.map(descendants))).flat()];
}

async function storeKills() {
  let last = 0;
  let writes = 0;
  const torn = [];
  for (let round = 1; round <= kills; round++) {
    const app = await Ortavo.start();
    // Each set is saved at once (no auto-save delay), so every kill lands among writes.
    await evalIn('core', `
      const { rid, data } = await __ORTAVO__.invoke('shell|store.load', { path: 'local.json', autoSave: 0 });
      const held = JSON.parse(data).robustBurst;
      window.__burst = { written: 0 };
      (async () => {
        for (let g = (held?.generation ?? 0) + 1; ; g++) {
          const value = JSON.stringify({ generation: g, fill: String.fromCharCode(97 + (g % 26)).repeat(${fillBytes}) });
          await __ORTAVO__.invoke('shell|store.set', { rid, key: 'robustBurst', value });
          window.__burst.written = g;
        }
      })();
      return true`);
    await sleep(between(50, 1_500));
    const helpers = await descendants(app.pid);
    const asked = await evalIn('core', 'return window.__burst.written').catch(() => null);
    process.kill(app.pid, 'SIGKILL');
    await app.proc.exited;
    for (const pid of helpers) try { process.kill(pid, 'SIGKILL'); } catch {}

    const text = readFileSync(storeFile(), 'utf8');
    let held;
    try {
      held = JSON.parse(text).robustBurst;
    } catch (e) {
      torn.push(`round ${round}: local.json does not parse (${e.message}), ${text.length} bytes`);
      continue;
    }
    const generation = held?.generation ?? 0;
    if (held && JSON.stringify(held) !== JSON.stringify(valueOf(generation))) torn.push(`round ${round}: a torn value`);
    if (generation < last) torn.push(`round ${round}: generation ${generation} after ${last}`);
    writes += generation - last;
    last = generation;
    if (round % 5 === 0) console.log(`store: ${round} kills, generation ${generation} on disk, ${asked} set by the page`);
  }
  const app = await Ortavo.start();
  try {
    const aside = readdirSync(join(process.env.XDG_CONFIG_HOME, busName)).filter((n) => n.includes('.corrupt-'));
    if (aside.length) torn.push(`moved aside as unreadable: ${aside.join(', ')}`);
    const { ok } = await invokeIn('core', 'shell|store.load', { path: 'local.json', autoSave: 0 });
    if (JSON.parse(ok.data).robustBurst?.generation !== last) torn.push('the restarted program read another value');
    await invokeIn('core', 'shell|store.delete', { rid: ok.rid, key: 'robustBurst' });
  } finally {
    await app.stop();
  }
  console.log(`store: ${kills} kills during bursts of ${fillBytes / 1024} KiB writes, ${writes} saves between them, ` +
    `${torn.length} torn or lost files`);
  faults.push(...torn);
}

// ---- main -------------------------------------------------------------------

console.log(`robust: seed ${seed} (scripts/robust --seed ${seed} repeats this run)`);
const runs = { paste: pasteRace, store: storeKills };
try {
  for (const part of parts) {
    if (!runs[part]) throw new Error(`no such part: ${part}`);
    const { ms } = await timed(runs[part]);
    console.log(`${part}: done in ${(ms / 1000).toFixed(0)} s`);
  }
} finally {
  stopCopiers();
  rmSync(scratch, { recursive: true, force: true });
}
for (const fault of faults) console.log(`FAULT ${fault}`);
console.log(`robust: ${faults.length} faults`);
process.exit(faults.length ? 1 : 0);

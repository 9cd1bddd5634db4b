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
// soak (only when named): against a provider stub that answers at once,
//   rewrites by the Fix shortcut in mousepad, then rewrites through Services,
//   then tray status changes. At 0, 25, 50, 75 and 100 % of them it prints the
//   RSS and PSS of the UI process and of each WebKit process, and the UI
//   process's descriptors and threads; it times 100 plain commands at the
//   start and at the end. Fails unless the UI process grows under 5 MiB from
//   25 % to 100 %, each web process stays within 5 MiB from 25 % on, and the
//   commands at the end take at most 1.5 times as long as at the start.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startProviderStub } from '../tests/stub/provider-stub.mjs';
import {
  Ortavo,
  busName,
  callService,
  closeEditor,
  evalIn,
  forgetApiKeys,
  invokeIn,
  logSize,
  readLogLines,
  startWithWindow,
  tool,
  useProviderStub,
  waitFor,
} from '../tests/e2e/lib.mjs';
import { processTree, smapsRollup } from './bench-common.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? Number(args.splice(at, 2)[1]) : fallback;
};
const seed = option('seed', Date.now() % 2 ** 31);
const pastes = option('pastes', 1_000);
const kills = option('kills', 20);
const soakRewrites = option('rewrites', 1_000);
const soakServices = option('services', 1_000);
const soakTray = option('tray', 5_000);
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
    const helpers = processTree(app.pid).slice(1);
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

// ---- soak -------------------------------------------------------------------

const mib = (kib) => kib / 1024;
const soakLimitMiB = 5;
const commandsSlowdown = 1.5;

/** A process's name, cut by /proc at 15 characters (WebKitWebProces); empty once it has ended. */
function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

/** The figures of the UI process `pid` and of each WebKit process it started, by name and PID. */
function soakSample(pid) {
  const figures = (p) => {
    const kib = smapsRollup(p);
    return kib && { pid: p, rss: mib(kib.Rss), pss: mib(kib.Pss) };
  };
  const ui = figures(pid);
  ui.descriptors = readdirSync(`/proc/${pid}/fd`).length;
  ui.threads = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
  const webkit = [];
  for (const p of processTree(pid).slice(1)) {
    const name = processName(p);
    const kind = name.startsWith('WebKitWebProc') ? 'web' : name.startsWith('WebKitNetwork') ? 'network' : null;
    const f = kind && figures(p);
    if (f) webkit.push({ kind, ...f });
  }
  return { ui, webkit };
}

/** The milliseconds that 100 plain commands in a row take from the core page, the best of three rounds. */
async function hundredCommands() {
  const rounds = await evalIn('core', `
    const rounds = [];
    for (let r = 0; r < 3; r++) {
      const start = performance.now();
      for (let i = 0; i < 100; i++) await __ORTAVO__.invoke('ax_trusted');
      rounds.push(performance.now() - start);
    }
    return rounds`);
  return Math.min(...rounds);
}

async function soak() {
  const total = soakRewrites + soakServices + soakTray;
  const marks = [0, 25, 50, 75, 100];
  const samples = [];
  let done = 0;
  const counts = { rewrites: 0, services: 0, tray: 0 };
  const texts = ['their going too the store tomorow', 'They are going to the store tomorrow.'];
  const file = join(scratch, 'soak.txt');
  writeFileSync(file, `${texts[0]}\n`);
  const stub = await startProviderStub();
  let app;
  let mousepad;
  const sample = async () => {
    // Whatever the last operation left pending settles first.
    await sleep(1_000);
    const at = marks[samples.length];
    const s = { at, ...soakSample(app.pid) };
    samples.push(s);
    const f = (p) => `pid ${p.pid}: RSS ${p.rss.toFixed(1)} MiB, PSS ${p.pss.toFixed(1)} MiB`;
    console.log(`soak: ${at} % (${counts.rewrites} rewrites by the shortcut, ${counts.services} through Services, ` +
      `${counts.tray} tray status changes)`);
    console.log(`  ui      ${f(s.ui)}, ${s.ui.descriptors} descriptors, ${s.ui.threads} threads`);
    for (const w of s.webkit) console.log(`  ${w.kind.padEnd(7)} ${f(w)}`);
  };
  /** Counts `n` operations done and takes the samples they reach. */
  const did = async (n = 1) => {
    done += n;
    while (samples.length < marks.length && done >= Math.round((marks[samples.length] * total) / 100)) await sample();
  };
  /** How many operations there are to the next sample, at most `most`. */
  const toNextMark = (most) => {
    const next = samples.length < marks.length ? Math.round((marks[samples.length] * total) / 100) : Infinity;
    return Math.max(1, Math.min(most, next - done));
  };

  try {
    app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(stub);
    mousepad = await startWithWindow('mousepad', [file]);
    await xdotool('windowactivate', '--sync', mousepad.window);
    const commandsAtStart = await hundredCommands();
    await did(0);

    for (let i = 0; i < soakRewrites; i++) {
      const [from, to] = i % 2 ? [texts[1], texts[0]] : texts;
      try {
        await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
        await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === from, 10_000, `rewrite ${i + 1}: "${from}" selected`);
        stub.answer = { text: to, language: 'en' };
        const logFrom = logSize();
        await xdotool('key', 'ctrl+shift+g');
        await waitFor(() => readLogLines(logFrom).some((l) => /^core replaced \d+ characters: pasted$/.test(l)), 15_000, `rewrite ${i + 1}: the paste`);
        // The clipboard is put back 300 ms after the paste.
        await sleep(350);
        counts.rewrites++;
      } catch (e) {
        faults.push(`soak: ${e.message.split('\n')[0]}`);
        await xdotool('windowactivate', '--sync', mousepad.window).catch(() => {});
      }
      await did();
    }
    stub.reset();

    for (let i = 0; i < soakServices; i++) {
      try {
        const reply = await callService('Fix', `service call ${i + 1}: ${texts[0]}`);
        if (!reply.includes(stub.answer.text)) throw new Error(`call ${i + 1} answered ${reply.trim()}`);
        counts.services++;
      } catch (e) {
        faults.push(`soak: Services: ${e.message.split('\n')[0]}`);
      }
      await did();
    }

    while (counts.tray < soakTray) {
      const n = toNextMark(Math.min(100, soakTray - counts.tray));
      await evalIn('core', `
        for (let i = ${counts.tray}; i < ${counts.tray + n}; i++)
          await __ORTAVO__.invoke('set_tray_status', { line: i % 2 ? 'Soak status odd' : 'Soak status even' });
        return true`, { timeoutMs: 60_000 });
      counts.tray += n;
      await did(n);
    }
    await invokeIn('core', 'set_tray_status', { line: '' });
    const commandsAtEnd = await hundredCommands();

    const at = (percent) => samples.find((s) => s.at === percent);
    const row = (pick) => samples.map((s) => pick(s)?.toFixed(1) ?? '-').join(' → ');
    console.log(`soak: UI RSS ${row((s) => s.ui.rss)} MiB, PSS ${row((s) => s.ui.pss)} MiB`);
    console.log(`soak: UI descriptors ${samples.map((s) => s.ui.descriptors).join(' → ')}, threads ${samples.map((s) => s.ui.threads).join(' → ')}`);
    const webkitPids = [...new Set(samples.flatMap((s) => s.webkit.map((w) => `${w.kind} ${w.pid}`)))];
    for (const key of webkitPids) {
      const pick = (s) => s.webkit.find((w) => `${w.kind} ${w.pid}` === key);
      console.log(`soak: ${key} RSS ${row((s) => pick(s)?.rss)} MiB, PSS ${row((s) => pick(s)?.pss)} MiB`);
    }
    console.log(`soak: 100 commands took ${commandsAtStart.toFixed(1)} ms at the start, ${commandsAtEnd.toFixed(1)} ms at the end`);

    const verdicts = [];
    const growth = at(100).ui.rss - at(25).ui.rss;
    verdicts.push([growth < soakLimitMiB, `UI process RSS from 25 % to 100 %: ${growth >= 0 ? '+' : ''}${growth.toFixed(1)} MiB (target under ${soakLimitMiB} MiB)`]);
    const late = samples.filter((s) => s.at >= 25);
    const webPids = [...new Set(late.flatMap((s) => s.webkit.filter((w) => w.kind === 'web').map((w) => w.pid)))];
    for (const pid of webPids) {
      const rss = late.map((s) => s.webkit.find((w) => w.pid === pid)?.rss);
      if (rss.includes(undefined)) {
        verdicts.push([false, `web process ${pid} did not last from 25 % to 100 %`]);
        continue;
      }
      const range = Math.max(...rss) - Math.min(...rss);
      verdicts.push([range <= soakLimitMiB, `web process ${pid} RSS from 25 % to 100 %: within ${range.toFixed(1)} MiB (target within ${soakLimitMiB} MiB)`]);
    }
    const ratio = commandsAtEnd / commandsAtStart;
    verdicts.push([ratio <= commandsSlowdown, `100 commands at the end: ${ratio.toFixed(2)} times the start (target at most ${commandsSlowdown})`]);
    for (const [ok, text] of verdicts) {
      console.log(`soak: ${ok ? 'PASS' : 'FAIL'} ${text}`);
      if (!ok) faults.push(`soak: ${text}`);
    }
  } finally {
    await closeEditor(mousepad);
    if (app?.proc.alive()) await forgetApiKeys().catch(() => {});
    await app?.stop();
    await stub.close();
  }
}

// ---- main -------------------------------------------------------------------

console.log(`robust: seed ${seed} (scripts/robust --seed ${seed} repeats this run)`);
const runs = { paste: pasteRace, store: storeKills, soak };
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

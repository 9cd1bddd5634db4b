// Helpers for the end-to-end tests: start the test build of the program, reach
// its pages through the session-bus test hook, read windows from X and the log.
// Run inside tests/e2e/desktop-session, which gives DISPLAY, a session bus and
// a private HOME.

import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { promisify } from 'node:util';

import { build as esbuild } from 'esbuild';

import { startProviderStub } from '../stub/provider-stub.mjs';

const execFileP = promisify(execFile);

export const repoRoot = fileURLToPath(new URL('../..', import.meta.url));
// ORTAVO_BUILD_DIR lets several builds of one tree run side by side.
export const buildDir = process.env.ORTAVO_BUILD_DIR ?? join(repoRoot, 'build');
export const e2eProgram = join(buildDir, 'ortavo-e2e');
export const busName = 'app.ortavo.Ortavo';
const hookPath = '/app/ortavo/Ortavo/Test';
const hookInterface = 'app.ortavo.Test';
export const refusal = 'that command is not available from this window';

/**
 * A fixed wait. Tests use one only where the point is that nothing happens
 * meanwhile; anything else waits for its condition with `waitFor`.
 */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `check` (sync or async) until it gives a truthy value, which it
 * returns; a throw counts as "not yet". Fails after `timeoutMs`.
 */
export async function waitFor(check, timeoutMs = 10_000, what = 'a condition') {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const why = last ? ` (last error: ${last.message ?? last})` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}${logTail()}`);
    }
    await sleep(50);
  }
}

/** The program's last log lines, for a time-out's message: what it did while the test waited. */
function logTail(lines = 30) {
  try {
    const tail = readFileSync(logPath(), 'utf8').split('\n').filter(Boolean).slice(-lines);
    return tail.length ? `\nthe program's last log lines:\n${tail.join('\n')}` : '';
  } catch {
    return '';
  }
}

/**
 * Where the threads of a program that stopped answering stand: every thread of
 * `pid`, and the main thread of each process it started, one line each, the
 * innermost call first, without the standard library's own frames.
 */
async function stacksOf(pid) {
  const threads = async (p, commands) => {
    let out;
    try {
      out = await tool('gdb', ['-p', String(p), '-batch', '-nx', ...commands.flatMap((c) => ['-ex', c])], { timeoutMs: 30_000 });
    } catch (e) {
      return [`no stacks: ${e.message.split('\n')[0]}`];
    }
    const lines = [];
    for (const l of out.split('\n')) {
      const thread = l.match(/^Thread (\d+) .*?(?:"([^"]*)")?\):$/);
      if (thread) lines.push(`  thread ${thread[1]} ${thread[2] ?? ''}:`);
      const frame = l.match(/^#\d+\s+(?:0x[0-9a-f]+ in )?(\S*)/);
      if (!frame) continue;
      if (lines.length === 0) lines.push('  thread 1:');
      const name = frame[1];
      if (name && !/^(std::|__|0x|operator\(\)|\(\))/.test(name)) lines[lines.length - 1] += ` ${name}`;
    }
    return lines;
  };
  const parts = [`pid ${pid}:`, ...(await threads(pid, ['thread apply all bt 16']))];
  for (const child of await childPids(pid)) parts.push(`pid ${child}:`, ...(await threads(child, ['thread 1', 'bt 16'])));
  return `\nthe program's stacks:\n${parts.join('\n')}`;
}

/** Runs xdotool with these arguments (numbers too); answers its stdout. */
export const xdotool = (...args) => tool('xdotool', args.map(String));

/** Runs a tool and answers its stdout; rejects with its stderr on failure. */
export async function tool(file, args, { timeoutMs = 10_000, env } = {}) {
  try {
    const { stdout } = await execFileP(file, args, {
      timeout: timeoutMs,
      env: env ?? process.env,
      maxBuffer: 16 << 20,
    });
    return stdout;
  } catch (e) {
    const detail = (e.stderr || e.message || '').toString().trim();
    throw new Error(`${file} ${args.join(' ')}: ${detail}`);
  }
}

export function logPath() {
  const state = process.env.XDG_STATE_HOME?.startsWith('/') ? process.env.XDG_STATE_HOME : join(process.env.HOME, '.local/state');
  return join(state, 'ortavo/ortavo.log');
}

/** The log's size in bytes: where a later readLogLines starts to see only newer lines. */
export function logSize() {
  return existsSync(logPath()) ? statSync(logPath()).size : 0;
}

/** The log's lines from byte `from` on, without their time stamps. */
export function readLogLines(from = 0) {
  if (!existsSync(logPath())) return [];
  const text = readFileSync(logPath()).subarray(from).toString('utf8');
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => line.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} /, ''));
}

/**
 * Starts a program and keeps its PID and standard error. `exited` settles with
 * { code, signal } when it ends.
 */
export function launch(file, args = [], { env = {} } = {}) {
  return tracked(
    spawn(file, args, {
      cwd: repoRoot,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    }),
  );
}

/** A started child as `launch` answers it; its standard error must be a pipe. */
function tracked(child) {
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal })),
  );
  return {
    child,
    pid: child.pid,
    exited,
    stderr: () => stderr,
    alive: () => child.exitCode === null && child.signalCode === null,
  };
}

async function childPids(pid) {
  try {
    const out = await tool('ps', ['-o', 'pid=', '--ppid', String(pid)]);
    const direct = out.split(/\s+/).filter(Boolean).map(Number);
    const deeper = await Promise.all(direct.map(childPids));
    return [...direct, ...deeper.flat()];
  } catch {
    return [];
  }
}

const pidAlive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** The launched program's { code, signal } once it ends, or null after `timeoutMs`. */
export async function exitWithin(proc, timeoutMs) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
  try {
    return await Promise.race([proc.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Ends a launched program: SIGTERM, then SIGKILL after `graceMs`; waits for it,
 * and for the helper processes it started (WebKit's), by PID.
 */
export async function stopProcess(proc, graceMs = 5_000) {
  const helpers = proc.alive() ? await childPids(proc.pid) : [];
  if (proc.alive()) proc.child.kill('SIGTERM');
  if (!(await exitWithin(proc, graceMs))) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
  try {
    await waitFor(() => helpers.every((p) => !pidAlive(p)), graceMs, 'helpers to end');
  } catch {
    for (const p of helpers) if (pidAlive(p)) process.kill(p, 'SIGKILL');
  }
  return proc.exited;
}

// The hook's answers come back through dbus-send's literal printing, which
// prints a string reply as it is: no GVariant quoting to undo.
async function callHook(method, args, timeoutMs) {
  return tool(
    'dbus-send',
    [
      '--session',
      '--print-reply=literal',
      `--reply-timeout=${timeoutMs}`,
      `--dest=${busName}`,
      hookPath,
      `${hookInterface}.${method}`,
      ...args.map((a) => `string:${a}`),
    ],
    { timeoutMs: timeoutMs + 2_000 },
  );
}

export class PageError extends Error {}

/**
 * Runs `body` as an async function body in the page of window `label`; answers
 * its JSON-able result. A throw inside the page becomes a PageError. A page
 * that waits for its window's first show is loaded first (the window stays
 * hidden), and `body` runs once it has loaded.
 */
export async function evalIn(label, body, { timeoutMs = 10_000 } = {}) {
  const out = await callHook('Eval', [label, body], timeoutMs);
  const answer = JSON.parse(out.trim());
  if ('error' in answer) throw new PageError(answer.error);
  return answer.value;
}

/**
 * Invokes a command from the page of window `label`; answers { ok: result }
 * or { err: text } as the page saw it.
 */
export function invokeIn(label, cmd, args = {}) {
  return evalIn(
    label,
    `try {
       return { ok: await __ORTAVO__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}) };
     } catch (e) { return { err: typeof e === 'string' ? e : 'not a string: ' + String(e) }; }`,
  );
}

/**
 * Runs `body` in the core page with the named exports of a page module (a path
 * under pages/assets) in scope as `module`: the module is bundled on its own, as
 * another page of the program would load it, over the same store files.
 */
export async function withPageModule(path, names, body, options) {
  const source = JSON.stringify(join(repoRoot, 'pages/assets', path));
  const bundle = (
    await esbuild({
      stdin: { contents: `export { ${names.join(', ')} } from ${source};`, resolveDir: repoRoot },
      bundle: true,
      format: 'iife',
      globalName: 'module',
      minify: true,
      target: 'es2022',
      write: false,
      logLevel: 'silent',
    })
  ).outputFiles[0].text;
  return evalIn('core', `${bundle}\n${body}`, options);
}

/**
 * Stores, from the core page, settings that send every rewrite to the provider
 * stub (the OpenAI-compatible provider with a key), as the settings page would.
 */
export const useProviderStub = (stub) =>
  withPageModule(
    'engine/settings.js',
    ['updateSettings', 'setApiKey'],
    `await module.updateSettings({ provider: 'custom', baseUrls: { custom: ${JSON.stringify(`${stub.url}/v1`)} },
                                   models: { custom: 'stub-model' } });
     await module.setApiKey('custom', 'sk-e2e-key');
     return true;`,
  );

/**
 * For the enclosing suite: the program as a user starts it, in English with
 * its core page running, and every rewrite sent to a provider stub of its own;
 * answers { app, stub }, filled in before the suite's tests. Afterwards the
 * program's log goes to e2e-logs/<log>.log when `log` is named, the stored key
 * is forgotten and both are stopped.
 * @param {{ log?: string }} [options]
 */
export function onProviderStub({ log } = {}) {
  const suite = /** @type {{ app: Ortavo, stub: any }} */ ({});
  before(async () => {
    suite.stub = await startProviderStub();
    suite.app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await useProviderStub(suite.stub);
  });
  after(async () => {
    if (log && suite.app) {
      const logs = join(buildDir, 'e2e-logs');
      mkdirSync(logs, { recursive: true });
      writeFileSync(join(logs, `${log}.log`), `${suite.app.readLog().join('\n')}\n`);
    }
    if (suite.app) await forgetApiKeys();
    await suite.app?.stop();
    await suite.stub?.close();
  });
  return suite;
}

/** Stores a change of the desktop settings, as the settings page would. */
export const updateDesktopSettings = (patch) =>
  withPageModule('lib/desktop_settings.js', ['updateDesktopSettings'], `await module.updateDesktopSettings(${JSON.stringify(patch)}); return true;`);

/** Deletes the stored API keys: the keychain outlives the program, and later suites start without one. */
export async function forgetApiKeys() {
  for (const name of ['sync.apiKeys', 'local.apiKeys']) await invokeIn('core', 'secret_delete', { name }).catch(() => {});
}

/** An editor's whole text, read through its accessibility tree (select all, read, back to the start). */
export async function editorText(editor) {
  await tool('xdotool', ['windowactivate', '--sync', String(editor.window)]);
  await tool('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  const r = await invokeIn('core', 'read_selection');
  await tool('xdotool', ['key', '--clearmodifiers', 'ctrl+Home']);
  return r.ok?.text;
}

/** Waits until the editor's whole text is `want`. */
export const editorTextBecomes = (editor, want, what) =>
  waitFor(async () => ((await editorText(editor)) === want ? want : null), 10_000, what);

/**
 * Saves and stops an editor started by startWithWindow: an unsaved document
 * would make the next mousepad of this session offer to restore it, and that
 * dialog would stand in for the editor's window.
 */
export async function closeEditor(editor) {
  if (!editor) return;
  await tool('xdotool', ['windowactivate', '--sync', String(editor.window)])
    .then(() => tool('xdotool', ['key', '--clearmodifiers', 'ctrl+s']))
    .catch(() => {});
  // mousepad marks an unsaved document's title with a "*".
  await waitFor(async () => !editor.proc.alive() || !(await windowInfo(editor.window)).name?.startsWith('*'), 5_000, 'the document saved')
    .catch(() => {});
  await stopProcess(editor.proc);
}

/** Sends a native event with a JSON payload to one window's page. */
export async function emitNative(label, event, payload) {
  await callHook('Emit', [label, event, JSON.stringify(payload)], 10_000);
}

/** Writes the visible part of the page of window `label` to a PNG file at `path`. */
export async function snapshot(label, path) {
  await callHook('Snapshot', [label, path], 10_000);
}

/** The X window id of the window labelled `label`. */
export async function xid(label) {
  const out = await callHook('Xid', [label], 10_000);
  const m = out.match(/uint64\s+(\d+)/);
  if (!m) throw new Error(`unexpected Xid reply: ${out}`);
  return Number(m[1]);
}

/**
 * What X says about a window: absolute position and size, map state
 * ("IsViewable", "IsUnMapped", ...), _NET_WM_STATE atoms, _NET_WM_DESKTOP
 * (null when not set), WM_CLASS [instance, class] and _NET_WM_NAME.
 */
export async function windowInfo(id) {
  const geometry = await tool('xwininfo', ['-id', String(id)]);
  const num = (name) => Number(geometry.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  const props = await tool('xprop', [
    '-id',
    String(id),
    '_NET_WM_STATE',
    '_NET_WM_DESKTOP',
    'WM_CLASS',
    '_NET_WM_NAME',
  ]);
  const prop = (name) => props.match(new RegExp(`^${name}\\([A-Z0-9_]+\\) = (.*)$`, 'm'))?.[1];
  const strings = (v) => (v ? [...v.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]) : []);
  const desktop = prop('_NET_WM_DESKTOP');
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapState: geometry.match(/Map State:\s+(\w+)/)[1],
    // Placed past the window manager, which then neither manages nor lists it.
    overrideRedirect: /Override Redirect State:\s+yes/.test(geometry),
    state: (prop('_NET_WM_STATE') ?? '').split(/,\s*/).filter(Boolean),
    desktop: desktop === undefined ? null : Number(desktop),
    wmClass: strings(prop('WM_CLASS')),
    name: strings(prop('_NET_WM_NAME'))[0] ?? null,
  };
}

export const isMapped = async (id) => (await windowInfo(id)).mapState === 'IsViewable';

/** The numbers of a CARDINAL property: of window `id`, or of the root window when null. */
export async function cardinals(id, property) {
  const where = id === null ? ['-root'] : ['-id', String(id)];
  const out = await tool('xprop', [...where, property]);
  return (out.split('=')[1] ?? '').split(',').map((n) => Number(n.trim()));
}

/** A window's parents up to the root window, nearest first (the window manager's frames). */
export async function ancestors(id) {
  const chain = [];
  for (;;) {
    const tree = await tool('xwininfo', ['-children', '-id', String(id)]);
    const root = Number(tree.match(/Root window id: (0x[0-9a-f]+)/)[1]);
    const parent = Number(tree.match(/Parent window id: (0x[0-9a-f]+)/)[1]);
    chain.push(parent);
    if (parent === root) return chain;
    id = parent;
  }
}

/** A window's frame as xdotool reports it: { x, y, width, height }. */
export async function windowFrame(id) {
  const geometry = await tool('xdotool', ['getwindowgeometry', '--shell', String(id)]);
  const value = (name) => Number(geometry.match(new RegExp(`^${name}=(\\d+)$`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

/**
 * Keeps every one of `events` that reaches the core page from now on in the
 * page's `window[name]`, as { event, payload, at } with the page's time.
 */
export async function recordCoreEvents(name, events) {
  await evalIn(
    'core',
    `window[${JSON.stringify(name)}] = [];
     for (const event of ${JSON.stringify(events)})
       await __ORTAVO__.listen(event, 'core', (payload) =>
         window[${JSON.stringify(name)}].push({ event, payload, at: Date.now() }));
     return true`,
  );
}

/** What `xdotool search` finds, as window ids; none is an empty list, not an error. */
export async function searchWindows(args) {
  try {
    return (await tool('xdotool', ['search', ...args])).split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

/** The window under the pointer as xdotool reports it (a top-level or frame window). */
export async function windowUnderPointer(x, y) {
  await tool('xdotool', ['mousemove', String(x), String(y)]);
  const out = await tool('xdotool', ['getmouselocation', '--shell']);
  return Number(out.match(/^WINDOW=(\d+)$/m)[1]);
}

/** Asks the window manager to close a window, as its close button would. */
export const closeWindow = (id) => tool('wmctrl', ['-i', '-c', String(id)]);

/**
 * A display number that no X server on this machine holds (no lock file, no
 * socket), for a test that must start a server again on the same number.
 * Counted up from high above the numbers Xvfb -displayfd hands out from the
 * bottom, so desktops that run side by side do not take it in between.
 */
export function unusedDisplay() {
  for (let n = 400 + (process.pid % 400); ; n++) {
    if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  }
}

/**
 * An X desktop beside the session's: Xvfb with one screen of `size` ("WxH")
 * and openbox. Answers its DISPLAY and `stop`, which ends both.
 */
export async function startDisplay(size) {
  // Xvfb writes its display number to fd 3 once it takes connections.
  const server = tracked(
    spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    }),
  );
  let written = '';
  server.child.stdio[3].on('data', (chunk) => (written += chunk));
  let wm = null;
  const stop = async () => {
    if (wm) await stopProcess(wm);
    await stopProcess(server);
  };
  try {
    await waitFor(() => written.includes('\n') || !server.alive(), 10_000, 'Xvfb to start');
    if (!server.alive()) throw new Error(`Xvfb ended: ${server.stderr()}`);
    const display = `:${written.trim()}`;
    const env = { ...process.env, DISPLAY: display };
    wm = tracked(spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] }));
    await waitFor(
      async () => /window id/.test(await tool('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env })),
      10_000,
      `openbox on ${display}`,
    );
    return { display, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * The test build of the program, started and ready: the test hook answers, the
 * core page has finished loading and has said it started, which it does once
 * its fetch goes through the native side. Log reads see only its own lines.
 *
 * By default the core page's start is held: its objects are made, but it
 * listens to nothing and pushes nothing, so a suite of the layers below plays
 * the core page itself. With `coreStart` the core page starts as it does for
 * a user, and the program counts as started once the page says it is ready.
 */
export class Ortavo {
  /**
   * A running core page starts as on a desktop with a tray, unless `realTray`:
   * the test desktop has none, and without one a start may open the settings
   * window by itself.
   */
  static async start({ args = [], env = {}, timeoutMs = 30_000, coreStart = false, realTray = false, program = e2eProgram } = {}) {
    const app = new Ortavo();
    app.logStart = logSize();
    const hooks = coreStart ? (realTray ? {} : { ORTAVO_E2E_ASSUME_TRAY: '1' }) : { ORTAVO_E2E_HOLD_CORE_START: '1' };
    app.proc = launch(program, args, { env: { ...hooks, ...env } });
    try {
      await waitFor(
        async () => {
          if (!app.proc.alive()) throw new Error(`exited early: ${app.proc.stderr()}`);
          return (
            (await evalIn('core', 'return document.readyState')) === 'complete' &&
            app.readLog().includes('core page started') &&
            (!coreStart || app.readLog().includes('core core: ready'))
          );
        },
        timeoutMs,
        'the test hook and the core page',
      );
    } catch (e) {
      if (app.proc.alive()) e.message += await stacksOf(app.proc.pid);
      await app.stop();
      throw e;
    }
    return app;
  }

  get pid() {
    return this.proc.pid;
  }

  /** This launch's log lines, "label text". */
  readLog() {
    return readLogLines(this.logStart);
  }

  /** Waits for a log line of this launch matching `pattern`; answers it. */
  waitForLog(pattern, timeoutMs = 10_000) {
    return waitFor(() => this.readLog().find((l) => pattern.test(l)), timeoutMs, `log ${pattern}`);
  }

  /**
   * Has the settings page loaded, as its window's first show would (the
   * window stays hidden), and waits for the page's own start.
   */
  async loadSettingsPage() {
    await evalIn('settings', 'return null');
    return this.waitForLog(/^settings page started$/);
  }

  stop() {
    return stopProcess(this.proc);
  }
}

/** Starts a program and waits for its one visible window; answers both. */
export async function startWithWindow(file, args) {
  const proc = launch(file, args);
  const [window] = await waitFor(
    async () => {
      if (!proc.alive()) throw new Error(`${file} ended: ${proc.stderr()}`);
      const found = await searchWindows(['--all', '--onlyvisible', '--pid', String(proc.pid)]);
      return found.length === 1 ? found : null;
    },
    15_000,
    `a window of ${file}`,
  );
  return { proc, window };
}

/**
 * A probe program that answers one JSON line per JSON command line, started
 * and ready (its first line says {"ready": true}); `send` answers the reply.
 */
export async function startLineProbe(program, { answerMs = 10_000 } = {}) {
  const { spawn } = await import('node:child_process');
  const { createInterface } = await import('node:readline');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.resolve(JSON.parse(line)));
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${program} did not answer`)), answerMs);
      waiting.push({ resolve: (v) => (clearTimeout(timer), resolve(v)) });
    });
  const ready = await next();
  if (ready.ready !== true) throw new Error(`${program} did not start: ${JSON.stringify(ready)}`);
  return {
    ready,
    send(...command) {
      const answer = next();
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return answer;
    },
    async stop() {
      child.stdin.end();
      if (!(await exitWithin({ exited }, 5_000))) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}

/** The 28 x 28 top-level windows of the program `pid` that the window manager never sees. */
export async function buttonWindows(pid) {
  const tree = await tool('xwininfo', ['-root', '-children']);
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) .*\s28x28\+/gm)].map((m) => Number(m[1]));
  const ours = [];
  for (const id of ids) {
    const attributes = await tool('xwininfo', ['-id', String(id)]);
    const owner = (await tool('xprop', ['-id', String(id), '_NET_WM_PID'])).match(/= (\d+)/)?.[1];
    if (/Override Redirect State: yes/.test(attributes) && Number(owner) === pid) ours.push(id);
  }
  return ours;
}

/**
 * The toast box as the page shows it: its kind, its buttons by data-action
 * with their centres in screen pixels, and whether the panel is on screen.
 */
export async function toastOnScreen() {
  const panel = await xid('toast');
  if (!(await isMapped(panel))) return null;
  const box = await evalIn(
    'toast',
    `const root = document.querySelector('ortavo-toast')?.shadowRoot;
     const box = root?.querySelector('.toast');
     if (!box || !box.isConnected) return null;
     const centre = (el) => { const r = el.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; };
     const buttons = Object.fromEntries([...box.querySelectorAll('button')].map((b) => [b.dataset.action, centre(b)]));
     const r = box.getBoundingClientRect();
     return { kind: box.dataset.kind, buttons, rect: [r.x, r.y, r.width, r.height] };`,
  );
  if (!box) return null;
  const w = await windowInfo(panel);
  const at = ([x, y]) => [Math.round(w.x + x), Math.round(w.y + y)];
  return {
    kind: box.kind,
    buttons: Object.fromEntries(Object.entries(box.buttons).map(([k, v]) => [k, at(v)])),
    panel: w,
  };
}

/**
 * Waits for the toast of `kind` to stand still: the page draws the new box
 * before the panel takes its new size and place, so a first look may pair the
 * new buttons with the old frame, and a click there misses.
 */
export const toastShows = (kind, timeoutMs = 15_000) => {
  let before = null;
  return waitFor(async () => {
    const t = await toastOnScreen();
    const seen = t?.kind === kind ? JSON.stringify(t) : null;
    const still = seen !== null && seen === before;
    before = seen;
    return still ? t : null;
  }, timeoutMs, `the ${kind} toast on screen`);
};

/** Clicks at a screen point, then moves the pointer out of the way. */
export const clickAt = async ([x, y]) => {
  // One connection: the X server may take a second client's click before the first one's move.
  await tool('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  await tool('xdotool', ['mousemove', '200', '200']);
};

/** What the clipboard holds now, read by xclip (under `target` when given). */
export const readClipboard = (target) =>
  tool('xclip', ['-o', '-selection', 'clipboard', ...(target ? ['-t', target] : [])]);


/** xclip owning the clipboard with `text`, in the foreground until it loses it. */
export function xclipCopies(text) {
  const child = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end(text);
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/**
 * Calls one Services method over the session bus as another program would;
 * answers what gdbus prints (the reply tuple) or throws with the D-Bus error.
 */
export const callService = (method, text, timeoutS = 40) =>
  tool(
    'gdbus',
    ['call', '--session', '--dest', busName, '--object-path', '/app/ortavo/Ortavo/Services',
      '--method', `${busName}.Services.${method}`, '--timeout', String(timeoutS), JSON.stringify(text)],
    { timeoutMs: (timeoutS + 5) * 1000 },
  );

/** The mapped override-redirect windows of the program `pid` larger than the floating button. */
export async function menuWindows(pid) {
  const tree = await tool('xwininfo', ['-root', '-children']);
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+/gm)]
    .filter((m) => Number(m[2]) > 40 && Number(m[3]) > 40)
    .map((m) => Number(m[1]));
  const ours = [];
  for (const id of ids) {
    const attributes = await tool('xwininfo', ['-id', String(id)]);
    if (!/Override Redirect State: yes/.test(attributes) || !/Map State: IsViewable/.test(attributes)) continue;
    const owner = (await tool('xprop', ['-id', String(id), '_NET_WM_PID'])).match(/= (\d+)/)?.[1];
    if (Number(owner) === pid) ours.push(id);
  }
  return ours;
}

/** Waits until the action menu of the program `pid` is up: one of its popup windows other than the toast. */
export async function actionMenuOpens(pid) {
  const toast = await xid('toast');
  return waitFor(async () => (await menuWindows(pid)).some((id) => id !== toast), 5_000, 'the action menu');
}

/**
 * Drags the mouse across a selection's rectangle, as a user selects, waits
 * for the floating button of the program `pid` and clicks it; answers where the button stood.
 */
export async function dragThenClickButton(pid, rect) {
  const y = Math.round(rect.y + rect.height / 2);
  await tool('xdotool', ['mousemove', String(Math.round(rect.x) + 1), String(y), 'mousedown', '1']);
  await tool('xdotool', ['mousemove', String(Math.round(rect.x + rect.width) + 20), String(y)]);
  // A toolkit that takes motion in frames may not have seen the last move when the button goes up.
  await sleep(100);
  await tool('xdotool', ['mouseup', '1']);
  const button = await waitFor(async () => {
    const [found] = await buttonWindows(pid);
    return found && (await windowInfo(found)).mapState === 'IsViewable' ? found : null;
  }, 5_000, 'the floating button after the drag');
  const at = await windowFrame(button);
  await clickAt([at.x + 14, at.y + 14]);
  return at;
}

/** A dbusmenu layout as [label, enabled] rows, "-" for a separator, submenus as [label, enabled, rows]. */
export function trayRows(node) {
  // A hidden item is no row: a host draws nothing for it.
  return node.children.filter((child) => child.props.visible !== false).map((child) => {
    const p = child.props;
    if (p.type === 'separator') return '-';
    const row = [p.label, p.enabled !== false];
    return p['children-display'] === 'submenu' ? [...row, trayRows(child)] : row;
  });
}

/** The dbusmenu id of the row labelled `label`, at any depth. */
export function trayRowId(node, label) {
  for (const child of node.children) {
    if (child.props.label === label) return child.id;
    const inner = trayRowId(child, label);
    if (inner !== undefined) return inner;
  }
  return undefined;
}

/**
 * Starts GNOME Text Editor (GTK 4) on `file` and waits for its window to name
 * that file; answers { proc, window } as startWithWindow does. The text itself
 * may load a moment later, and shows without a final line break. Each start
 * gets its own configuration and data folders under the session's HOME, so no
 * session or draft of an earlier start is restored in place of the file, and
 * settings stay in memory.
 */
export async function startTextEditor(file) {
  const own = mkdtempSync(join(process.env.HOME, 'text-editor-'));
  const dirs = Object.fromEntries(['config', 'data', 'cache', 'state'].map((d) => [d, join(own, d)]));
  for (const dir of Object.values(dirs)) mkdirSync(dir);
  const proc = launch('gnome-text-editor', ['--standalone', file], {
    env: {
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_STATE_HOME: dirs.state,
      GSETTINGS_BACKEND: 'memory',
    },
  });
  try {
    const window = await waitFor(
      async () => {
        if (!proc.alive()) throw new Error(`gnome-text-editor ended: ${proc.stderr()}`);
        for (const id of await searchWindows(['--onlyvisible', '--pid', String(proc.pid)]))
          if ((await windowInfo(id)).name?.includes(basename(file))) return id;
        return null;
      },
      30_000,
      `gnome-text-editor's window on ${basename(file)}`,
    );
    return { proc, window };
  } catch (e) {
    await stopProcess(proc);
    throw e;
  }
}

/**
 * Starts Chromium as a user runs it, with its default flags, on a page of
 * `html` (written to a file of its own); answers { proc, window, stop } once
 * the window shows the page's <title>. Only what a root test box without
 * network forces is added: no sandbox, a fresh profile, no first-run dialog,
 * no background networking, component updates, sync or GPU, and then `args`.
 * Never --force-renderer-accessibility: whoever reads the page must wake its tree.
 */
export async function startChromium(html, { args = [] } = {}) {
  const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
  const own = mkdtempSync(join(process.env.HOME, 'chromium-'));
  const page = join(own, 'page.html');
  writeFileSync(page, html);
  const proc = launch('chromium', [
    '--no-sandbox',
    `--user-data-dir=${join(own, 'profile')}`,
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-gpu',
    ...args,
    `file://${page}`,
  ]);
  const stop = async () => {
    await stopProcess(proc);
    rmSync(own, { recursive: true, force: true });
  };
  const title = html.match(/<title>([^<]*)<\/title>/)?.[1] ?? '';
  try {
    const window = await waitFor(
      async () => {
        if (!proc.alive()) throw new Error(`chromium ended: ${proc.stderr()}`);
        for (const id of await searchWindows(['--onlyvisible', '--pid', String(proc.pid)]))
          if ((await windowInfo(id)).name?.startsWith(title)) return id;
        return null;
      },
      30_000,
      'chromium\'s window on its page',
    );
    return { proc, window, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/** The page's own title in a Chromium window's name (which ends " - Chromium"). */
export const chromiumTitle = async (window) => (await windowInfo(window)).name?.replace(/ - Chromium$/, '') ?? null;

/** How long each of `count` read_selection calls in a row from the core page took, in ms, shortest first. */
export const readSelectionTimes = (count) =>
  evalIn(
    'core',
    `const times = [];
     for (let i = 0; i < ${count}; i++) {
       const start = performance.now();
       await __ORTAVO__.invoke('read_selection');
       times.push(performance.now() - start);
     }
     return times.sort((a, b) => a - b);`,
  );

/**
 * Waits for a visible window of the launched program whose name passes
 * `named`; the window's own PID may be another process of the program's
 * (LibreOffice hands its documents to the process its launcher starts).
 */
async function windowOfLaunch(proc, what, named, { byName, timeoutMs = 30_000 } = {}) {
  return waitFor(
    async () => {
      if (!proc.alive() && !byName) throw new Error(`${what} ended: ${proc.stderr()}`);
      const found = byName ? await searchWindows(['--onlyvisible', '--name', byName]) : await searchWindows(['--onlyvisible', '--pid', String(proc.pid)]);
      for (const id of found) if (named((await windowInfo(id)).name ?? '')) return id;
      return null;
    },
    timeoutMs,
    what,
  );
}

/**
 * Starts Firefox ESR on a page of `html` with a profile of its own, so nothing
 * is restored and no first-run page stands in for the page; answers
 * { proc, window, stop } once the window shows the page's <title>. Its
 * accessibility tree is left as Firefox switches it on for itself.
 */
export async function startFirefox(html) {
  const own = mkdtempSync(join(process.env.HOME, 'firefox-'));
  const profile = join(own, 'profile');
  mkdirSync(profile);
  const prefs = {
    'browser.shell.checkDefaultBrowser': false,
    'browser.aboutwelcome.enabled': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.sessionstore.resume_from_crash': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.update.disabledForTesting': true,
    'browser.tabs.warnOnClose': false,
  };
  writeFileSync(join(profile, 'user.js'), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const page = join(own, 'page.html');
  writeFileSync(page, html);
  const proc = launch('firefox-esr', ['--no-remote', '--profile', profile, `file://${page}`]);
  const stop = async () => {
    await stopProcess(proc);
    rmSync(own, { recursive: true, force: true });
  };
  const title = html.match(/<title>([^<]*)<\/title>/)?.[1] ?? '';
  try {
    const window = await windowOfLaunch(proc, "firefox's window on its page", (name) => name.startsWith(title));
    return { proc, window, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * Starts LibreOffice Writer on `file`, or on a new document, with an
 * installation folder of its own (nothing restored, no tip of the day) and
 * with AutoCorrect and word completion off, so that what is typed is what the
 * document holds; answers { proc, window, stop }. The window may belong to
 * another process than the one launched: stop ends both.
 */
export async function startWriter(file) {
  const own = mkdtempSync(join(process.env.HOME, 'writer-'));
  mkdirSync(join(own, 'user'));
  const set = (path, name, value) =>
    `<item oor:path="${path}"><prop oor:name="${name}" oor:op="fuse"><value>${value}</value></prop></item>`;
  writeFileSync(
    join(own, 'user/registrymodifications.xcu'),
    `<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
${set('/org.openoffice.Office.Common/Misc', 'FirstRun', 'false')}
${set('/org.openoffice.Office.Common/Misc', 'ShowTipOfTheDay', 'false')}
${set('/org.openoffice.Office.Common/AutoCorrect', 'CapitalAtStartSentence', 'false')}
${set('/org.openoffice.Office.Writer/AutoFunction/Format/ByInput', 'Enable', 'false')}
${set('/org.openoffice.Office.Writer/AutoFunction/Completion', 'Enable', 'false')}
</oor:items>
`,
  );
  const proc = launch('soffice', ['--writer', '--norestore', `-env:UserInstallation=file://${own}`, ...(file ? [file] : [])]);
  let owner = null;
  const stop = async () => {
    if (owner && owner !== proc.pid && pidAlive(owner)) {
      process.kill(owner, 'SIGTERM');
      await waitFor(() => !pidAlive(owner), 5_000, 'Writer to end').catch(() => process.kill(owner, 'SIGKILL'));
    }
    await stopProcess(proc);
    rmSync(own, { recursive: true, force: true });
  };
  try {
    const window = await windowOfLaunch(proc, "Writer's window", (name) => name.includes('LibreOffice Writer'), { byName: 'LibreOffice Writer', timeoutMs: 60_000 });
    owner = Number((await tool('xdotool', ['getwindowpid', String(window)])).trim());
    return { proc, window, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * Starts Kate on `file` as a new instance, with configuration and data folders
 * of its own so no session is restored; answers { proc, window, stop } once
 * its window names the file.
 */
export async function startKate(file) {
  const own = mkdtempSync(join(process.env.HOME, 'kate-'));
  const dirs = Object.fromEntries(['config', 'data', 'cache'].map((d) => [d, join(own, d)]));
  for (const dir of Object.values(dirs)) mkdirSync(dir);
  const proc = launch('kate', ['-n', file], {
    env: { XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache },
  });
  const stop = async () => {
    await stopProcess(proc);
    rmSync(own, { recursive: true, force: true });
  };
  try {
    const window = await windowOfLaunch(proc, `kate's window on ${basename(file)}`, (name) => name.includes(basename(file)));
    return { proc, window, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

const copyMarker = 'no copy landed';
// Two copies within half a second are a double copy, which opens Ortavo's action menu.
const copiesApartMs = 600;
let lastCopyAt = 0;

/**
 * A program's whole text as its own Select All and Copy give it, read off the
 * clipboard by xclip, then the caret back to the start: what the program
 * holds, whatever Ortavo reads. With `selectAll` false, what is selected,
 * which stays selected. Answers null when no copy lands.
 */
export async function copiedText(window, { selectAll = true, timeoutMs = 3_000 } = {}) {
  await tool('xdotool', ['windowactivate', '--sync', String(window)]);
  // A marker first, so that a copy that never lands is not taken for the last one.
  const marker = xclipCopies(copyMarker);
  try {
    await waitFor(async () => (await readClipboard()) === copyMarker, 5_000, 'the marker on the clipboard');
    await sleep(Math.max(0, lastCopyAt + copiesApartMs - Date.now()));
    await tool('xdotool', ['key', '--clearmodifiers', ...(selectAll ? ['ctrl+a'] : []), 'ctrl+c']);
    lastCopyAt = Date.now();
    const text = await waitFor(async () => {
      const now = await readClipboard();
      return now !== copyMarker ? { now } : null;
    }, timeoutMs, 'the copy').catch(() => null);
    return text?.now ?? null;
  } finally {
    await marker.stop();
    if (selectAll) await tool('xdotool', ['key', '--clearmodifiers', 'ctrl+Home']);
  }
}

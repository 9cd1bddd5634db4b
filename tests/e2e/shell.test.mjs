// The program's shell on a real X desktop: its three windows, the command
// bridge judged by the calling window, events to one window, the lifecycle
// rules of the settings and core windows, and the single-instance guard on the
// session bus. One running program serves the whole file.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  ancestors,
  cardinals,
  closeWindow,
  e2eProgram,
  exitWithin,
  emitNative,
  evalIn,
  invokeIn,
  isMapped,
  launch,
  refusal,
  stopProcess,
  tool,
  waitFor,
  windowInfo,
  windowUnderPointer,
  xid,
} from './lib.mjs';

const labels = ['core', 'settings', 'toast'];
const STICKY_DESKTOP = 0xffffffff;

let app;
/** @type {Record<string, number>} */
const ids = {};

const count = (line) => app.readLog().filter((l) => l === line).length;

async function pageReady(label) {
  await waitFor(
    async () => (await evalIn(label, 'return document.readyState')) === 'complete',
    15_000,
    `the ${label} page`,
  );
}

async function showSettings() {
  assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
  await waitFor(() => isMapped(ids.settings), 10_000, 'the settings window to be mapped');
}

async function hideSettings() {
  if (!(await isMapped(ids.settings))) return;
  await closeWindow(ids.settings);
  await waitFor(async () => !(await isMapped(ids.settings)), 10_000, 'settings to be unmapped');
}

// Listeners that record what reaches them in window.__got["event label"].
function listenIn(page, event, asLabels) {
  return evalIn(
    page,
    `window.__got = window.__got || {};
     for (const l of ${JSON.stringify(asLabels)}) {
       const key = ${JSON.stringify(event)} + ' ' + l;
       window.__got[key] = [];
       await __ORTAVO__.listen(${JSON.stringify(event)}, l, (p) => window.__got[key].push(p));
     }`,
  );
}
const received = (page, event, asLabel) =>
  evalIn(page, `return (window.__got || {})[${JSON.stringify(`${event} ${asLabel}`)}] ?? null`);

const emitFrom = (page, target, event, payload) => {
  const args = [target, event, payload].map((a) => JSON.stringify(a)).join(', ');
  return evalIn(
    page,
    `try { await __ORTAVO__.emitTo(${args}); return { ok: true }; }
     catch (e) { return { err: String(e) }; }`,
  );
};

// The settings page loads when its window is first shown (or a test reaches
// into it); the start waits for the other two.
const startLabels = ['core', 'toast'];

before(async () => {
  app = await Ortavo.start({ coreStart: true });
  for (const label of labels) ids[label] = await xid(label);
  for (const label of startLabels) await pageReady(label);
  await Promise.all(startLabels.map((l) => app.waitForLog(new RegExp(`^${l} page started$`))));
});

after(async () => {
  await app?.stop();
});

describe('windows at start', () => {
  test('all three windows exist right after start; only the 2x2 core window at the origin is mapped', async () => {
    const core = await windowInfo(ids.core);
    assert.equal(core.mapState, 'IsViewable');
    assert.deepEqual([core.x, core.y, core.width, core.height], [0, 0, 2, 2]);
    assert.equal(core.name, 'Ortavo Core');
    for (const atom of ['ABOVE', 'SKIP_TASKBAR', 'SKIP_PAGER'].map((a) => `_NET_WM_STATE_${a}`))
      assert.ok(core.state.includes(atom), `core lacks ${atom}: ${core.state}`);
    // openbox keeps a sticky window on every desktop instead of setting the atom.
    assert.ok(
      core.state.includes('_NET_WM_STATE_STICKY') || core.desktop === STICKY_DESKTOP,
      `core is not on all desktops: ${JSON.stringify(core)}`,
    );

    for (const [label, width, height] of [
      ['settings', 760, 820],
      ['toast', 420, 160],
    ]) {
      const w = await windowInfo(ids[label]);
      assert.equal(w.mapState, 'IsUnMapped', `${label} is shown at start`);
      assert.equal(w.name, 'Ortavo');
      assert.deepEqual([w.width, w.height], [width, height], `${label} size`);
    }
  });

  test('each window offers the window manager minimise, maximise and close as its definition says, and takes drops', async () => {
    // Motif functions: without the functions flag everything; with the "all"
    // bit, all but the ones named; else only the ones named.
    const MINIMIZE = 8;
    const MAXIMIZE = 16;
    const CLOSE = 32;
    const offers = async (label) => {
      const out = await tool('xprop', ['-id', String(ids[label]), '_MOTIF_WM_HINTS', 'XdndAware']);
      const hints = out.match(/^_MOTIF_WM_HINTS\([^)]*\) = (.*)$/m)?.[1].split(',').map((n) => Number(n.trim()));
      const allows = (bit) => {
        if (!hints || !(hints[0] & 1)) return true;
        return hints[1] & 1 ? !(hints[1] & bit) : Boolean(hints[1] & bit);
      };
      return {
        minimise: allows(MINIMIZE),
        maximise: allows(MAXIMIZE),
        close: allows(CLOSE),
        drops: /^XdndAware\(ATOM\) = /m.test(out),
      };
    };
    const all = { minimise: true, maximise: true, close: true, drops: true };
    assert.deepEqual(await offers('core'), { minimise: false, maximise: false, close: false, drops: true });
    assert.deepEqual(await offers('settings'), all);
    assert.deepEqual(await offers('toast'), all);
  });

  test('the start writes the not-listening line, the core and toast pages start once and pass a ready event, and the settings page starts only on its window\'s first show', async () => {
    const expected = ['native service: core is not listening', 'core page started', 'toast page started'];
    await waitFor(() => expected.every((l) => count(l) >= 1), 10_000, 'the start lines');
    for (const line of expected) assert.equal(count(line), 1, `"${line}" in ${app.readLog()}`);
    const log = app.readLog();
    assert.ok(log.indexOf(expected[0]) < log.indexOf('core page started'));
    // Whichever of core and toast loads second, the core hears the toast is ready.
    await waitFor(() => count('core toast is ready') >= 1, 10_000, 'the ready line');
    assert.equal(count('settings page started'), 0, 'the settings page started before its window was shown');

    await showSettings();
    await app.waitForLog(/^settings page started$/);
    await hideSettings();
    // Shown again, the same page: see also the lifecycle test below.
    await showSettings();
    await pageReady('settings');
    assert.equal(count('settings page started'), 1);
    await hideSettings();
  });

  test('clicks at the screen origin pass through the core window', async () => {
    const notCore = new Set([ids.core, ...(await ancestors(ids.core)).slice(0, -1)]);
    // The probe sees an ordinary window (its frame) where there is one.
    await showSettings();
    const s = await windowInfo(ids.settings);
    const over = await windowUnderPointer(s.x + s.width / 2, s.y + s.height / 2);
    const settingsChain = [ids.settings, ...(await ancestors(ids.settings)).slice(0, -1)];
    assert.ok(settingsChain.includes(over), `the probe saw ${over}, not settings`);
    await hideSettings();

    const under = await windowUnderPointer(1, 1);
    assert.ok(!notCore.has(under), `the pointer at (1,1) is over the core window (${under})`);
  });
});

describe('commands from the pages', () => {
  test('every page calls a command and gets its reply', async () => {
    for (const label of labels) {
      const trusted = await invokeIn(label, 'ax_trusted');
      assert.equal(typeof trusted.ok, 'boolean', `${label}: ${JSON.stringify(trusted)}`);
    }
  });

  test('diag_log answers null and writes the line under the page label cut to 16 code points', async () => {
    const cases = [
      // [page, label sent, label logged]
      ['core', 'short', 'short'],
      ['settings', 'sixteen-letters!', 'sixteen-letters!'],
      ['toast', 'äöü🙂🙂🙂abcdefghijklmn', 'äöü🙂🙂🙂abcdefghij'],
    ];
    for (const [page, label, logged] of cases) {
      const line = `diag check from ${page}`;
      assert.deepEqual(await invokeIn(page, 'diag_log', { label, line }), { ok: null });
      await waitFor(() => app.readLog().includes(`${logged} ${line}`), 10_000, `${page}'s line`);
    }
  });

  test('a call is judged by the window it came from, whatever label the page claims', async () => {
    const forged = (page) =>
      evalIn(
        page,
        `const reply = await window.webkit.messageHandlers.ortavo.postMessage(
           JSON.stringify({ cmd: "read_selection", args: { label: "core" }, label: "core" }))
           .catch((carrier) => carrier.message);
         return JSON.parse(reply);`,
      );
    assert.deepEqual(await forged('settings'), { err: refusal });
    assert.deepEqual(await forged('toast'), { err: refusal });
    assert.deepEqual(await invokeIn('settings', 'set_paused', {}), { err: refusal });
    // From the core window the same calls pass the check and reach their work.
    const fromCore = await forged('core');
    assert.ok('ok' in fromCore, JSON.stringify(fromCore));
    assert.deepEqual(await invokeIn('core', 'set_paused', {}), { ok: null });
  });

  test('the allow-list holds through the real bridge', async () => {
    const cases = [
      // [page, command, args, expected answer]
      ['toast', 'secret_get', { name: 'k' }, { err: refusal }],
      ['settings', 'secret_get', { name: 'shell-test-missing' }, { ok: null }],
      ['core', 'secure_input_enabled', {}, { err: refusal }],
      ['toast', 'secure_input_enabled', {}, { err: refusal }],
      ['settings', 'secure_input_enabled', {}, { ok: false }],
      ['toast', 'diag_log', { label: 'toast', line: 'allow-list check' }, { ok: null }],
      ['toast', 'show_settings', {}, { ok: null }],
    ];
    for (const [page, cmd, args, expected] of cases)
      assert.deepEqual(await invokeIn(page, cmd, args), expected, `${cmd} from ${page}`);
    await waitFor(() => isMapped(ids.settings), 10_000, 'settings shown by the toast page');
    await hideSettings();
  });

  test('a name not in the table is not found, letter case and blanks included', async () => {
    for (const name of ['no_such_command', 'Diag_log', 'diag_log ']) {
      const answer = await invokeIn('core', name, { label: 'x', line: 'y' });
      assert.ok(
        answer.err?.includes(name) && /not found/.test(answer.err),
        `${JSON.stringify(name)}: ${JSON.stringify(answer)}`,
      );
    }
  });

  test('a message nested 100,000 levels deep gets the argument error, from every page', async () => {
    for (const label of labels) {
      const answer = await evalIn(
        label,
        `const deep = '['.repeat(100000) + ']'.repeat(100000);
         const reply = await window.webkit.messageHandlers.ortavo.postMessage(
           '{"cmd":"no_such_command","args":' + deep + '}').catch((carrier) => carrier.message);
         return JSON.parse(reply);`,
      );
      assert.deepEqual(
        answer,
        { err: 'invalid args `args` for command `no_such_command`: nested deeper than 256 levels' },
        label,
      );
    }
    assert.deepEqual(await invokeIn('core', 'diag_log', { label: 'test', line: 'after deep' }), { ok: null });
  });

  test('a text cut inside an emoji arrives with U+FFFD instead of failing its message', async () => {
    const cut = 'cut \u{1F642}'.slice(0, -1);
    // Read and judged by the window: the refusal, not "invalid message".
    assert.deepEqual(await invokeIn('settings', 'replace_selection', { text: cut }), { err: refusal });
    await listenIn('toast', 'ortavo://core-ready', ['toast']);
    assert.deepEqual(await emitFrom('core', 'toast', 'ortavo://core-ready', { text: cut }), { ok: true });
    await waitFor(
      async () => (await received('toast', 'ortavo://core-ready', 'toast'))?.length === 1,
      10_000,
      'the event at the toast page',
    );
    assert.deepEqual(await received('toast', 'ortavo://core-ready', 'toast'), [{ text: 'cut \ufffd' }]);
  });

  test('a bad argument wins over the refusal', async () => {
    const answer = await invokeIn('settings', 'set_desktop_config', { config: {} });
    assert.notEqual(answer.err, refusal);
    assert.match(answer.err, /\bconfig\b/);
    assert.match(answer.err, /set_desktop_config/);
  });
});

describe('events', () => {
  const tray = 'ortavo://tray';

  test('a native event reaches only the window it is sent to', async () => {
    await listenIn('core', tray, ['core']);
    await listenIn('settings', tray, ['settings', 'core']);
    await listenIn('toast', tray, ['toast']);

    await emitNative('core', tray, { item: 'x' });
    await waitFor(async () => (await received('core', tray, 'core')).length > 0, 10_000, 'core');
    assert.deepEqual(await received('core', tray, 'core'), [{ item: 'x' }]);
    // An event sent to a page is dispatched before a later evaluation there.
    assert.deepEqual(await received('settings', tray, 'settings'), []);
    assert.deepEqual(await received('settings', tray, 'core'), []);
    assert.deepEqual(await received('toast', tray, 'toast'), []);

    await emitNative('settings', tray, { item: 'y' });
    await waitFor(
      async () => (await received('settings', tray, 'settings')).length > 0,
      10_000,
      'settings',
    );
    assert.deepEqual(await received('settings', tray, 'settings'), [{ item: 'y' }]);
    assert.deepEqual(await received('settings', tray, 'core'), [], 'listened under another label');
    assert.deepEqual(await received('core', tray, 'core'), [{ item: 'x' }]);
  });

  test('a page may send only the events its window is allowed to send', async () => {
    // Pages exchange some of these events themselves: look only for the test's own.
    const mark = { sentBy: 'the test' };
    const rows = [
      // [from, to, event, allowed]
      ['toast', 'core', 'ortavo://menu-pick', false],
      ['core', 'core', 'ortavo://toast-action', false],
      ['settings', 'toast', 'ortavo://core-ready', false],
      ['toast', 'core', 'ortavo://toast-ready', true],
    ];
    for (const [, to, event] of rows) await listenIn(to, event, [to]);
    const arrived = async (to, event) =>
      (await received(to, event, to)).filter((p) => p?.sentBy === mark.sentBy);

    for (const [from, to, event, allowed] of rows) {
      const answer = await emitFrom(from, to, event, mark);
      if (allowed) assert.deepEqual(answer, { ok: true }, `${event} from ${from}`);
      else assert.ok(answer.err?.includes(event), `${event} from ${from}: ${JSON.stringify(answer)}`);
    }
    await waitFor(
      async () => (await arrived('core', 'ortavo://toast-ready')).length > 0,
      10_000,
      'toast-ready at core',
    );
    // The allowed event was sent last: anything refused would have been dispatched before it.
    for (const [, to, event, allowed] of rows)
      assert.equal((await arrived(to, event)).length, allowed ? 1 : 0, `${event} at ${to}`);
  });
});

describe('window lifecycle', () => {
  test('the core window does not stay minimised; the settings window does', async () => {
    await showSettings();
    // In this order: once settings is minimised, the window manager has had the core's request.
    await tool('xdotool', ['windowminimize', String(ids.core)]);
    await tool('xdotool', ['windowminimize', String(ids.settings)]);
    await waitFor(async () => !(await isMapped(ids.settings)), 10_000, 'settings to be minimised');
    await waitFor(() => isMapped(ids.core), 5_000, 'the core window back on screen');
    assert.ok(!(await windowInfo(ids.core)).state.includes('_NET_WM_STATE_HIDDEN'));
    await showSettings();
    assert.ok(!(await windowInfo(ids.settings)).state.includes('_NET_WM_STATE_HIDDEN'));
    await hideSettings();
  });

  test('closing the settings window hides it, and it comes back with its page as it was', async () => {
    await hideSettings();
    await showSettings();
    const shown = await windowInfo(ids.settings);
    // As tall as fits in the work area, frame and a margin of 24 on either side included.
    const [, , , areaHeight] = await cardinals(null, '_NET_WORKAREA');
    const [, , top, bottom] = await cardinals(ids.settings, '_NET_FRAME_EXTENTS');
    assert.equal(shown.width, 760);
    assert.equal(shown.height, Math.min(820, areaHeight - 2 * 24 - top - bottom));

    await evalIn('settings', 'window.__mark = 42');
    await closeWindow(ids.settings);
    await waitFor(async () => !(await isMapped(ids.settings)), 10_000, 'settings to hide');
    assert.equal(await xid('settings'), ids.settings, 'the window was replaced');

    await showSettings();
    assert.equal(await evalIn('settings', 'return window.__mark'), 42);
    assert.equal(count('settings page started'), 1);
    await hideSettings();
  });

  test('the core window refuses to close and its page keeps running', async () => {
    const notListening = count('native service: core is not listening');
    await showSettings();
    await closeWindow(ids.core);
    // The window manager handles the two requests in order, and so does the
    // program: once settings has hidden, core's close has been answered.
    await closeWindow(ids.settings);
    await waitFor(async () => !(await isMapped(ids.settings)), 10_000, 'settings to hide');

    assert.equal(await xid('core'), ids.core);
    assert.equal((await windowInfo(ids.core)).mapState, 'IsViewable');
    assert.equal(await evalIn('core', 'return 6 * 7'), 42);
    assert.equal(count('native service: core is not listening'), notListening);
  });

  test('a second launch shows the settings window and exits, starting nothing', async () => {
    await hideSettings();
    const before = app.readLog().length;
    const second = launch(e2eProgram, ['--some-arg']);
    try {
      const ended = await exitWithin(second, 15_000);
      assert.deepEqual(ended, { code: 0, signal: null }, `second launch: ${second.stderr()}`);
    } finally {
      await stopProcess(second);
    }
    await waitFor(() => isMapped(ids.settings), 10_000, 'settings shown by the second launch');
    assert.ok(app.proc.alive(), 'the first instance ended');
    const lines = app.readLog().slice(before);
    assert.ok(!lines.some((l) => /page started|not listening/.test(l)), `new lines: ${lines}`);
    await hideSettings();
  });
});

describe('pages', () => {
  test('the pages run under a strict content-security policy', async () => {
    for (const label of labels) {
      const seen = await evalIn(
        label,
        `const violations = [];
         document.addEventListener('securitypolicyviolation', (e) =>
           violations.push(e.violatedDirective));
         const s = document.createElement('script');
         s.textContent = 'window.__inlineRan = true';
         document.head.append(s);
         const ran = window.__inlineRan === true;
         for (let i = 0; i < 100 && violations.length === 0; i++)
           await new Promise((r) => setTimeout(r, 20));
         const refuses = (f) => {
           try { f(); return false; } catch (e) { return e instanceof EvalError; }
         };
         const r = await fetch(location.href);
         return {
           ran, violations,
           evalRefused: refuses(() => eval('1')),
           functionRefused: refuses(() => new Function('return 1')),
           policy: r.headers.get('content-security-policy'),
         };`,
      );
      assert.equal(seen.ran, false, `${label}: an inline script ran`);
      assert.ok(seen.violations.includes('script-src-elem'), `${label}: ${seen.violations}`);
      assert.equal(seen.evalRefused, true, `${label}: eval ran`);
      assert.equal(seen.functionRefused, true, `${label}: new Function ran`);
      assert.match(seen.policy, /script-src 'self'(;|$)/);
      assert.doesNotMatch(seen.policy, /unsafe-inline|unsafe-eval/);
    }
  });

  test('reloading the core page writes the not-listening line before the page starts again', async () => {
    const line = 'native service: core is not listening';
    const before = app.readLog().length;
    await evalIn('core', 'setTimeout(() => location.reload(), 0)');
    await waitFor(() => app.readLog().slice(before).includes('core page started'), 10_000, 'start');
    const lines = app.readLog().slice(before);
    assert.ok(lines.includes(line), `no not-listening line in ${lines}`);
    assert.ok(lines.indexOf(line) < lines.indexOf('core page started'), `order: ${lines}`);
    await pageReady('core');
  });

  test(
    'the core hears that the toast is ready, whichever page loads second',
    async () => {
      for (const [reloaded, heard] of [
        ['toast', 'core toast is ready'],
        ['core', 'toast core is ready'],
        ['core', 'core toast is ready'],
      ]) {
        const before = app.readLog().length;
        await evalIn(reloaded, 'setTimeout(() => location.reload(), 0)');
        await waitFor(
          () => app.readLog().slice(before).includes(`${reloaded} page started`),
          10_000,
          `${reloaded} to restart`,
        );
        await pageReady(reloaded);
        await waitFor(() => app.readLog().slice(before).includes(heard), 5_000, heard);
      }
    },
  );
});

describe('setup', () => {
  test('a missing window stops the program with the setup-failure message', async () => {
    const { mkdtempSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join } = await import('node:path');
    for (const label of ['toast', 'core']) {
      // Off the session bus, so the running instance does not take this launch.
      const runtimeDir = mkdtempSync(join(tmpdir(), 'ortavo-runtime-'));
      try {
        const proc = launch(e2eProgram, [], {
          env: {
            ORTAVO_E2E_LEAVE_OUT_WINDOW: label,
            DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
            XDG_RUNTIME_DIR: runtimeDir,
          },
        });
        const ended = await exitWithin(proc, 30_000);
        if (!ended) await stopProcess(proc);
        assert.deepEqual(ended, { code: 1, signal: null }, label);
        assert.match(proc.stderr(), new RegExp(`^Ortavo setup failed: no window labelled "${label}"$`, 'm'));
      } finally {
        rmSync(runtimeDir, { recursive: true, force: true });
      }
    }
  });
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createCoreStart, createDesktopConfigPusher, desktopConfig, secondWarmUpAfterMs, trayGraceMs } from '../../pages/assets/core/start.js';
import { effectiveExclusions, parseDesktopSettings } from '../../pages/assets/lib/desktop_settings_schema.js';
import { fakeClock } from '../stub/fake-clock.mjs';
import { settle } from '../stub/promises.mjs';

const stored = parseDesktopSettings({ buttonDelayMs: 250, launchAtLogin: true });
const changed = parseDesktopSettings({ buttonDelayMs: 900, fixHotkey: 'Control+Alt+F', launchAtLogin: true });

/**
 * The start over fakes that all write to one recorder: `calls` holds every
 * dependency call and every log line, in the order they happened. A fake
 * named in `fail` rejects; `answers` overrides what a fake answers.
 */
function harness({ fail = [], answers = {}, during = {} } = {}) {
  const clock = fakeClock();
  const calls = [];
  const handlers = {};
  const fake = (name, answer) => async (...args) => {
    calls.push(args.length ? [name, ...args] : name);
    await during[name]?.(...args);
    if (fail.includes(name)) throw new Error(`${name} failed`);
    return name in answers ? answers[name] : answer;
  };
  const listener = (name) => async (handler) => {
    calls.push(name);
    if (fail.includes(name)) throw new TypeError(`${name} failed`);
    handlers[name] = handler;
  };
  const watcher = (name) => (handler) => {
    calls.push(name);
    handlers[name] = handler;
  };
  const deps = {
    onToastAction: listener('onToastAction'),
    onToastReady: listener('onToastReady'),
    onMenuPick: listener('onMenuPick'),
    onSelectionGesture: listener('onSelectionGesture'),
    onDoubleCopy: listener('onDoubleCopy'),
    onDismiss: listener('onDismiss'),
    onButtonClick: listener('onButtonClick'),
    onTray: listener('onTray'),
    toastController: {
      handleToastAction: fake('handleToastAction'),
      markToastReady: () => calls.push('markToastReady'),
      handleMenuPick: fake('handleMenuPick'),
      announceCoreReady: fake('announceCoreReady'),
    },
    buttonController: {
      handleGesture: fake('handleGesture'),
      handleDoubleCopy: fake('handleDoubleCopy'),
      handleDismiss: (reason) => calls.push(['handleDismiss', reason]),
      handleClick: fake('handleClick'),
    },
    trayController: {
      runAction: (id) => calls.push(['tray.runAction', id]),
      handle: (item) => calls.push(['tray.handle', item]),
      start: fake('tray.start'),
      pushActions: fake('tray.pushActions'),
    },
    servicesAnswerer: { start: fake('services.start'), announceAgain: fake('services.announceAgain') },
    hotkeys: { apply: fake('hotkeys.apply'), hold: fake('hotkeys.hold') },
    desktopConfigPusher: { apply: fake('pusher.apply') },
    setHotkeysSuspended: fake('setHotkeysSuspended'),
    watchHotkeysSuspended: watcher('watchHotkeysSuspended'),
    setPaused: fake('setPaused'),
    unregisterAllShortcuts: fake('unregisterAllShortcuts'),
    loadDesktopSettings: fake('loadDesktopSettings', stored),
    watchDesktopSettings: watcher('watchDesktopSettings'),
    watchSettings: watcher('watchSettings'),
    loadSettings: fake('loadSettings', { provider: 'cloud' }),
    everStored: fake('everStored', true),
    enableLaunchAtLogin: fake('enableLaunchAtLogin'),
    updateDesktopSettings: fake('updateDesktopSettings'),
    axTrusted: fake('axTrusted', true),
    showSettings: fake('showSettings'),
    trayShown: fake('trayShown', true),
    providerReady: fake('providerReady', true),
    fetchHealth: fake('fetchHealth', { status: 503 }),
    healthUrl: 'https://api.example/v1/health',
    trace: (line) => calls.push(line),
    setTimeout: clock.setTimeout,
  };
  return { start: createCoreStart(deps).start, calls, handlers, clock };
}

const lines = (calls) => calls.filter((c) => typeof c === 'string' && /^[a-z -]+: /.test(c));

describe('the core start', () => {
  test('runs its steps in order: listeners, Services, the toast, hotkeys, tray, configuration, login item, permission, ready, warm-up', async () => {
    const h = harness();
    await h.start();
    // The warm-up's answer may land before or after the start returns.
    assert.deepEqual(h.calls.filter((c) => c !== 'warm-up: health check done'), [
      'core: starting',
      'onToastAction',
      'onToastReady',
      'onMenuPick',
      'onSelectionGesture',
      'onDoubleCopy',
      'onDismiss',
      'onButtonClick',
      'onTray',
      'services.start',
      'announceCoreReady',
      ['setHotkeysSuspended', false],
      'watchHotkeysSuspended',
      ['setPaused', null],
      'unregisterAllShortcuts',
      'loadDesktopSettings',
      'watchDesktopSettings',
      ['hotkeys.apply', stored],
      'tray.start',
      'watchSettings',
      ['pusher.apply', stored],
      'everStored',
      'axTrusted',
      'trayShown',
      'core: ready',
      'loadSettings',
      'warm-up: health check',
      ['fetchHealth', 'https://api.example/v1/health'],
    ]);
  });

  test('a failure to listen, to read the desktop settings or of the first hotkey apply ends the start there', async () => {
    for (const [step, kind] of [
      ['onToastAction', 'TypeError'],
      ['onTray', 'TypeError'],
      ['loadDesktopSettings', 'Error'],
      ['hotkeys.apply', 'Error'],
    ]) {
      const h = harness({ fail: [step] });
      await h.start();
      const last = h.calls.at(-2);
      assert.equal(Array.isArray(last) ? last[0] : last, step, 'nothing runs after the failed step');
      assert.equal(h.calls.at(-1), `core: failed to start (${kind})`, step);
      assert.ok(!h.calls.includes('core: ready'), step);
    }
  });

  test('the failures it can live with are logged and the start goes on', async () => {
    const h = harness({ fail: ['setHotkeysSuspended', 'setPaused', 'unregisterAllShortcuts', 'axTrusted', 'showSettings'] });
    await h.start();
    assert.deepEqual(lines(h.calls).filter((c) => !c.startsWith('warm-up')), [
      'core: starting',
      'hotkeys: could not clear the suspension',
      'core: could not clear a pause from an earlier page',
      'core: could not release the earlier shortcuts',
      'core: ready',
    ]);
    // A permission that cannot be asked about counts as missing.
    assert.ok(h.calls.indexOf('showSettings') < h.calls.indexOf('core: ready'));
  });

  test('without the Accessibility permission the settings window comes forward before the page is ready', async () => {
    const h = harness({ answers: { axTrusted: false } });
    await h.start();
    assert.deepEqual(h.calls.slice(h.calls.indexOf('axTrusted'), h.calls.indexOf('core: ready') + 1), ['axTrusted', 'showSettings', 'trayShown', 'core: ready']);
  });

  test('without a tray the settings window opens on a first start, or later once the grace has passed and no provider is set up', async () => {
    const cases = [
      { what: 'a tray', tray: [true], everStored: false, ready: false, opens: null },
      { what: 'the tray cannot be asked about', tray: ['fail'], everStored: false, ready: false, opens: null },
      { what: 'no tray, the first start', tray: [false], everStored: false, ready: true, opens: 'before ready' },
      { what: 'no tray, a later start without a provider', tray: [false, false], everStored: true, ready: false, opens: 'after the grace' },
      { what: 'no tray, a later start with a provider', tray: [false, false], everStored: true, ready: true, opens: null },
      { what: 'a tray shows up during the grace', tray: [false, true], everStored: true, ready: false, opens: null },
      { what: 'the provider cannot be read', tray: [false, false], everStored: true, ready: 'fail', opens: null },
    ];
    for (const c of cases) {
      const answers = { everStored: c.everStored, providerReady: c.ready };
      const fail = [];
      if (c.ready === 'fail') fail.push('providerReady');
      const tray = [...c.tray];
      const h = harness({
        answers,
        fail,
        during: {
          trayShown: () => {
            const next = tray.shift();
            if (next === 'fail') fail.push('trayShown');
            else answers.trayShown = next;
          },
        },
      });
      await h.start();
      const beforeReady = h.calls.slice(h.calls.indexOf('trayShown'), h.calls.indexOf('core: ready'));
      assert.equal(beforeReady.includes('showSettings'), c.opens === 'before ready', c.what);
      h.clock.advance(trayGraceMs - 1);
      await settle();
      assert.equal(h.calls.filter((x) => x === 'showSettings').length, c.opens === 'before ready' ? 1 : 0, c.what);
      h.clock.advance(1);
      await settle();
      assert.equal(h.calls.filter((x) => x === 'showSettings').length, c.opens ? 1 : 0, c.what);
      assert.equal(h.calls.filter((x) => x === 'trayShown').length, c.tray.length, c.what);
      if (c.opens) assert.ok(h.calls.some((x) => typeof x === 'string' && x.startsWith('tray: none on this desktop')), c.what);
    }
  });

  test('launch at login is switched on and stored only when the desktop settings were never stored', async () => {
    const cases = [
      { what: 'a later start', answers: { everStored: true }, fail: [], want: [], line: null },
      {
        what: 'the first start',
        answers: { everStored: false },
        fail: [],
        want: ['enableLaunchAtLogin', ['updateDesktopSettings', { launchAtLogin: true }]],
        line: 'login item: a fresh install, Ortavo will open at login',
      },
      {
        what: 'the desktop refuses',
        answers: { everStored: false },
        fail: ['enableLaunchAtLogin'],
        want: ['enableLaunchAtLogin', ['updateDesktopSettings', { launchAtLogin: false }]],
        line: 'login item: the desktop would not take it',
      },
      {
        what: 'the write fails',
        answers: { everStored: false },
        fail: ['updateDesktopSettings'],
        want: ['enableLaunchAtLogin', ['updateDesktopSettings', { launchAtLogin: true }]],
        line: 'login item: the settings could not be written',
      },
      { what: 'the store cannot be read', answers: {}, fail: ['everStored'], want: [], line: 'login item: the settings could not be read, leaving it alone' },
    ];
    for (const c of cases) {
      const h = harness({ answers: c.answers, fail: c.fail });
      await h.start();
      const between = h.calls.slice(h.calls.indexOf('everStored') + 1, h.calls.indexOf('axTrusted'));
      assert.deepEqual(between.filter((x) => typeof x !== 'string' || !x.includes(': ')), c.want, c.what);
      if (c.line) assert.ok(h.calls.includes(c.line), c.what);
      assert.ok(h.calls.includes('core: ready'), c.what);
    }
  });

  test('a desktop settings change that overtakes the first apply is what stays applied and pushed', async () => {
    let h;
    h = harness({
      during: {
        // The settings window saves while the first hotkey apply is still out.
        'hotkeys.apply': (settings) => {
          if (settings === stored) h.handlers.watchDesktopSettings(changed);
        },
      },
    });
    await h.start();
    const applied = h.calls.filter((c) => Array.isArray(c) && c[0] === 'hotkeys.apply').map((c) => c[1]);
    const pushed = h.calls.filter((c) => Array.isArray(c) && c[0] === 'pusher.apply').map((c) => c[1]);
    assert.equal(applied.at(-1), changed);
    assert.deepEqual(pushed, [changed, changed]);
    assert.ok(h.calls.includes('services.announceAgain'));
  });

  test('events reach their controllers, and a handler that rejects is logged with its own line', async () => {
    const h = harness({ fail: ['handleGesture', 'handleDoubleCopy', 'handleClick'] });
    await h.start();
    h.handlers.onSelectionGesture({ x: 1, y: 2 });
    h.handlers.onDoubleCopy({ x: 1, y: 2, changeCount: 7 });
    h.handlers.onButtonClick();
    h.handlers.onDismiss('scroll');
    h.handlers.onTray({ item: 'action', id: 'action:fix' });
    h.handlers.onTray({ item: 'pause-1h' });
    h.handlers.onMenuPick('action:concise');
    h.handlers.onToastReady();
    h.handlers.watchHotkeysSuspended(true);
    h.handlers.watchSettings({ provider: 'cloud' });
    await settle();
    for (const want of [
      'toast is ready',
      'button: the gesture went nowhere',
      'double copy: went nowhere',
      'button: the click went nowhere',
      'markToastReady',
      'tray.pushActions',
    ])
      assert.ok(h.calls.includes(want), want);
    for (const want of [
      ['handleDismiss', 'scroll'],
      ['tray.runAction', 'action:fix'],
      ['tray.handle', 'pause-1h'],
      ['handleMenuPick', 'action:concise'],
      ['hotkeys.hold', 'recording', true],
    ])
      assert.ok(h.calls.some((c) => JSON.stringify(c) === JSON.stringify(want)), JSON.stringify(want));
  });

  test('the warm-up logs done for any answer, failed for none, and looks again 20 s later', async () => {
    const h = harness();
    await h.start();
    await settle();
    assert.ok(h.calls.includes('warm-up: health check done'));
    h.clock.advance(secondWarmUpAfterMs - 1);
    assert.ok(!h.calls.includes('warm-up: second check'));
    h.clock.advance(1);
    await settle();
    assert.ok(h.calls.includes('warm-up: second check done'));

    const failing = harness({ fail: ['fetchHealth'] });
    await failing.start();
    await settle();
    assert.ok(failing.calls.includes('warm-up: health check failed'));
  });

  const fetches = (h) => h.calls.filter((c) => Array.isArray(c) && c[0] === 'fetchHealth').length;

  test('with another provider, or unreadable settings, nothing is fetched at start or 20 s later', async () => {
    for (const options of [{ answers: { loadSettings: { provider: 'custom' } } }, { fail: ['loadSettings'] }]) {
      const h = harness(options);
      await h.start();
      h.clock.advance(secondWarmUpAfterMs);
      await settle();
      assert.equal(fetches(h), 0, JSON.stringify(options));
      assert.ok(!h.calls.some((c) => typeof c === 'string' && c.startsWith('warm-up')));
      assert.ok(h.calls.includes('core: ready'));
    }
  });

  test('a switch to the hosted service warms it, and a switch away drops its second check', async () => {
    const h = harness({ answers: { loadSettings: { provider: 'custom' } } });
    await h.start();
    h.handlers.watchSettings({ provider: 'custom', translateTo: 'fr' });
    assert.equal(fetches(h), 0, 'another change of a local setup reaches no host');
    h.handlers.watchSettings({ provider: 'cloud' });
    h.handlers.watchSettings({ provider: 'cloud', translateTo: 'de' });
    await settle();
    assert.equal(fetches(h), 1, 'once per switch, not per change');
    assert.ok(h.calls.includes('warm-up: health check done'));
    h.clock.advance(secondWarmUpAfterMs);
    await settle();
    assert.equal(fetches(h), 2);
    assert.ok(h.calls.includes('warm-up: second check done'));

    h.handlers.watchSettings({ provider: 'openai' });
    h.handlers.watchSettings({ provider: 'cloud' });
    h.handlers.watchSettings({ provider: 'custom' });
    h.clock.advance(secondWarmUpAfterMs);
    await settle();
    assert.equal(fetches(h), 3, 'the second check of a provider since left is not sent');
  });

  test('a change of provider before the start is ready warms nothing early', async () => {
    const h = harness({
      answers: { loadSettings: { provider: 'custom' } },
      during: { 'pusher.apply': () => h.handlers.watchSettings({ provider: 'cloud' }) },
    });
    await h.start();
    h.clock.advance(secondWarmUpAfterMs);
    await settle();
    assert.equal(fetches(h), 0);
  });
});

describe('the desktop configuration', () => {
  test('carries the gesture settings with a whole-millisecond delay and the effective exclusions', () => {
    for (const [delay, want] of [
      [250.5, 251],
      [0.4, 0],
      [1500, 1500],
      [400, 400],
    ]) {
      const settings = parseDesktopSettings({ buttonDelayMs: delay, doubleCopy: false, excluded: ['org.example.Editor'], removedBuiltins: ['com.apple.Terminal'] });
      assert.deepEqual(desktopConfig(settings), {
        floatingButton: true,
        buttonDelayMs: want,
        doubleCopy: false,
        excluded: effectiveExclusions(settings),
      });
      assert.ok(Number.isInteger(desktopConfig(settings).buttonDelayMs));
    }
  });

  test('a push the native side refuses is logged, not thrown', async () => {
    const log = [];
    const sent = [];
    const pusher = createDesktopConfigPusher({
      setDesktopConfig: async (config) => {
        sent.push(config);
        throw 'that command is not available from this window';
      },
      trace: (line) => log.push(line),
    });
    await pusher.apply(stored);
    assert.equal(sent.length, 1);
    assert.deepEqual(log, ['config: the desktop settings did not reach the listener']);
  });
});

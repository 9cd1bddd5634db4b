import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { actionItems, trayLabels } from '../../pages/assets/core/menu_items.js';
import {
  createTrayController,
  hourCheckPeriodMs,
  pauseForMs,
  trayActionDelayMs,
} from '../../pages/assets/core/tray_controller.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

/**
 * The controller over recording fakes. `fails` names the dependencies that
 * reject; `answers` gives a dependency a function to answer with. `skew`
 * moves the wall clock away from the timers' clock, as a sleeping machine does.
 */
function harness({ fails = [], answers = {} } = {}) {
  const clock = fakeClock();
  const calls = [];
  const log = [];
  const runs = [];
  const clockState = { skew: 0 };
  const fake = (name) => async (...args) => {
    calls.push(args.length ? [name, ...args] : name);
    if (fails.includes(name)) throw new Error(`${name} failed`);
    return answers[name]?.(...args);
  };
  const deps = {
    setTrayLabels: fake('setTrayLabels'),
    setTrayStatus: fake('setTrayStatus'),
    setTrayActions: fake('setTrayActions'),
    setPaused: fake('setPaused'),
    holdHotkeys: fake('holdHotkeys'),
    labels: trayLabels,
    loadTranslateTo: async () => {
      calls.push('loadTranslateTo');
      if (fails.includes('loadTranslateTo')) throw new Error('no settings');
      return answers.loadTranslateTo ? answers.loadTranslateTo() : 'de';
    },
    runAction: (run) => void runs.push(run),
    now: () => clock.now() + clockState.skew,
    pauseForMs,
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
  };
  return { tray: createTrayController(deps), clock, clockState, calls, log, runs };
}

describe('filling the tray menu', () => {
  test('sends the labels, then the action rows, then an empty status line', async () => {
    const h = harness();
    await h.tray.start();
    assert.deepEqual(h.calls, [
      ['setTrayLabels', trayLabels()],
      'loadTranslateTo',
      ['setTrayActions', actionItems('de')],
      ['setTrayStatus', ''],
    ]);
    assert.deepEqual(h.log, []);
  });

  const failures = [
    { fail: 'setTrayLabels', line: 'tray: the labels did not get there' },
    { fail: 'setTrayActions', line: 'tray: the actions did not get there' },
    { fail: 'setTrayStatus', line: 'tray: the status line did not get there' },
  ];
  for (const { fail, line } of failures) {
    test(`logs "${line}" and goes on with the rest`, async () => {
      const h = harness({ fails: [fail] });
      await h.tray.start();
      assert.equal(h.calls.length, 4);
      assert.deepEqual(h.log, [line]);
    });
  }

  test('names English in the Translate row when the settings cannot be read', async () => {
    const h = harness({ fails: ['loadTranslateTo'] });
    await h.tray.pushActions();
    assert.deepEqual(h.calls, ['loadTranslateTo', ['setTrayActions', actionItems('en')]]);
    assert.equal(actionItems('en')[4].title, 'Translate to English');
  });

  test('a push that read older settings than a later one sends nothing', async () => {
    const older = deferred();
    let reads = 0;
    const h = harness({ answers: { loadTranslateTo: () => (++reads === 1 ? older.promise : 'fr') } });
    const first = h.tray.pushActions();
    await h.tray.pushActions();
    older.resolve('de');
    await first;
    assert.deepEqual(h.calls.filter((c) => c[0] === 'setTrayActions'), [['setTrayActions', actionItems('fr')]]);
  });
});

describe('an action row', () => {
  test(`runs ${trayActionDelayMs} ms after the pick`, () => {
    const h = harness();
    h.tray.runAction('action:fix');
    h.clock.advance(trayActionDelayMs - 1);
    assert.deepEqual(h.runs, []);
    h.clock.advance(1);
    assert.deepEqual(h.runs, [{ action: 'fix' }]);
    assert.deepEqual(h.log, ['tray: running fix']);
  });

  test('picked again within the delay replaces the first pick', () => {
    const h = harness();
    h.tray.runAction('action:fix');
    h.clock.advance(300);
    h.tray.runAction('translate:fr');
    h.clock.advance(trayActionDelayMs - 1);
    assert.deepEqual(h.runs, []);
    h.clock.advance(1);
    assert.deepEqual(h.runs, [{ action: 'translate', targetLanguage: 'fr' }]);
  });

  test('is dropped when Ortavo was paused in the meantime', async () => {
    const h = harness();
    h.tray.runAction('action:concise');
    await h.tray.handle('pause');
    h.clock.advance(trayActionDelayMs);
    assert.deepEqual(h.runs, []);
    assert.equal(h.log.at(-1), 'tray: the action was dropped, Ortavo was paused in the meantime');
  });

  test('that is not an action is ignored, and cancels a pending pick', () => {
    const h = harness();
    h.tray.runAction('action:fix');
    for (const id of ['settings', 'translate-pick', 'action:bogus', 'translate:xx', 42]) h.tray.runAction(id);
    h.clock.advance(trayActionDelayMs);
    assert.deepEqual(h.runs, []);
    assert.deepEqual(h.log, [
      'tray: ignoring settings',
      'tray: ignoring translate-pick',
      'tray: ignoring action:bogus',
      'tray: ignoring translate:xx',
      'tray: ignoring 42',
    ]);
  });
});

describe('pausing and resuming', () => {
  test('each item holds or frees the hotkeys on the right side of the pause', async () => {
    const cases = [
      { item: 'pause-1h', calls: (until) => [['holdHotkeys', true], ['setPaused', until]], paused: true, line: 'tray: paused for an hour' },
      { item: 'pause', calls: () => [['holdHotkeys', true], ['setPaused', 'forever']], paused: true, line: 'tray: paused until the user says otherwise' },
      { item: 'resume', calls: () => [['setPaused', null], ['holdHotkeys', false]], paused: false, line: 'tray: resumed' },
      { item: 'dance', calls: () => [], paused: false, line: undefined },
    ];
    for (const c of cases) {
      const h = harness();
      await h.tray.handle(c.item);
      assert.deepEqual(h.calls, c.calls(h.clock.now() + pauseForMs), c.item);
      assert.equal(h.tray.isPaused(), c.paused, c.item);
      assert.equal(h.log.at(-1), c.line, c.item);
    }
  });

  test('for an hour resumes by itself when the hour is up', async () => {
    const h = harness();
    await h.tray.handle('pause-1h');
    h.calls.length = 0;
    h.clock.advance(pauseForMs - 1);
    assert.ok(h.tray.isPaused());
    h.clock.advance(1);
    await settle();
    assert.equal(h.tray.isPaused(), false);
    assert.deepEqual(h.calls, [['setPaused', null], ['holdHotkeys', false]]);
    assert.equal(h.log.at(-1), 'tray: the hour is up, Ortavo is back');
    assert.equal(h.clock.pending(), 0);
  });

  const checks = [
    { early: 50, resumed: true },
    { early: 51, resumed: false },
  ];
  for (const { early, resumed } of checks) {
    test(`for an hour: a check that finds the clock ${early} ms short of the end ${resumed ? 'resumes' : 'waits'}`, async () => {
      const h = harness();
      const until = h.clock.now() + pauseForMs;
      await h.tray.handle('pause-1h');
      // The timers slept through most of the hour; the wall clock did not.
      h.clockState.skew = until - early - (h.clock.now() + hourCheckPeriodMs);
      h.clock.advance(hourCheckPeriodMs);
      await settle();
      assert.equal(h.tray.isPaused(), !resumed);
      assert.equal(h.log.includes('tray: the hour is up, Ortavo is back'), resumed);
    });
  }

  test('for an hour, then resumed, stops the hour timers: nothing resumes again later', async () => {
    const h = harness();
    await h.tray.handle('pause-1h');
    await h.tray.handle('resume');
    assert.equal(h.clock.pending(), 0);
    h.calls.length = 0;
    h.clock.advance(2 * pauseForMs);
    await settle();
    assert.deepEqual(h.calls, []);
    assert.ok(!h.log.includes('tray: the hour is up, Ortavo is back'));
  });

  test('until resumed never ends by itself, also after an earlier hour pause', async () => {
    const h = harness();
    await h.tray.handle('pause-1h');
    await h.tray.handle('pause');
    assert.equal(h.clock.pending(), 0);
    h.clock.advance(2 * pauseForMs);
    await settle();
    assert.ok(h.tray.isPaused());
    assert.deepEqual(h.calls.at(-1), ['setPaused', 'forever']);
  });

  test('a resume right after a pause reaches the hotkeys and the listener after the pause has', async () => {
    const hold = deferred();
    const h = harness({ answers: { holdHotkeys: (on) => (on ? hold.promise : undefined) } });
    const pausing = h.tray.handle('pause');
    const resuming = h.tray.handle('resume');
    assert.equal(h.tray.isPaused(), false);
    hold.resolve();
    await Promise.all([pausing, resuming]);
    assert.deepEqual(h.calls, [['holdHotkeys', true], ['setPaused', 'forever'], ['setPaused', null], ['holdHotkeys', false]]);
  });

  const failures = [
    { item: 'pause', fail: 'holdHotkeys', line: 'tray: hotkeys stayed registered' },
    { item: 'pause', fail: 'setPaused', line: 'tray: the pause did not reach the listener' },
    { item: 'resume', fail: 'setPaused', line: 'tray: the pause did not reach the listener' },
    { item: 'resume', fail: 'holdHotkeys', line: 'tray: hotkeys stayed off' },
  ];
  for (const { item, fail, line } of failures) {
    test(`"${item}" with a failing ${fail} logs "${line}" and still makes both calls`, async () => {
      const h = harness({ fails: [fail] });
      await h.tray.handle(item);
      assert.equal(h.calls.length, 2);
      assert.equal(h.log.at(-1), line);
    });
  }
});

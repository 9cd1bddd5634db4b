import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createOrchestrator } from '../../pages/assets/core/orchestrator.js';
import { actionMenuItems } from '../../pages/assets/core/menu_items.js';
import { createToastController, menuTextHoldMs, panelTimeoutMs } from '../../pages/assets/core/toast_controller.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

const loading = { kind: 'loading', label: 'Fixing grammar…' };
const replaced = { kind: 'replaced', language: 'en', action: 'fix', canUndo: true };
const result = { kind: 'result', text: 'this is good', language: 'en', action: 'fix' };
const error = { kind: 'error', message: 'Select some text first.', settingsRelated: false, canRetry: false };
const undoFailed = {
  kind: 'error',
  message: 'Ortavo could not undo the change. Press Ctrl+Z in the app to undo it yourself.',
  settingsRelated: false,
  canRetry: false,
};
const selection = { text: 'this are bad', rect: null, app: 'Mousepad', sourceId: 7 };

/**
 * The controller over recording fakes; `calls` holds every dependency call
 * in order, `sent` the states with their seq, `menus` the items of every
 * menu shown. An answer that is an Error or a text is thrown; one that is a
 * function is called, and what it gives is answered, or thrown when an Error.
 */
function harness(overrides = {}) {
  const clock = fakeClock();
  const calls = [];
  const log = [];
  const sent = [];
  const menus = [];
  const step = (name, answer) => async (...args) => {
    calls.push(args.length ? [name, ...args] : name);
    const value = typeof answer === 'function' ? await answer(...args) : answer;
    if (value instanceof Error || typeof answer === 'string') throw value;
    return value;
  };
  const orchestrator = {
    isRunning: () => overrides.running ?? false,
    run: step('run'),
    undo: step('undo', overrides.undone ?? true),
    copyResult: step('copyResult'),
    retry: step('retry'),
    rerun: step('rerun'),
    cancel: () => void calls.push('cancel'),
    forget: () => void calls.push('forget'),
    generation: () => 0,
    ...overrides.orchestrator,
  };
  const controller = createToastController({
    orchestrator,
    sendToastState: async (state, seq) => {
      sent.push({ state, seq });
      if (overrides.sendFails) throw new Error('no toast window');
    },
    sendCoreReady: step('sendCoreReady', overrides.coreReadyFails),
    hideToastPanel: step('hide', overrides.hideFails),
    showSettings: step('showSettings', overrides.settingsFails),
    readSelection: step('readSelection', 'read' in overrides ? overrides.read : selection),
    copySelection: step('copySelection', overrides.copied ?? null),
    showMenu: async (items, at) => {
      menus.push(items);
      return step('showMenu', overrides.shown ?? true)(...(at ? [at] : []));
    },
    loadTranslateTo: step('loadTranslateTo', () => overrides.translateTo ?? 'de'),
    hideFloatingButton: 'hideFloatingButton' in overrides ? overrides.hideFloatingButton : () => void calls.push('hideButton'),
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { controller, clock, calls, log, sent, menus };
}

describe('showing a toast', () => {
  test('numbers the states from 1 in the order they are shown, and a ready toast gets the current one again', async () => {
    const h = harness();
    h.controller.markToastReady();
    assert.deepEqual(h.sent, []);
    h.controller.showToast(loading);
    h.controller.showToast(replaced);
    h.controller.markToastReady();
    assert.deepEqual(h.sent, [
      { state: loading, seq: 1 },
      { state: replaced, seq: 2 },
      { state: replaced, seq: 2 },
    ]);
    assert.deepEqual(h.log, ['toast: loading', 'toast: replaced', 'toast: the window is listening, sending what it should be showing']);
    await h.controller.handleToastAction({ kind: 'close' });
    h.controller.markToastReady();
    h.controller.showToast(error);
    assert.deepEqual(h.sent.slice(3), [{ state: error, seq: 3 }]);
  });

  test('a loading state takes the floating button away, the others leave it', () => {
    const h = harness();
    for (const state of [replaced, result, error, loading]) h.controller.showToast(state);
    assert.deepEqual(h.calls, ['hideButton']);
  });

  test('works without a floating button', () => {
    const h = harness({ hideFloatingButton: undefined });
    h.controller.showToast(loading);
    assert.deepEqual(h.sent, [{ state: loading, seq: 1 }]);
  });

  test('a state that does not reach the toast is logged', async () => {
    const h = harness({ sendFails: true });
    h.controller.showToast(error);
    await settle();
    assert.equal(h.log.at(-1), 'toast: the state did not reach it');
  });

  const timeouts = [
    { state: loading, ms: null },
    { state: replaced, ms: 15_000 },
    { state: error, ms: 30_000 },
    { state: result, ms: 30_000 },
  ];
  for (const { state, ms } of timeouts) {
    test(`a ${state.kind} toast that nobody dismisses ${ms ? `is taken away after ${ms} ms` : 'stays'}`, async () => {
      assert.equal(panelTimeoutMs[state.kind], ms);
      const h = harness();
      h.controller.showToast(state);
      h.calls.length = 0;
      h.clock.advance((ms ?? 600_000) - 1);
      assert.deepEqual(h.calls, []);
      h.clock.advance(1);
      await settle();
      assert.deepEqual(h.calls, ms ? ['forget', 'hide'] : []);
      if (ms) assert.ok(h.log.includes('toast: taking it away, nothing dismissed it'));
    });
  }

  test('a new state starts its own time-out in place of the last one', () => {
    const h = harness();
    h.controller.showToast(replaced);
    h.clock.advance(14_000);
    h.controller.showToast(loading);
    h.clock.advance(60_000);
    assert.ok(!h.calls.includes('hide'));
    h.controller.showToast(error);
    h.clock.advance(30_000);
    assert.ok(h.calls.includes('hide'));
  });
});

describe('the toast actions', () => {
  const cases = [
    { action: { kind: 'undo' }, calls: ['hide', 'undo', 'forget'] },
    { action: { kind: 'copy' }, calls: ['copyResult', 'forget', 'hide'] },
    { action: { kind: 'retry' }, calls: ['hide', 'retry'] },
    { action: { kind: 'try-as', action: 'friendly' }, calls: ['hide', ['rerun', { action: 'friendly' }]] },
    { action: { kind: 'change-language', language: 'hr' }, calls: ['hide', ['rerun', { language: 'hr' }]] },
    { action: { kind: 'translate-to', targetLanguage: 'fr' }, calls: ['hide', ['rerun', { action: 'translate', targetLanguage: 'fr' }]] },
    { action: { kind: 'settings' }, calls: ['showSettings', 'forget', 'hide'] },
    { action: { kind: 'close' }, calls: ['forget', 'hide'] },
    { action: { kind: 'close' }, over: loading, calls: ['cancel', 'forget', 'hide'] },
    { action: { kind: 'dance' }, calls: [] },
  ];
  for (const c of cases) {
    test(`"${c.action.kind}" over a ${(c.over ?? replaced).kind} toast: ${JSON.stringify(c.calls)}`, async () => {
      const h = harness();
      h.controller.showToast(c.over ?? replaced);
      h.calls.length = 0;
      await h.controller.handleToastAction(c.action);
      assert.deepEqual(h.calls, c.calls);
      assert.equal(h.log.at(-1), `toast action: ${c.action.kind}`);
    });
  }

  test('a dismissed toast leaves no time-out behind and nothing to send again', async () => {
    const h = harness();
    h.controller.showToast(result);
    await h.controller.handleToastAction({ kind: 'copy' });
    assert.equal(h.clock.pending(), 0);
    h.controller.markToastReady();
    assert.equal(h.sent.length, 1);
  });

  const failures = [
    { name: 'a panel that will not hide stops a retry', deps: { hideFails: 'hide_panel failed' }, action: { kind: 'retry' }, calls: ['hide'], line: 'toast action retry failed (?)' },
    { name: 'a failed undo skips the forget', deps: { orchestrator: { undo: async () => { throw new TypeError('x'); } } }, action: { kind: 'undo' }, calls: ['hide'], line: 'toast action undo failed (TypeError)' },
    { name: 'a settings window that will not open keeps the toast', deps: { settingsFails: new Error('no window') }, action: { kind: 'settings' }, calls: ['showSettings'], line: 'toast action settings failed (Error)' },
    { name: 'a panel that will not hide on close is only logged', deps: { hideFails: 'hide_panel failed' }, action: { kind: 'close' }, calls: ['forget', 'hide'], line: 'toast: could not hide the panel' },
  ];
  for (const c of failures) {
    test(c.name, async () => {
      const h = harness(c.deps);
      h.controller.showToast(replaced);
      h.calls.length = 0;
      await h.controller.handleToastAction(c.action);
      assert.deepEqual(h.calls, c.calls);
      assert.equal(h.log.at(-1), c.line);
    });
  }
});

describe('an undo', () => {
  test('that the orchestrator refuses says so on an error toast, shown after the forget', async () => {
    const h = harness({ undone: false });
    h.controller.showToast(replaced);
    h.calls.length = 0;
    await h.controller.handleToastAction({ kind: 'undo' });
    assert.deepEqual(h.calls, ['hide', 'undo', 'forget']);
    assert.deepEqual(h.sent.at(-1), { state: undoFailed, seq: 2 });
    // Still the current toast, so the forget came first, with its own time-out.
    h.controller.markToastReady();
    assert.deepEqual(h.sent.at(-1), { state: undoFailed, seq: 2 });
    h.clock.advance(30_000);
    await settle();
    assert.deepEqual(h.calls.slice(-2), ['forget', 'hide']);
  });

  test('that is posted shows nothing new', async () => {
    const h = harness();
    h.controller.showToast(replaced);
    await h.controller.handleToastAction({ kind: 'undo' });
    assert.equal(h.sent.length, 1);
    assert.equal(h.clock.pending(), 0);
  });
});

describe('opening the action menu', () => {
  test('shows the action menu, naming the stored Translate target, at the point given or at the pointer', async () => {
    const h = harness();
    await h.controller.openActionMenu({ at: { x: 10, y: 20 } });
    await h.controller.openActionMenu();
    assert.deepEqual(h.calls, ['readSelection', 'loadTranslateTo', ['showMenu', { x: 10, y: 20 }], 'readSelection', 'loadTranslateTo', 'showMenu']);
    assert.deepEqual(h.menus, [actionMenuItems('de'), actionMenuItems('de')]);
    assert.equal(h.menus[0][4].title, 'Translate to German');
  });

  // Where the text comes from, and what a pick after the menu then runs on.
  const sources = [
    {
      name: 'a text in hand is used as it is',
      options: { text: 'hello wrld', sourceId: 3 },
      calls: ['loadTranslateTo', 'showMenu'],
      run: { action: 'fix', text: 'hello wrld', sourceId: 3, source: 'menu' },
    },
    {
      name: 'a text in hand without a place leaves the place out of the run',
      options: { text: 'hello wrld' },
      calls: ['loadTranslateTo', 'showMenu'],
      run: { action: 'fix', text: 'hello wrld', source: 'menu' },
    },
    {
      name: 'the selection is read, and nothing is copied when the read answers',
      calls: ['readSelection', 'loadTranslateTo', 'showMenu'],
      run: { action: 'fix', text: 'this are bad', sourceId: 7, source: 'menu' },
    },
    {
      name: 'a selection that cannot be read is copied',
      deps: { read: null, copied: { text: 'from the terminal', sourceId: 9 } },
      calls: ['readSelection', 'copySelection', 'loadTranslateTo', 'showMenu'],
      run: { action: 'fix', text: 'from the terminal', sourceId: 9, source: 'menu' },
    },
    {
      name: 'nothing read and nothing copied shows nothing',
      deps: { read: null, copied: null },
      calls: ['readSelection', 'copySelection'],
      line: 'menu: nothing selected',
    },
    {
      name: 'a blank selection shows nothing',
      deps: { read: { ...selection, text: ' \n\t ' } },
      calls: ['readSelection'],
      line: 'menu: nothing selected',
    },
    {
      name: 'a blank text in hand shows nothing',
      options: { text: '   ', sourceId: 3 },
      calls: [],
      line: 'menu: nothing selected',
    },
    {
      name: 'a busy orchestrator reads nothing and shows nothing',
      deps: { running: true },
      calls: [],
      line: 'menu: a run is in flight, this request draws nothing',
    },
  ];
  for (const c of sources) {
    test(c.name, async () => {
      const h = harness(c.deps);
      await h.controller.openActionMenu(c.options);
      assert.deepEqual(h.calls, c.calls);
      if (c.line) {
        assert.deepEqual(h.log, [c.line]);
        assert.equal(h.clock.pending(), 0);
        return;
      }
      await h.controller.handleMenuPick('action:fix');
      assert.deepEqual(h.calls.at(-1), ['run', c.run]);
    });
  }

  const holds = [
    { after: menuTextHoldMs - 1, run: true },
    { after: menuTextHoldMs, run: false },
  ];
  for (const c of holds) {
    test(`a pick ${c.after} ms after the menu answered ${c.run ? 'runs on its text' : 'finds no text behind it'}`, async () => {
      const h = harness();
      await h.controller.openActionMenu();
      h.clock.advance(c.after);
      await h.controller.handleMenuPick('translate:fr');
      if (c.run) {
        assert.deepEqual(h.calls.at(-1), ['run', { action: 'translate', text: 'this are bad', sourceId: 7, targetLanguage: 'fr', source: 'menu' }]);
        assert.deepEqual(h.log, []);
      } else {
        assert.ok(!h.calls.some((call) => call[0] === 'run'));
        assert.deepEqual(h.log, ['menu: that menu is closed, letting go of the text it was opened on', 'menu: a pick arrived with no text behind it']);
      }
    });
  }

  test('a pick while the menu is still up runs on the text it was opened on', async () => {
    const shown = deferred();
    const h = harness({ shown: () => shown.promise });
    const opened = h.controller.openActionMenu();
    await settle();
    await h.controller.handleMenuPick('action:concise');
    assert.deepEqual(h.calls.at(-1), ['run', { action: 'concise', text: 'this are bad', sourceId: 7, source: 'menu' }]);
    shown.resolve(true);
    await opened;
  });

  test('a second request while one is being shown draws nothing, and one after it has answered does', async () => {
    const shown = deferred();
    const h = harness({ shown: () => shown.promise });
    const first = h.controller.openActionMenu();
    await h.controller.openActionMenu({ text: 'other' });
    assert.deepEqual(h.log, ['menu: one is already up, this request draws nothing']);
    shown.resolve(true);
    await first;
    await h.controller.openActionMenu({ text: 'other' });
    assert.equal(h.menus.length, 2);
  });

  test('a menu the native side did not draw leaves nothing to pick from', async () => {
    const h = harness({ shown: false });
    await h.controller.openActionMenu();
    await h.controller.handleMenuPick('action:fix');
    assert.deepEqual(h.log, [
      'menu: the native side already had a menu up, this request drew nothing',
      'menu: a pick arrived with no text behind it',
    ]);
  });

  test('a request that draws no menu still lets go of the last menu\'s text in time', async () => {
    let read = selection;
    const h = harness({ read: () => read });
    await h.controller.openActionMenu();
    h.clock.advance(500);
    read = null;
    await h.controller.openActionMenu();
    h.clock.advance(menuTextHoldMs);
    await h.controller.handleMenuPick('action:fix');
    assert.equal(h.log.at(-1), 'menu: a pick arrived with no text behind it');
  });

  const failures = [
    { name: 'a selection read', deps: { read: () => new Error('read_selection failed') } },
    { name: 'the settings read', deps: { translateTo: new TypeError('no settings') } },
    { name: 'the menu call', deps: { shown: () => new Error('the action menu may only be opened on the main thread') } },
  ];
  for (const c of failures) {
    test(`a failure of ${c.name} passes on and leaves the menu free to open again`, async () => {
      const h = harness(c.deps);
      await assert.rejects(h.controller.openActionMenu());
      await h.controller.handleMenuPick('action:fix');
      assert.deepEqual(h.log, ['menu: a pick arrived with no text behind it']);
      await assert.rejects(h.controller.openActionMenu());
      assert.ok(!h.log.includes('menu: one is already up, this request draws nothing'));
    });
  }

  // The toast of the last run goes away by itself while the user is in the
  // menu: by the core's time-out, or by the toast page's own auto-close,
  // which arrives as a close.
  const goings = [
    { name: "the core's time-out", away: (h) => h.clock.advance(menuTextHoldMs / 2) },
    { name: "the toast's own close", away: (h) => h.controller.handleToastAction({ kind: 'close' }) },
  ];
  for (const going of goings) {
    for (const answeredFirst of [false, true]) {
      test(`a toast taken away by ${going.name} ${answeredFirst ? 'just after the menu answered' : 'while the menu is up'} keeps the menu's text for its pick`, async () => {
        const shown = deferred();
        const h = harness({ shown: () => shown.promise });
        h.controller.showToast(replaced);
        h.clock.advance(panelTimeoutMs.replaced - menuTextHoldMs / 2);
        const opened = h.controller.openActionMenu();
        await settle();
        if (answeredFirst) {
          shown.resolve(true);
          await opened;
        }
        await going.away(h);
        await settle();
        assert.deepEqual(h.calls.slice(-2), ['forget', 'hide']);
        await h.controller.handleMenuPick('action:concise');
        assert.deepEqual(h.calls.at(-1), ['run', { action: 'concise', text: 'this are bad', sourceId: 7, source: 'menu' }]);
        assert.ok(!h.log.includes('menu: a pick arrived with no text behind it'));
        shown.resolve(true);
        await opened;
        // The text still goes with the menu's hold.
        h.clock.advance(menuTextHoldMs);
        await h.controller.handleMenuPick('action:fix');
        assert.equal(h.log.at(-1), 'menu: a pick arrived with no text behind it');
      });
    }
  }
});

describe('a pick in the action menu', () => {
  test('of an id this page did not build is ignored', async () => {
    const h = harness();
    await h.controller.openActionMenu();
    h.calls.length = 0;
    for (const id of ['translate-pick', 'action:bogus', 'translate:xx', '', 42]) await h.controller.handleMenuPick(id);
    assert.deepEqual(h.calls, []);
    assert.deepEqual(h.log, ['menu: ignoring translate-pick', 'menu: ignoring action:bogus', 'menu: ignoring translate:xx', 'menu: ignoring ', 'menu: ignoring 42']);
  });

  const settings = [
    { name: 'opens the settings window, also while a run is in flight', deps: { running: true }, log: [] },
    { name: 'logs a settings window that will not open', deps: { settingsFails: new Error('no window') }, log: ['menu: could not open the settings window'] },
  ];
  for (const c of settings) {
    test(`of settings ${c.name}`, async () => {
      const h = harness(c.deps);
      await h.controller.handleMenuPick('settings');
      assert.deepEqual(h.calls, ['showSettings']);
      assert.deepEqual(h.log, c.log);
    });
  }

  test('while a run is in flight is dropped', async () => {
    const deps = { running: false };
    const h = harness(deps);
    await h.controller.openActionMenu();
    deps.running = true;
    await h.controller.handleMenuPick('action:fix');
    assert.ok(!h.calls.some((call) => call[0] === 'run'));
    assert.deepEqual(h.log, ['menu: a run is in flight, this pick is dropped']);
  });
});

test('core-ready is announced, and a failure to announce it is logged', async () => {
  for (const fails of [undefined, new Error('no toast window')]) {
    const h = harness({ coreReadyFails: fails });
    await h.controller.announceCoreReady();
    assert.deepEqual(h.calls, ['sendCoreReady']);
    assert.deepEqual(h.log, fails ? ['toast: could not say core is listening'] : []);
  }
});

/**
 * A real orchestrator and toast controller wired to each other, over fakes of
 * an editor holding a selection; `deps` replaces the orchestrator's, and
 * `hideToastPanel` and `showSettings` the controller's.
 */
function wiredToasts({ hideToastPanel = async () => {}, showSettings = async () => {}, ...deps } = {}) {
  const clock = fakeClock();
  const log = [];
  const sent = [];
  /** @type {ReturnType<typeof createToastController>} */
  let toasts;
  const orchestrator = createOrchestrator({
    axTrusted: async () => true,
    frontAppExcluded: async () => false,
    showSettings: async () => {},
    readSelection: async () => ({ text: 'this are bad', rect: null, app: 'Mousepad', sourceId: 7 }),
    copySelection: async () => null,
    replaceSelection: async () => 'pasted',
    undoInFrontApp: async () => true,
    writeClipboard: async () => {},
    performRewrite: async () => ({ ok: true, text: 'this is good', language: 'en' }),
    showToast: (state) => toasts.showToast(state),
    now: clock.now,
    trace: (line) => log.push(line),
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    ...deps,
  });
  toasts = createToastController({
    orchestrator,
    sendToastState: async (state, seq) => void sent.push({ state, seq }),
    sendCoreReady: async () => {},
    hideToastPanel,
    showSettings,
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { orchestrator, toasts, clock, log, sent };
}

test('closing the loading toast of a run cancels it, and the run forgets itself when it ends', async () => {
  let answer;
  const { orchestrator, toasts, log, sent } = wiredToasts({
    performRewrite: () => new Promise((resolve) => (answer = resolve)),
  });
  const run = orchestrator.run({ action: 'fix', source: 'hotkey' });
  await settle();
  await toasts.handleToastAction({ kind: 'close' });
  answer({ ok: true, text: 'this is good', language: 'en' });
  await run;
  assert.deepEqual(sent, [{ state: loading, seq: 1 }]);
  assert.deepEqual(log.filter((l) => l.startsWith('cancel') || l.startsWith('forget') || l.startsWith('the run')), [
    'cancel: the run in flight will drop its answer',
    'forget: a run is still in flight',
    'the run was cancelled, dropping the answer',
    'forget: the text and the result are gone',
  ]);
});

test('a Copy the clipboard refuses keeps the result toast up and says so; a Copy that works then closes it', async () => {
  const hidden = [];
  let refuses = true;
  const { orchestrator, toasts, clock, log, sent } = wiredToasts({
    // The place moved: the answer waits on the toast for a Copy.
    replaceSelection: async () => 'copied',
    writeClipboard: async () => {
      if (refuses) throw new Error('the clipboard is not available');
    },
    hideToastPanel: async () => void hidden.push('hide'),
  });
  await orchestrator.run({ action: 'fix', source: 'hotkey' });
  assert.deepEqual(sent.at(-1), { state: result, seq: 2 });

  await toasts.handleToastAction({ kind: 'copy' });
  const copyFailed = 'Ortavo could not put the text on the clipboard. Select it above and copy it yourself.';
  assert.deepEqual(sent.at(-1), { state: { ...result, note: copyFailed }, seq: 3 });
  assert.deepEqual(hidden, []);
  assert.ok(log.includes('copy: the clipboard refused'));
  // Still up, with the whole time of a result toast ahead of it.
  clock.advance(panelTimeoutMs.result - 1);
  assert.deepEqual(hidden, []);

  refuses = false;
  await toasts.handleToastAction({ kind: 'copy' });
  assert.deepEqual(hidden, ['hide']);
  assert.equal(sent.length, 3);
});

describe('a toast action that waits while a new run starts', () => {
  // The action's step that is held until the new run has sent its loading toast.
  const cases = [
    { name: 'an Undo held while the panel hides', action: 'undo', held: 'hideToastPanel' },
    { name: 'an Undo the native side posts meanwhile', action: 'undo', held: 'undoInFrontApp', answer: true },
    { name: 'a Copy', action: 'copy', firstPaste: 'copied', held: 'writeClipboard' },
    { name: 'an Open settings', action: 'settings', held: 'showSettings' },
  ];
  for (const c of cases) {
    test(`${c.name} leaves the new run its toast, and closing that toast cancels the run`, async () => {
      const held = deferred();
      let holding = true;
      // The first call of the held step waits for the test; later ones answer at once.
      const hold = async () => {
        if (!holding) return c.answer;
        holding = false;
        return held.promise;
      };
      const engine = deferred();
      let asked = 0;
      const pasted = [];
      const h = wiredToasts({
        [c.held]: hold,
        performRewrite: async () => (asked++ === 0 ? { ok: true, text: 'this is good', language: 'en' } : engine.promise),
        replaceSelection: async (text) => {
          pasted.push(text);
          return pasted.length === 1 ? (c.firstPaste ?? 'pasted') : 'pasted';
        },
      });
      await h.orchestrator.run({ action: 'fix', source: 'hotkey' });
      const acted = h.toasts.handleToastAction({ kind: c.action });
      await settle();
      const next = h.orchestrator.run({ action: 'fix', source: 'hotkey' });
      await settle();
      const newRun = h.sent.at(-1);
      assert.deepEqual(newRun.state, loading);
      held.resolve(c.answer);
      await acted;

      assert.deepEqual(h.sent.at(-1), newRun, 'nothing covers the new run\'s toast');
      assert.ok(h.log.includes(`toast action ${c.action}: a newer run has the toast, leaving it alone`));
      h.toasts.markToastReady();
      assert.deepEqual(h.sent.at(-1), newRun, 'the new run\'s toast is still the one to show');
      await h.toasts.handleToastAction({ kind: 'close' });
      engine.resolve({ ok: true, text: 'this is better', language: 'en' });
      await next;
      assert.equal(pasted.length, 1, 'the cancelled run pastes nothing');
      assert.ok(h.log.includes('the run was cancelled, dropping the answer'));
    });
  }
});

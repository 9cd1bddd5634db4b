import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createOrchestrator } from '../../pages/assets/core/orchestrator.js';
import { createToastController, panelTimeoutMs } from '../../pages/assets/core/toast_controller.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

const loading = { kind: 'loading', label: 'Fixing grammar…' };
const replaced = { kind: 'replaced', language: 'en', action: 'fix', canUndo: true };
const result = { kind: 'result', text: 'this is good', language: 'en', action: 'fix' };
const error = { kind: 'error', message: 'Select some text first.', settingsRelated: false, canRetry: false };

/**
 * The controller over recording fakes; `calls` holds every dependency call
 * in order, `sent` the states with their seq.
 */
function harness(overrides = {}) {
  const clock = fakeClock();
  const calls = [];
  const log = [];
  const sent = [];
  const step = (name, answer) => async (...args) => {
    calls.push(args.length ? [name, ...args] : name);
    if (answer instanceof Error || typeof answer === 'string') throw answer;
    return answer;
  };
  const orchestrator = {
    undo: step('undo', true),
    copyResult: step('copyResult'),
    retry: step('retry'),
    rerun: step('rerun'),
    cancel: () => void calls.push('cancel'),
    forget: () => void calls.push('forget'),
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
    hideFloatingButton: 'hideFloatingButton' in overrides ? overrides.hideFloatingButton : () => void calls.push('hideButton'),
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { controller, clock, calls, log, sent };
}

const settle = () => new Promise((r) => setImmediate(r));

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

test('core-ready is announced, and a failure to announce it is logged', async () => {
  for (const fails of [undefined, new Error('no toast window')]) {
    const h = harness({ coreReadyFails: fails });
    await h.controller.announceCoreReady();
    assert.deepEqual(h.calls, ['sendCoreReady']);
    assert.deepEqual(h.log, fails ? ['toast: could not say core is listening'] : []);
  }
});

test('closing the loading toast of a run cancels it, and the run forgets itself when it ends', async () => {
  const clock = fakeClock();
  const log = [];
  let answer;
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
    performRewrite: () => new Promise((resolve) => (answer = resolve)),
    showToast: (state) => toasts.showToast(state),
    now: clock.now,
    trace: (line) => log.push(line),
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
  });
  toasts = createToastController({
    orchestrator,
    sendToastState: async (state, seq) => void sent.push({ state, seq }),
    sendCoreReady: async () => {},
    hideToastPanel: async () => {},
    showSettings: async () => {},
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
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

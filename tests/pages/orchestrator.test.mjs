import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createOrchestrator } from '../../pages/assets/core/orchestrator.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

const noPermission = 'Ortavo needs the Accessibility permission to read your selection.';
const excludedApp = 'Ortavo stays quiet in this app. You can change that in Settings.';
const terminalApp = 'Ortavo stays out of terminals: a terminal takes Ctrl+C, Ctrl+V and Ctrl+Z as signals to the program running in it.';
const busy = 'Ortavo is still working on the previous text.';
const emptySelection = 'Select some text first.';
const x11Needed = 'Ortavo needs an X11 session: in a Wayland session it cannot read or paste text in other apps. Log out and choose “GNOME on Xorg” at the login screen.';
const badResponse = 'Unexpected response from the model.';
const notPasted = 'This app does not let Ortavo reach its text field, so the result was not pasted. Copy it from here.';
const callerGone = 'The program that asked for this text is no longer waiting for it, so the text was not put in place. Copy it from here.';

const selected = 'this are bad';
const rewritten = 'this is good';
const loadingFix = { kind: 'loading', label: 'Fixing grammar…' };
const errorToast = (message, settingsRelated = false, canRetry = false) => ({ kind: 'error', message, settingsRelated, canRetry });
const replacedFix = { kind: 'replaced', language: 'en', action: 'fix', canUndo: true };
const resultFix = { kind: 'result', text: rewritten, language: 'en', action: 'fix' };

/**
 * The orchestrator over fakes that answer as a granted, not excluded editor
 * holding `selected`, with an engine that fixes it and a paste that lands.
 * Every call to a dependency is recorded in order.
 */
function harness(overrides = {}) {
  const clock = fakeClock();
  const calls = [];
  const log = [];
  const toasts = [];
  const record = (name, answer) => async (...args) => {
    calls.push([name, ...args]);
    return typeof answer === 'function' ? answer(...args) : answer;
  };
  const deps = {
    axTrusted: record('axTrusted', true),
    frontAppExcluded: record('frontAppExcluded', false),
    showSettings: record('showSettings', undefined),
    readSelection: record('readSelection', { text: selected, rect: null, app: 'Mousepad', sourceId: 7 }),
    copySelection: record('copySelection', null),
    replaceSelection: record('replaceSelection', 'pasted'),
    undoInFrontApp: record('undoInFrontApp', true),
    writeClipboard: record('writeClipboard', undefined),
    performRewrite: record('performRewrite', { ok: true, text: rewritten, language: 'en' }),
    showToast: (state) => toasts.push(state),
    now: clock.now,
    trace: (line) => log.push(line),
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
  };
  for (const [key, value] of Object.entries(overrides)) {
    deps[key] = typeof value === 'function' && !['showToast', 'now', 'trace'].includes(key) ? record(key, value) : value;
  }
  const names = () => calls.map((c) => c[0]);
  return { orchestrator: createOrchestrator(deps), clock, calls, names, log, toasts };
}

/** A hotkey run whose engine answer the test gives by hand. */
async function runHeldAtEngine() {
  const answer = deferred();
  const h = harness({ performRewrite: () => answer.promise });
  const run = h.orchestrator.run(hotkey);
  await settle();
  return { h, answer, run };
}

const failed = (code, message, settingsRelated = false) => ({ ok: false, code, message, settingsRelated });
const hotkey = { action: 'fix', source: 'hotkey' };

describe('a triggered run', () => {
  const cases = [
    {
      name: 'without the Accessibility permission opens the settings window and reads nothing',
      deps: { axTrusted: () => false },
      calls: ['axTrusted', 'showSettings'],
      toasts: [errorToast(noPermission, true)],
      line: 'no Accessibility permission, opening the settings window',
    },
    {
      name: 'whose permission query fails ends as a failed run',
      deps: { axTrusted: () => Promise.reject('ax_trusted is not available') },
      calls: ['axTrusted'],
      toasts: [errorToast(badResponse)],
      line: 'the run failed: string',
    },
    {
      name: 'in an excluded application stays quiet',
      deps: { frontAppExcluded: () => true },
      calls: ['axTrusted', 'frontAppExcluded'],
      toasts: [errorToast(excludedApp, true)],
      line: 'the app in front is one Ortavo stays quiet in',
    },
    {
      name: 'in a terminal stays out and says why, with nothing for the settings to change',
      deps: { frontAppExcluded: () => 'terminal' },
      calls: ['axTrusted', 'frontAppExcluded'],
      toasts: [errorToast(terminalApp)],
      line: 'the app in front is a terminal, staying out of it',
    },
    {
      name: 'that cannot tell whether the application is excluded goes on as for an app that is not',
      deps: { frontAppExcluded: () => Promise.reject(new Error('the native call failed')) },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'could not tell whether the app in front is excluded, going on',
      pastedWith: 7,
    },
    {
      name: 'that cannot tell whether the application is excluded goes on with the text in hand too',
      trigger: { action: 'fix', source: 'menu', text: selected, sourceId: 3 },
      deps: { frontAppExcluded: () => Promise.reject(new Error('the native call failed')) },
      calls: ['axTrusted', 'frontAppExcluded', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'could not tell whether the app in front is excluded, going on',
      pastedWith: 3,
    },
    {
      name: 'falls back to a copy when the selection cannot be read',
      deps: { readSelection: () => null, copySelection: () => ({ text: selected, sourceId: 9 }) },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'copySelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'hotkey fix: 12 characters',
      pastedWith: 9,
    },
    {
      name: 'with neither a read nor a copy says nothing is selected',
      deps: { readSelection: () => null, copySelection: () => null },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'copySelection'],
      toasts: [errorToast(emptySelection)],
      line: 'nothing selected',
    },
    {
      name: 'with a blank read does not fall back to a copy',
      deps: { readSelection: () => ({ text: ' \n\t', rect: null, app: 'Mousepad', sourceId: 7 }) },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection'],
      toasts: [errorToast(emptySelection)],
      line: 'nothing selected',
    },
    {
      name: 'with a blank text in the trigger never reaches the engine',
      trigger: { action: 'fix', source: 'menu', text: ' \u200b\ufeff ' },
      calls: ['axTrusted', 'frontAppExcluded'],
      toasts: [errorToast(emptySelection)],
      line: 'nothing selected',
    },
    {
      name: 'with neither a read nor a copy in a Wayland session says an X11 session is needed',
      deps: { readSelection: () => null, copySelection: () => null, inWaylandSession: () => true },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'copySelection', 'inWaylandSession'],
      toasts: [errorToast(x11Needed)],
      line: 'nothing could be read in a Wayland session',
    },
    {
      name: 'with a blank read in a Wayland session says an X11 session is needed',
      deps: { readSelection: () => ({ text: ' ', rect: null, app: 'Mousepad', sourceId: 7 }), inWaylandSession: () => true },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'inWaylandSession'],
      toasts: [errorToast(x11Needed)],
      line: 'nothing could be read in a Wayland session',
    },
    {
      name: 'with neither a read nor a copy outside Wayland still says nothing is selected',
      deps: { readSelection: () => null, copySelection: () => null, inWaylandSession: () => false },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'copySelection', 'inWaylandSession'],
      toasts: [errorToast(emptySelection)],
      line: 'nothing selected',
    },
    {
      name: 'with a blank text in the trigger in a Wayland session blames the text, not the session',
      trigger: { action: 'fix', source: 'menu', text: ' ' },
      deps: { inWaylandSession: () => true },
      calls: ['axTrusted', 'frontAppExcluded'],
      toasts: [errorToast(emptySelection)],
      line: 'nothing selected',
    },
    {
      name: 'that reads a selection in a Wayland session runs without asking about the session',
      deps: { inWaylandSession: () => true },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'hotkey fix: 12 characters',
      pastedWith: 7,
    },
    {
      name: 'with the text in the trigger reads nothing and pastes where that text came from',
      trigger: { action: 'fix', source: 'menu', text: selected, sourceId: 3 },
      calls: ['axTrusted', 'frontAppExcluded', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'menu fix: 12 characters',
      pastedWith: 3,
    },
    {
      name: 'with a text that came without a place pastes with none',
      trigger: { action: 'fix', source: 'menu', text: selected },
      calls: ['axTrusted', 'frontAppExcluded', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, replacedFix],
      line: 'replaced 12 characters: pasted',
      pastedWith: null,
    },
    {
      name: 'whose rewrite fails shows the engine message with its remedies',
      deps: { performRewrite: () => failed('rate_limited', 'OpenAI is rate limiting requests.') },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite'],
      toasts: [loadingFix, errorToast('OpenAI is rate limiting requests.', false, true)],
      line: 'rewrite failed: rate_limited',
    },
    {
      name: 'whose rewrite fails in the settings offers them without Retry',
      deps: { performRewrite: () => failed('no_api_key', 'OpenAI needs your API key.', true) },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite'],
      toasts: [loadingFix, errorToast('OpenAI needs your API key.', true, false)],
      line: 'rewrite failed: no_api_key',
    },
    {
      name: 'whose paste only reached the clipboard shows the result for copying',
      deps: { replaceSelection: () => 'copied' },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, resultFix],
      line: 'replaced 12 characters: copied',
      pastedWith: 7,
    },
    {
      name: 'whose text came by a copy and whose paste only reached the clipboard says the app keeps its field out of reach',
      deps: {
        readSelection: () => null,
        copySelection: () => ({ text: selected, sourceId: 9 }),
        replaceSelection: () => 'copied',
      },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'copySelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, { ...resultFix, note: notPasted }],
      line: 'replaced 12 characters: copied',
      pastedWith: 9,
    },
    {
      name: 'whose paste is refused ends as a failed run without Retry',
      deps: { replaceSelection: () => Promise.reject(new TypeError('bad')) },
      calls: ['axTrusted', 'frontAppExcluded', 'readSelection', 'performRewrite', 'replaceSelection'],
      toasts: [loadingFix, errorToast(badResponse)],
      line: 'the run failed: TypeError',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = harness(c.deps);
      await h.orchestrator.run(c.trigger ?? hotkey);
      assert.deepEqual(h.names(), c.calls);
      assert.deepEqual(h.toasts, c.toasts);
      assert.ok(h.log.includes(c.line), `${JSON.stringify(h.log)} lacks ${c.line}`);
      const replace = h.calls.find((call) => call[0] === 'replaceSelection');
      if ('pastedWith' in c) assert.deepEqual(replace, ['replaceSelection', rewritten, c.pastedWith]);
      assert.equal(h.orchestrator.isRunning(), false);
    });
  }

  test('asks the engine with the taken text and logs the whole road', async () => {
    const h = harness();
    await h.orchestrator.run({ action: 'translate', source: 'tray', targetLanguage: 'de' });
    assert.deepEqual(h.calls.find((c) => c[0] === 'performRewrite'), [
      'performRewrite',
      { type: 'REWRITE', text: selected, action: 'translate', language: 'auto', targetLanguage: 'de' },
    ]);
    assert.deepEqual(h.log, [
      'tray translate: 12 characters',
      'rewrite: asking (translate, 12 characters)',
      'rewrite: answered in 0 ms (ok)',
      'replaced 12 characters: pasted',
    ]);
  });

  test('starts the settings and keys while the selection is read, and hands them to the engine; a retry reads them anew', async () => {
    const read = deferred();
    const prepared = { settings: 'read at the trigger' };
    const h = harness({ readSelection: () => read.promise, prepareRewrite: () => prepared });
    const run = h.orchestrator.run(hotkey);
    await settle();
    assert.deepEqual(h.names(), ['prepareRewrite', 'axTrusted', 'frontAppExcluded', 'readSelection'], 'prepared before the read answers');
    read.resolve({ text: selected, sourceId: 7 });
    await run;
    assert.equal(await h.calls.find((c) => c[0] === 'performRewrite')[2], prepared);

    await h.orchestrator.retry();
    assert.equal(h.names().filter((n) => n === 'prepareRewrite').length, 1);
    assert.equal(h.calls.filter((c) => c[0] === 'performRewrite')[1].length, 2, 'the retry hands the engine nothing read before');
  });

  test('counts characters in UTF-16 code units', async () => {
    const h = harness();
    await h.orchestrator.run({ action: 'fix', source: 'menu', text: 'a😀b' });
    assert.ok(h.log.includes('menu fix: 4 characters'));
  });
});

describe('one run at a time', () => {
  test('a trigger while a run is out is dropped with no toast, and a Services request is told busy', async () => {
    const { h, answer, run: first } = await runHeldAtEngine();
    assert.equal(h.orchestrator.isRunning(), true);
    const dropped = await Promise.all([h.orchestrator.run(hotkey), h.orchestrator.retry(), h.orchestrator.rerun({ action: 'concise' })]);
    assert.deepEqual(dropped, [undefined, undefined, undefined]);
    assert.deepEqual(await h.orchestrator.runService({ action: 'fix', text: 'other' }), { text: null, error: busy });
    // Only a run that starts counts as a new one.
    assert.equal(h.orchestrator.generation(), 1);
    assert.deepEqual(h.toasts, [loadingFix]);
    assert.deepEqual(h.log.filter((l) => l.includes('in flight')), [
      'a run is already in flight, ignoring this trigger',
      'a run is already in flight, ignoring this trigger',
      'a run is already in flight, ignoring this trigger',
      'service: a run is already in flight, answering busy',
    ]);
    answer.resolve({ ok: true, text: rewritten, language: 'en' });
    await first;
    assert.equal(h.names().filter((n) => n === 'performRewrite').length, 1);
    assert.deepEqual(h.toasts, [loadingFix, replacedFix]);
    assert.equal(h.orchestrator.isRunning(), false);
  });

  test('a Services run holds triggers off until it has answered, and counts as a run of its own', async () => {
    const answer = deferred();
    const h = harness({ performRewrite: () => answer.promise });
    const service = h.orchestrator.runService({ action: 'fix', text: selected });
    await h.orchestrator.run(hotkey);
    assert.ok(h.log.includes('a run is already in flight, ignoring this trigger'));
    assert.equal(h.orchestrator.generation(), 1);
    answer.resolve({ ok: true, text: rewritten, language: 'en' });
    assert.deepEqual(await service, { text: rewritten });
    await h.orchestrator.run(hotkey);
    assert.equal(h.names().filter((n) => n === 'performRewrite').length, 2);
    assert.equal(h.orchestrator.generation(), 2);
  });

  test('a failed run lets the next one through', async () => {
    const h = harness({ axTrusted: () => Promise.reject(new Error('gone')) });
    await h.orchestrator.run(hotkey);
    assert.equal(h.orchestrator.isRunning(), false);
    assert.ok(h.log.includes('the run failed: Error'));
  });
});

describe('undo', () => {
  const cases = [
    { after: 0, posted: true },
    { after: 12_000, posted: true },
    { after: 12_001, posted: false },
  ];
  for (const c of cases) {
    test(`${c.after} ms after the paste is ${c.posted ? 'carried out' : 'refused'}`, async () => {
      const h = harness();
      await h.orchestrator.run(hotkey);
      h.clock.advance(c.after);
      assert.equal(await h.orchestrator.undo(), c.posted);
      assert.deepEqual(h.calls.filter((call) => call[0] === 'undoInFrontApp'), c.posted ? [['undoInFrontApp', 7]] : []);
      assert.equal(h.log.at(-1), `undo: ${c.posted ? 'posted' : 'refused'}`);
    });
  }

  test('a second undo while the first is out finds nothing, and none after it succeeded', async () => {
    const posted = deferred();
    const h = harness({ undoInFrontApp: () => posted.promise });
    await h.orchestrator.run(hotkey);
    const first = h.orchestrator.undo();
    assert.equal(await h.orchestrator.undo(), false);
    posted.resolve(true);
    assert.equal(await first, true);
    assert.equal(await h.orchestrator.undo(), false);
    assert.equal(h.names().filter((n) => n === 'undoInFrontApp').length, 1);
    assert.deepEqual(h.log.slice(-3), ['undo: refused', 'undo: posted', 'undo: refused']);
  });

  for (const refusal of [{ name: 'answered false', answer: false }, { name: 'rejected', answer: 'reject' }]) {
    test(`an undo the native side ${refusal.name} may be tried again inside the window`, async () => {
      let tries = 0;
      const h = harness({
        undoInFrontApp: () => {
          tries += 1;
          if (tries > 1) return true;
          return refusal.answer === 'reject' ? Promise.reject('no field') : refusal.answer;
        },
      });
      await h.orchestrator.run(hotkey);
      assert.equal(await h.orchestrator.undo(), false);
      h.clock.advance(12_000);
      assert.equal(await h.orchestrator.undo(), true);
    });
  }

  test('a paste that only reached the clipboard leaves nothing to undo', async () => {
    const h = harness({ replaceSelection: () => 'copied' });
    await h.orchestrator.run(hotkey);
    assert.equal(await h.orchestrator.undo(), false);
    assert.ok(!h.names().includes('undoInFrontApp'));
  });
});

/**
 * Runs a first hotkey run that ends as `first` says, then a rerun to
 * `concise` that finds what `again` says; gives the calls and toasts of the
 * rerun alone.
 */
async function rerunAfter(first, again) {
  const answers = {
    pasted: { rewrite: { ok: true, text: rewritten, language: 'en' }, replace: 'pasted' },
    copied: { rewrite: { ok: true, text: rewritten, language: 'en' }, replace: 'copied' },
    failed: { rewrite: failed('network', 'Could not reach OpenAI.'), replace: 'pasted' },
  }[first.outcome];
  let rerunning = false;
  const h = harness({
    performRewrite: () => (rerunning ? { ok: true, text: 'this is good.', language: 'en' } : answers.rewrite),
    replaceSelection: () => (rerunning ? 'pasted' : answers.replace),
    undoInFrontApp: () => again.undo ?? true,
    readSelection: () => {
      if (!rerunning) return { text: selected, rect: null, app: 'Mousepad', sourceId: 7 };
      if (again.read === 'reject') return Promise.reject('read failed');
      return again.read === null ? null : { text: again.read, rect: null, app: 'Mousepad', sourceId: 8 };
    },
    copySelection: () => (again.copy ? { text: again.copy, sourceId: 11 } : null),
  });
  await h.orchestrator.run(hotkey);
  h.clock.advance(again.after ?? 1_000);
  rerunning = true;
  const from = h.calls.length;
  const toastsFrom = h.toasts.length;
  await h.orchestrator.rerun({ action: 'concise' });
  return { h, calls: h.calls.slice(from), toasts: h.toasts.slice(toastsFrom) };
}

describe('the rerun gate', () => {
  const loadingConcise = { kind: 'loading', label: 'Making concise…' };
  const concisePasted = { kind: 'replaced', language: 'en', action: 'concise', canUndo: true };
  const conciseResult = { kind: 'result', text: 'this is good.', language: 'en', action: 'concise' };
  const cases = [
    {
      name: 'undoes a paste, finds the original selected again and pastes over it there',
      first: { outcome: 'pasted' }, again: { read: selected },
      calls: ['undoInFrontApp', 'performRewrite', 'readSelection', 'replaceSelection'], pastedWith: 8, last: concisePasted,
    },
    {
      name: 'undoes a paste but finds another text selected, and shows the result',
      first: { outcome: 'pasted' }, again: { read: 'something else' },
      calls: ['undoInFrontApp', 'performRewrite', 'readSelection'], last: conciseResult,
    },
    {
      name: 'does not paste over a paste the native side would not undo',
      first: { outcome: 'pasted' }, again: { undo: false, read: selected },
      calls: ['undoInFrontApp', 'performRewrite'], last: conciseResult,
    },
    {
      name: 'does not paste over a paste whose undo window has closed',
      first: { outcome: 'pasted' }, again: { after: 12_001, read: selected },
      calls: ['performRewrite'], last: conciseResult,
    },
    {
      name: 'never pastes after the last result only reached the clipboard',
      first: { outcome: 'copied' }, again: { read: selected },
      calls: ['performRewrite'], last: conciseResult,
    },
    {
      name: 'after a failed run reads again and pastes when the same text is selected',
      first: { outcome: 'failed' }, again: { read: selected },
      calls: ['performRewrite', 'readSelection', 'replaceSelection'], pastedWith: 8, last: concisePasted,
    },
    {
      name: 'takes a copy when the selection cannot be read again',
      first: { outcome: 'failed' }, again: { read: null, copy: selected },
      calls: ['performRewrite', 'readSelection', 'copySelection', 'replaceSelection'], pastedWith: 11, last: concisePasted,
    },
    {
      name: 'compares the text read again without trimming it',
      first: { outcome: 'failed' }, again: { read: `${selected} ` },
      calls: ['performRewrite', 'readSelection'], last: conciseResult,
    },
    {
      name: 'treats a failed read as nothing to paste over',
      first: { outcome: 'failed' }, again: { read: 'reject' },
      calls: ['performRewrite', 'readSelection'], last: conciseResult,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { h, calls, toasts } = await rerunAfter(c.first, c.again);
      assert.deepEqual(calls.map((call) => call[0]), c.calls);
      assert.deepEqual(toasts, [loadingConcise, c.last]);
      if (c.pastedWith) assert.deepEqual(calls.at(-1), ['replaceSelection', 'this is good.', c.pastedWith]);
      if (c.last.kind === 'result') {
        assert.ok(h.log.includes('the result was not pasted: the original is not there to replace'));
      }
    });
  }

  test('without a last request there is nothing to rerun', async () => {
    const h = harness();
    await h.orchestrator.retry();
    assert.deepEqual(h.log, ['nothing to rerun yet']);
    assert.deepEqual(h.calls, []);
  });

  const fieldCases = [
    {
      name: 'a try-as of a translation drops its target',
      first: { action: 'translate', source: 'menu', text: selected, targetLanguage: 'de' },
      changes: { action: 'friendly' },
      request: { type: 'REWRITE', text: selected, action: 'friendly', language: 'auto' },
    },
    {
      name: 'a change of language of a translation keeps its target',
      first: { action: 'translate', source: 'menu', text: selected, targetLanguage: 'de' },
      changes: { language: 'hr' },
      request: { type: 'REWRITE', text: selected, action: 'translate', language: 'hr', targetLanguage: 'de' },
    },
    {
      name: 'a translate-to sets the target',
      first: { action: 'fix', source: 'menu', text: selected },
      changes: { action: 'translate', targetLanguage: 'fr' },
      request: { type: 'REWRITE', text: selected, action: 'translate', language: 'auto', targetLanguage: 'fr' },
    },
    {
      name: 'a retry asks for the same again',
      first: { action: 'professional', source: 'menu', text: selected },
      changes: undefined,
      request: { type: 'REWRITE', text: selected, action: 'professional', language: 'auto' },
    },
  ];
  for (const c of fieldCases) {
    test(c.name, async () => {
      const h = harness();
      await h.orchestrator.run(c.first);
      await (c.changes ? h.orchestrator.rerun(c.changes) : h.orchestrator.retry());
      assert.deepEqual(h.calls.filter((call) => call[0] === 'performRewrite').at(-1), ['performRewrite', c.request]);
    });
  }
});

describe('a new run starts clean', () => {
  test('a retry of a failed run never undoes the paste of an earlier run', async () => {
    let round = 0;
    const h = harness({
      performRewrite: () => (round === 1 ? failed('network', 'Could not reach OpenAI.') : { ok: true, text: rewritten, language: 'en' }),
      readSelection: () => ({ text: round === 0 ? selected : 'another sentence', rect: null, app: 'Mousepad', sourceId: 7 + round }),
    });
    await h.orchestrator.run(hotkey);
    round = 1;
    await h.orchestrator.run({ action: 'fix', source: 'menu', text: 'another sentence', sourceId: 20 });
    round = 2;
    await h.orchestrator.retry();
    assert.ok(!h.names().includes('undoInFrontApp'), 'the first paste was undone');
    assert.deepEqual(h.calls.at(-1), ['replaceSelection', rewritten, 9]);
  });

  test('a retry of a failed run pastes even though an earlier result only reached the clipboard', async () => {
    let round = 0;
    const h = harness({
      performRewrite: () => (round === 1 ? failed('timeout', 'The request timed out.') : { ok: true, text: rewritten, language: 'en' }),
      replaceSelection: () => (round === 0 ? 'copied' : 'pasted'),
    });
    await h.orchestrator.run(hotkey);
    round = 1;
    await h.orchestrator.run(hotkey);
    round = 2;
    await h.orchestrator.retry();
    assert.deepEqual(h.toasts.at(-1), replacedFix);
  });

  test('a run refused for the permission leaves nothing of the earlier paste to undo', async () => {
    let trusted = true;
    const h = harness({ axTrusted: () => trusted });
    await h.orchestrator.run(hotkey);
    trusted = false;
    await h.orchestrator.run(hotkey);
    assert.equal(await h.orchestrator.undo(), false);
  });
});

describe('cancel', () => {
  test('before the engine answers drops the answer, sends no further toast and forgets the run', async () => {
    const { h, answer, run } = await runHeldAtEngine();
    h.orchestrator.cancel();
    answer.resolve({ ok: true, text: rewritten, language: 'en' });
    await run;
    assert.deepEqual(h.toasts, [loadingFix]);
    assert.ok(!h.names().includes('replaceSelection'));
    assert.deepEqual(h.log.slice(-4), [
      'cancel: the run in flight will drop its answer',
      'rewrite: answered in 0 ms (ok)',
      'the run was cancelled, dropping the answer',
      'forget: the text and the result are gone',
    ]);
    await h.orchestrator.retry();
    assert.equal(h.log.at(-1), 'nothing to rerun yet');
  });

  test('before a failing engine answers shows no toast for the thrown run either', async () => {
    const { h, answer, run } = await runHeldAtEngine();
    h.orchestrator.cancel();
    answer.reject(new RangeError('boom'));
    await run;
    assert.deepEqual(h.toasts, [loadingFix]);
    assert.ok(h.log.includes('the run failed: RangeError'));
  });

  test('after the engine answered lets the paste go on, then forgets it', async () => {
    const pasted = deferred();
    const h = harness({ replaceSelection: () => pasted.promise });
    const run = h.orchestrator.run(hotkey);
    await settle();
    assert.ok(h.names().includes('replaceSelection'));
    h.orchestrator.cancel();
    pasted.resolve('pasted');
    await run;
    assert.deepEqual(h.toasts, [loadingFix, replacedFix]);
    assert.equal(h.log.at(-1), 'forget: the text and the result are gone');
    assert.equal(await h.orchestrator.undo(), false);
  });

  test('with nothing running does nothing', () => {
    const h = harness();
    h.orchestrator.cancel();
    assert.deepEqual(h.log, []);
  });

  test('of a Services run does not stop it', async () => {
    const answer = deferred();
    const h = harness({ performRewrite: () => answer.promise });
    const service = h.orchestrator.runService({ action: 'fix', text: selected });
    h.orchestrator.cancel();
    h.orchestrator.forget();
    answer.resolve({ ok: true, text: rewritten, language: 'en' });
    assert.deepEqual(await service, { text: rewritten });
    assert.deepEqual(h.toasts.at(-1), { ...replacedFix, canUndo: false });
    assert.ok(h.log.includes('forget: a run is still in flight'));
  });
});

test('progress lines come once a second while the request is out and stop when it settles', async () => {
  for (const settleWith of ['resolve', 'reject']) {
    const { h, answer, run } = await runHeldAtEngine();
    h.clock.advance(999);
    h.clock.advance(1);
    h.clock.advance(1_500);
    answer[settleWith](settleWith === 'resolve' ? { ok: true, text: rewritten, language: 'en' } : new Error('x'));
    await settle();
    h.clock.advance(5_000);
    await run;
    assert.deepEqual(h.log.filter((l) => l.startsWith('rewrite: still')), [
      'rewrite: still waiting, 1000 ms',
      'rewrite: still waiting, 2000 ms',
    ]);
    assert.equal(h.clock.pending(), 0);
    if (settleWith === 'resolve') assert.ok(h.log.includes('rewrite: answered in 2500 ms (ok)'));
  }
});

describe('a Services run', () => {
  test('answers with the text, shows it replaced without Undo and pastes nothing', async () => {
    const h = harness();
    assert.deepEqual(await h.orchestrator.runService({ action: 'translate', text: selected, targetLanguage: 'fr' }), { text: rewritten });
    assert.deepEqual(h.names(), ['performRewrite']);
    assert.deepEqual(h.calls[0][1], { type: 'REWRITE', text: selected, action: 'translate', language: 'auto', targetLanguage: 'fr' });
    assert.deepEqual(h.toasts, [{ kind: 'loading', label: 'Translating…' }, { kind: 'replaced', language: 'en', action: 'translate', canUndo: false }]);
    assert.deepEqual(h.log, ['service translate: 12 characters']);
  });

  test('answers a failed rewrite with its message', async () => {
    const h = harness({ performRewrite: () => failed('invalid_api_key', 'OpenAI rejected the API key.', true) });
    assert.deepEqual(await h.orchestrator.runService({ action: 'fix', text: selected }), { text: null, error: 'OpenAI rejected the API key.' });
    assert.deepEqual(h.toasts.at(-1), errorToast('OpenAI rejected the API key.', true, false));
    assert.ok(h.log.includes('service rewrite failed: invalid_api_key'));
  });

  test('answers a throw with the unexpected-response message', async () => {
    const h = harness({ performRewrite: () => Promise.reject(42) });
    assert.deepEqual(await h.orchestrator.runService({ action: 'fix', text: selected }), { text: null, error: badResponse });
    assert.deepEqual(h.toasts.at(-1), errorToast(badResponse));
    assert.ok(h.log.includes('the service run failed: number'));
    assert.equal(h.orchestrator.isRunning(), false);
  });

  test('ends the undo of an earlier paste, and a retry after it reads the selection again', async () => {
    const h = harness();
    await h.orchestrator.run(hotkey);
    await h.orchestrator.runService({ action: 'fix', text: selected });
    assert.equal(await h.orchestrator.undo(), false);
    const from = h.calls.length;
    await h.orchestrator.retry();
    assert.deepEqual(h.calls.slice(from).map((c) => c[0]), ['performRewrite', 'readSelection', 'replaceSelection']);
  });

  test('whose answer went nowhere is shown on a result toast, once there is one', async () => {
    const h = harness();
    h.orchestrator.serviceResultWentNowhere();
    assert.deepEqual(h.toasts, []);
    await h.orchestrator.runService({ action: 'fix', text: selected });
    h.orchestrator.serviceResultWentNowhere();
    assert.deepEqual(h.toasts.at(-1), { ...resultFix, note: callerGone });
    assert.equal(h.log.at(-1), 'service: the answer arrived too late, showing it on the toast instead');
  });
});

describe('copy and forget', () => {
  test('copy writes the last result to the clipboard and answers whether the clipboard took it', async () => {
    let refuses = true;
    const h = harness({ writeClipboard: () => (refuses ? Promise.reject(new Error('the clipboard writer is not built yet')) : undefined) });
    assert.equal(await h.orchestrator.copyResult(), true);
    assert.deepEqual(h.calls, []);
    await h.orchestrator.run(hotkey);
    assert.equal(await h.orchestrator.copyResult(), false);
    assert.deepEqual(h.calls.at(-1), ['writeClipboard', rewritten]);
    assert.deepEqual(h.log.slice(-2), ['copy: 12 characters', 'copy: the clipboard refused']);
    refuses = false;
    assert.equal(await h.orchestrator.copyResult(), true);
  });

  test('forget drops the request, the result and the undo', async () => {
    const h = harness();
    await h.orchestrator.run(hotkey);
    h.orchestrator.forget();
    assert.equal(h.log.at(-1), 'forget: the text and the result are gone');
    await h.orchestrator.copyResult();
    assert.equal(await h.orchestrator.undo(), false);
    await h.orchestrator.retry();
    assert.ok(!h.names().includes('writeClipboard'));
    assert.equal(h.log.at(-1), 'nothing to rerun yet');
  });

  test('forget during a run changes nothing', async () => {
    const { h, answer, run } = await runHeldAtEngine();
    h.orchestrator.forget();
    answer.resolve({ ok: true, text: rewritten, language: 'en' });
    await run;
    assert.ok(h.log.includes('forget: a run is still in flight'));
    assert.equal(await h.orchestrator.undo(), true);
  });
});

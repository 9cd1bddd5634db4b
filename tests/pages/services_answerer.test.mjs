import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createOrchestrator } from '../../pages/assets/core/orchestrator.js';
import { createServicesAnswerer, isServiceRequest } from '../../pages/assets/core/services_answerer.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

const badResponse = 'Unexpected response from the model.';
const paused = 'Ortavo is paused right now. Resume it from the tray.';
const busy = 'Ortavo is still working on the previous text.';
const notTold = (n) => `service: the native side was not told that this window listens (attempt ${n})`;
const givingUp = 'service: giving up for now, the next settings push will say it again';

const rewritten = 'this is good';
const request = (overrides = {}) => ({ id: 'service-1', action: 'fix', text: 'this are bad', ...overrides });

/** An announcement that fails the first `n` times, then succeeds. */
function failingFirst(n) {
  let left = n;
  return async () => {
    if (left-- > 0) throw new Error('the shell is not there');
    return null;
  };
}

/**
 * The answerer over fakes: a native side that takes every answer, an
 * orchestrator that rewrites, a program that is not paused. `calls` holds
 * every dependency call in order; `behave` swaps a fake's behaviour.
 */
function harness(overrides = {}) {
  const calls = [];
  const log = [];
  const waits = [];
  const behaviour = {
    onService: async () => () => {},
    sendResult: async () => true,
    announceReady: async () => null,
    runService: async () => ({ text: rewritten }),
    resultWentNowhere: () => {},
    isPaused: () => false,
    loadTranslateTo: async () => 'de',
    ...overrides,
  };
  const spy = (name) => (...args) => {
    calls.push([name, ...args]);
    return behaviour[name](...args);
  };
  const answerer = createServicesAnswerer({
    ...Object.fromEntries(Object.keys(behaviour).map((name) => [name, spy(name)])),
    wait: async (ms) => void waits.push(ms),
    trace: (line) => log.push(line),
  });
  const of = (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  const behave = (name, fn) => void (behaviour[name] = fn);
  return { answerer, calls, of, log, waits, behave };
}

describe('announcing that this window listens', () => {
  const cases = [
    { name: 'is done with the first success', failures: 0, attempts: 1, waits: [], log: [] },
    { name: 'waits 200 ms and 400 ms between failed attempts', failures: 2, attempts: 3, waits: [200, 400], log: [notTold(1), notTold(2)] },
    { name: 'gives up after three failures', failures: 3, attempts: 3, waits: [200, 400], log: [notTold(1), notTold(2), notTold(3), givingUp] },
  ];
  for (const c of cases) {
    test(`${c.name}, once the requests are listened to`, async () => {
      const h = harness({ announceReady: failingFirst(c.failures) });
      await h.answerer.start();
      assert.equal(h.calls[0][0], 'onService');
      assert.equal(h.of('announceReady').length, c.attempts);
      assert.deepEqual(h.waits, c.waits);
      assert.deepEqual(h.log, c.log);
    });
  }

  test('after giving up, the next push tries three times again, and once told it never asks again', async () => {
    const h = harness({ announceReady: failingFirst(6) });
    await h.answerer.start();
    await h.answerer.announceAgain();
    const series = [notTold(1), notTold(2), notTold(3), givingUp];
    assert.deepEqual(h.log, [...series, ...series]);
    assert.deepEqual(h.waits, [200, 400, 200, 400]);

    await h.answerer.announceAgain();
    await h.answerer.announceAgain();
    assert.equal(h.of('announceReady').length, 7);
    assert.equal(h.log.length, 8);
  });

  test('a push while an announcement is out joins it', async () => {
    const held = deferred();
    const h = harness({ announceReady: () => held.promise });
    const first = h.answerer.announceAgain();
    assert.equal(h.answerer.announceAgain(), first);
    held.resolve(null);
    await first;
    assert.equal(h.of('announceReady').length, 1);
  });

  test('the subscribed handler answers the requests it is given', async () => {
    const h = harness();
    await h.answerer.start();
    const [[handler]] = h.of('onService');
    handler(request());
    await settle();
    assert.deepEqual(h.of('sendResult'), [['service-1', rewritten, undefined]]);
  });
});

describe('a request', () => {
  const invalid = [
    { name: 'an action that is not one of the five', given: request({ action: 'shout' }), id: 'service-1' },
    { name: 'no action', given: { id: 'service-1', text: 'x' }, id: 'service-1' },
    { name: 'an empty id', given: request({ id: '' }), id: '' },
    { name: 'an id that is not a string', given: request({ id: 7 }), id: '?' },
    { name: 'a text that is not a string', given: request({ text: ['x'] }), id: 'service-1' },
    { name: 'no request at all', given: null, id: '?' },
  ];
  for (const c of invalid) {
    test(`with ${c.name} is answered as unreadable and runs nothing`, async () => {
      const h = harness();
      assert.equal(isServiceRequest(c.given), false);
      await h.answerer.handle(c.given);
      assert.deepEqual(h.calls, [['sendResult', c.id, undefined, badResponse]]);
      assert.deepEqual(h.log, [`service ${c.id}: not a request this window knows how to answer`]);
    });
  }

  test('with an empty text is valid and goes to the rewrite', async () => {
    const h = harness();
    assert.equal(isServiceRequest(request({ text: '' })), true);
    await h.answerer.handle(request({ text: '' }));
    assert.deepEqual(h.of('runService'), [[{ action: 'fix', text: '' }]]);
    assert.deepEqual(h.log, ['service service-1 fix: 0 characters', 'service service-1: answered']);
  });

  const actions = [
    { action: 'translate', carries: { targetLanguage: 'de' } },
    { action: 'fix', carries: {} },
    { action: 'professional', carries: {} },
    { action: 'friendly', carries: {} },
    { action: 'concise', carries: {} },
  ];
  for (const { action, carries } of actions) {
    test(`for ${action} runs ${carries.targetLanguage ? 'with the stored target language' : 'with no target language'}`, async () => {
      const h = harness();
      await h.answerer.handle(request({ action, text: 'a😀b' }));
      const [[call]] = h.of('runService');
      assert.deepEqual(call, { action, text: 'a😀b', ...carries });
      assert.equal('targetLanguage' in call, action === 'translate');
      assert.equal(h.of('loadTranslateTo').length, action === 'translate' ? 1 : 0);
      assert.equal(h.log[0], `service service-1 ${action}: 4 characters`);
    });
  }

  for (const [how, answer] of [['synchronously', true], ['through a promise', Promise.resolve(true)]]) {
    test(`while paused (told ${how}) is refused, and runs once resumed`, async () => {
      let isPaused = answer;
      const h = harness({ isPaused: () => isPaused });
      await h.answerer.handle(request());
      assert.deepEqual(h.of('runService'), []);
      assert.deepEqual(h.of('sendResult'), [['service-1', undefined, paused]]);
      assert.ok(h.log.includes('service service-1: Ortavo is paused'));

      isPaused = false;
      await h.answerer.handle(request({ id: 'service-2' }));
      assert.equal(h.of('runService').length, 1);
      assert.deepEqual(h.of('sendResult')[1], ['service-2', rewritten, undefined]);
    });
  }

  test('whose rewrite is refused sends the error alone', async () => {
    const h = harness({ runService: async () => ({ text: null, error: 'OpenAI rejected the API key.' }) });
    await h.answerer.handle(request());
    assert.deepEqual(h.of('sendResult'), [['service-1', undefined, 'OpenAI rejected the API key.']]);
    assert.equal(h.log.at(-1), 'service service-1: refused');
    assert.deepEqual(h.of('resultWentNowhere'), []);
  });
});

describe('delivering the answer', () => {
  const nothingWaited = 'service service-1: nothing was waiting for the answer any more';
  const cases = [
    { name: 'taken by the native side ends there', send: async () => true, lines: [], toast: 0 },
    { name: 'that nothing waits for any more goes to the toast', send: async () => false, lines: [nothingWaited], toast: 1 },
    {
      name: 'that does not reach the provider goes to the toast',
      send: async () => {
        throw new Error('service_result failed');
      },
      lines: ['service service-1: the answer did not reach the provider', nothingWaited],
      toast: 1,
    },
  ];
  for (const c of cases) {
    test(`a text ${c.name}`, async () => {
      const h = harness({ sendResult: c.send });
      await h.answerer.handle(request());
      assert.equal(h.of('sendResult').length, 1);
      assert.deepEqual(h.log.slice(2), c.lines);
      assert.equal(h.of('resultWentNowhere').length, c.toast);
    });
  }

  test('an error that nothing waits for is not shown on the toast', async () => {
    const h = harness({ sendResult: async () => false, runService: async () => ({ text: null, error: busy }) });
    await h.answerer.handle(request());
    assert.deepEqual(h.of('resultWentNowhere'), []);
  });
});

describe('a failure while answering', () => {
  const cases = [
    {
      name: 'a rewrite that rejects with an error',
      deps: { runService: async () => Promise.reject(new RangeError('boom')) },
      kind: 'RangeError',
    },
    {
      name: 'a target language that cannot be read',
      given: request({ action: 'translate' }),
      deps: { loadTranslateTo: () => Promise.reject('no settings') },
      kind: 'string',
    },
    {
      name: 'a pause that cannot be told',
      deps: {
        isPaused: () => {
          throw new TypeError('no tray');
        },
      },
      kind: 'TypeError',
    },
    { name: 'a rewrite that answers nothing', deps: { runService: async () => undefined }, kind: 'TypeError' },
  ];
  for (const c of cases) {
    test(`before the send, ${c.name}, is answered as unreadable and names its kind`, async () => {
      const h = harness(c.deps);
      await h.answerer.handle(c.given ?? request());
      assert.deepEqual(h.of('sendResult'), [['service-1', undefined, badResponse]]);
      assert.equal(h.log.at(-1), `service service-1: failed (${c.kind})`);
    });
  }

  test('after the send never answers twice', async () => {
    const h = harness({
      sendResult: async () => false,
      resultWentNowhere: () => {
        throw new TypeError('no toast');
      },
    });
    await h.answerer.handle(request());
    assert.deepEqual(h.of('sendResult'), [['service-1', rewritten, undefined]]);
    assert.deepEqual(h.log.slice(-2), ['service service-1: failed (TypeError)', 'service service-1: already answered, dropping this one']);
  });
});

describe('two requests at once', () => {
  test('the second is told busy while the first runs, and the first gets its text', async () => {
    const clock = fakeClock();
    const engine = deferred();
    const unused = async () => {
      throw new Error('not part of a Services run');
    };
    const orchestrator = createOrchestrator({
      axTrusted: unused,
      frontAppExcluded: unused,
      showSettings: unused,
      readSelection: unused,
      copySelection: unused,
      replaceSelection: unused,
      undoInFrontApp: unused,
      writeClipboard: unused,
      performRewrite: () => engine.promise,
      showToast: () => {},
      now: clock.now,
      trace: () => {},
      setInterval: clock.setInterval,
      clearInterval: clock.clearInterval,
    });
    const h = harness({ runService: orchestrator.runService });

    const first = h.answerer.handle(request());
    await settle();
    await h.answerer.handle(request({ id: 'service-2', action: 'concise' }));
    assert.deepEqual(h.of('sendResult'), [['service-2', undefined, busy]]);

    engine.resolve({ ok: true, text: rewritten, language: 'en' });
    await first;
    assert.deepEqual(h.of('sendResult'), [
      ['service-2', undefined, busy],
      ['service-1', rewritten, undefined],
    ]);
  });
});

import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';

import { rewriteText, testProvider } from '../../pages/assets/engine/ai.js';
import { AiError, fetchFailure, toAiError } from '../../pages/assets/engine/errors.js';
import { providerById } from '../../pages/assets/engine/providers.js';
import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';

const answer = { text: 'Fixed.', language: 'en' };
const request = { text: 'fixd', action: 'fix', language: 'auto' };

/**
 * A provider whose operation runs the scripted steps one per attempt; each
 * step gets the call settings and answers or throws.
 */
function fakeProvider(...steps) {
  const calls = [];
  const run = async (settings) => {
    calls.push(settings);
    const step = steps[calls.length - 1];
    if (!step) throw new Error('no step scripted');
    return step(settings);
  };
  return {
    calls,
    provider: {
      id: 'fake', label: 'Fake', defaultBaseUrl: '', keyUrl: null, requiresApiKey: true, requiresModel: true, models: [],
      rewrite: (_request, settings) => run(settings),
      testConnection: async (settings) => {
        await run(settings);
      },
    },
  };
}

const options = (provider, more = {}) => ({ provider, apiKey: ' key ', model: ' m ', baseUrl: ' https://api.example.com/v1 ', ...more });
const rateLimited = () => {
  throw new AiError('rate_limited', { status: 429 });
};
const ok = () => answer;
const never = () => new Promise(() => {});
/** Lets the engine's promise callbacks run; setImmediate is not faked. */
const flush = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

/** Settles a promise into { value } or { error } without letting it reject unhandled. */
function settle(promise) {
  const outcome = { done: false };
  promise.then(
    (value) => Object.assign(outcome, { done: true, value }),
    (error) => Object.assign(outcome, { done: true, error }),
  );
  return outcome;
}

test('checks come before any request, in order: text, length, key, base URL, model', async () => {
  const cases = [
    ['an empty text before a missing key', { text: '' }, { apiKey: '' }, 'empty_selection'],
    ['only blanks and line feeds', { text: ' \n\t\n ' }, {}, 'empty_selection'],
    ['only zero-width spaces, a joiner and a byte-order mark', { text: '\u200b\u200b\u200d\ufeff' }, {}, 'empty_selection'],
    ['8,001 characters', { text: 'a'.repeat(8001) }, { apiKey: '' }, 'text_too_long'],
    ['a blank key before a bad base URL', {}, { apiKey: '  ', baseUrl: 'nope' }, 'no_api_key'],
    ['a bad base URL before a blank model', {}, { baseUrl: 'https://{x}.example.com', model: '' }, 'invalid_base_url'],
    ['a blank model', {}, { model: ' ' }, 'model_not_found'],
  ];
  for (const [name, req, opts, code] of cases) {
    const fake = fakeProvider(ok);
    const error = await rewriteText({ ...request, ...req }, options(fake.provider, opts)).catch((e) => e);
    assert.equal(error.code, code, name);
    assert.equal(fake.calls.length, 0, name);
  }
  const cloud = await rewriteText({ ...request, text: '\n' }, { provider: providerById('cloud'), baseUrl: 'https://x' }).catch((e) => e);
  assert.equal(cloud.code, 'empty_selection');
  const tooLong = await rewriteText({ ...request, text: 'a'.repeat(8001) }, options(fakeProvider().provider)).catch((e) => e);
  assert.deepEqual(tooLong.details, { provider: 'Fake', model: 'm' });
});

test('a text of exactly 8,000 characters is sent, with key, model and base URL trimmed', async () => {
  const fake = fakeProvider(ok);
  assert.deepEqual(await rewriteText({ ...request, text: 'a'.repeat(8000) }, options(fake.provider)), answer);
  const [settings] = fake.calls;
  assert.deepEqual([settings.apiKey, settings.model, settings.baseUrl], ['key', 'm', 'https://api.example.com/v1']);
  assert.ok(settings.signal instanceof AbortSignal);
  assert.equal('cloud' in settings, false);
});

test('testProvider makes only the key, base URL and model checks', async () => {
  const fake = fakeProvider(ok);
  await testProvider(options(fake.provider));
  assert.equal(fake.calls.length, 1);
  assert.equal((await testProvider(options(fake.provider, { apiKey: '' })).catch((e) => e)).code, 'no_api_key');
});

test('toAiError keeps an AiError and names everything else; only what fetch rejected with is network', () => {
  const own = new AiError('cloud_busy');
  assert.equal(toAiError(own, { provider: 'X' }), own);
  assert.equal(fetchFailure(own, { provider: 'X' }), own);
  // [thrown, its code through toAiError, its code as fetch's failure, message]
  const cases = [
    [new DOMException('aborted', 'AbortError'), 'timeout', 'timeout', 'timeout'],
    [Object.assign(new Error('gone'), { name: 'AbortError' }), 'timeout', 'timeout', 'timeout'],
    [new TypeError('request timed out'), 'provider_error', 'network', 'request timed out'],
    [new TypeError('keys must be a key or a list of keys'), 'provider_error', 'network', 'keys must be a key or a list of keys'],
    [new Error('disk full'), 'provider_error', 'network', 'disk full'],
    ['plain text', 'provider_error', 'network', 'plain text'],
  ];
  for (const [thrown, code, fetchCode, message] of cases) {
    for (const [classify, expected] of [[toAiError, code], [fetchFailure, fetchCode]]) {
      const error = classify(thrown, { provider: 'X' });
      assert.equal(error.name, 'AiError');
      assert.deepEqual([error.code, error.message, error.details], [expected, message, { provider: 'X' }], `${classify.name} ${thrown}`);
    }
  }
});

describe('the time-out and the rate-limit retry', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('a rate-limited call is repeated once after 1,500 ms', async () => {
    const fake = fakeProvider(rateLimited, ok);
    const outcome = settle(rewriteText(request, options(fake.provider)));
    await flush();
    mock.timers.tick(1499);
    await flush();
    assert.equal(fake.calls.length, 1);
    mock.timers.tick(1);
    await flush();
    assert.deepEqual(outcome, { done: true, value: answer });
    assert.equal(fake.calls[1].signal, fake.calls[0].signal, 'both attempts share the one time-out');
    mock.timers.tick(20_000);
    assert.equal(fake.calls[0].signal.aborted, false, 'the time-out was cleared');
  });

  test('a second rate limit is final, and no other failure is repeated', async () => {
    const cases = [
      [[rateLimited, rateLimited, ok], 'rate_limited', 2],
      [[() => { throw new AiError('invalid_api_key'); }, ok], 'invalid_api_key', 1],
      [[() => { throw new Error('boom'); }, ok], 'provider_error', 1],
      [[() => { throw fetchFailure(new TypeError('fetch failed')); }, ok], 'network', 1],
      [[() => { throw new TypeError('settings is undefined'); }, ok], 'provider_error', 1],
    ];
    for (const [steps, code, attempts] of cases) {
      const fake = fakeProvider(...steps);
      const outcome = settle(rewriteText(request, options(fake.provider)));
      await flush();
      mock.timers.tick(1500);
      await flush();
      assert.equal(outcome.error?.code, code);
      assert.equal(fake.calls.length, attempts, code);
      mock.timers.tick(20_000);
      assert.equal(fake.calls[0].signal.aborted, false, `${code}: the time-out was cleared`);
    }
  });

  test('no answer within 20 s is a timeout, even from an operation that ignores its signal', async () => {
    const fake = fakeProvider(never);
    const outcome = settle(rewriteText(request, options(fake.provider)));
    await flush();
    mock.timers.tick(19_999);
    await flush();
    assert.equal(outcome.done, false);
    mock.timers.tick(1);
    await flush();
    assert.equal(outcome.error?.code, 'timeout');
    assert.deepEqual(outcome.error.details, { provider: 'Fake', model: 'm' });
    assert.equal(fake.calls[0].signal.aborted, true);
  });

  test('the time-out running out during the retry pause is a timeout without a second attempt', async () => {
    const late429 = () => new Promise((_, reject) => setTimeout(() => reject(new AiError('rate_limited')), 19_000));
    const fake = fakeProvider(late429, ok);
    const outcome = settle(testProvider(options(fake.provider)));
    await flush();
    mock.timers.tick(19_000);
    await flush();
    assert.equal(outcome.done, false, 'pausing');
    mock.timers.tick(1_000);
    await flush();
    assert.equal(outcome.error?.code, 'timeout');
    mock.timers.tick(5_000);
    await flush();
    assert.equal(fake.calls.length, 1);
  });

  test('the tuning values replace 20 s and 1,500 ms', async () => {
    const fake = fakeProvider(rateLimited, never);
    const outcome = settle(rewriteText(request, options(fake.provider, { timeoutMs: 500, retryDelayMs: 100 })));
    await flush();
    mock.timers.tick(100);
    await flush();
    assert.equal(fake.calls.length, 2);
    mock.timers.tick(400);
    await flush();
    assert.equal(outcome.error?.code, 'timeout');
  });
});

test('over the wire: HTTP 429 then success gives the answer from the second request', async () => {
  const stub = await startProviderStub();
  try {
    stub.reply({ status: 429, body: { error: { message: 'Too many' } } }, chatAnswer(answer));
    const result = await rewriteText(request, { provider: providerById('openai'), apiKey: 'k', model: 'gpt-4.1-mini', baseUrl: stub.url, retryDelayMs: 1 });
    assert.deepEqual(result, answer);
    assert.equal(stub.requests.length, 2);
  } finally {
    await stub.close();
  }
});

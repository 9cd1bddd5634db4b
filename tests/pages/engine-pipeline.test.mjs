import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

import { usePrimitives } from '../../pages/assets/lib/bridge.js';
import { installFetchShim } from '../../pages/assets/lib/fetch.js';
import { loadCatalogues, resetForTests } from '../../pages/assets/lib/i18n.js';
import { errorMessage, isRetryable, settingsRelated } from '../../pages/assets/engine/messages.js';
import { performRewrite, performTestConnection, readRewriteInputs } from '../../pages/assets/engine/pipeline.js';
import { hostedServiceUrl } from '../../pages/assets/engine/providers.js';
import { route } from '../../pages/assets/engine/router.js';
import { createSettingsModel } from '../../pages/assets/engine/settings.js';
import { aiErrorCodes } from '../../pages/assets/engine/errors.js';
import { fakeExtensionApi } from '../stub/fake-extension-api.mjs';
import { deferred } from '../stub/promises.mjs';
import { chatAnswer, hostedAnswer, startProviderStub } from '../stub/provider-stub.mjs';

const localesDir = new URL('../../pages/assets/_locales/', import.meta.url);
const files = { base: 'messages.json', overlay: 'desktop.json' };

/** Loads the real catalogues for a UI language tag. */
function useLanguage(tag) {
  resetForTests();
  return loadCatalogues({
    languageTag: () => tag,
    fetchCatalogue: async (locale, part) => JSON.parse(await readFile(new URL(`${locale}/${files[part]}`, localesDir), 'utf8')),
  });
}

/** @type {Awaited<ReturnType<typeof startProviderStub>>} */
let stub;
before(async () => {
  stub = await startProviderStub();
  await useLanguage('en-US');
});
after(async () => {
  await stub.close();
  resetForTests();
});
beforeEach(() => stub.reset());

/** A settings model over fake storage holding these settings and keys. */
function storedSettings(settings, apiKeys = {}, more = {}) {
  return createSettingsModel(fakeExtensionApi({ sync: { settings, apiKeys, ...more } }));
}

// Outside text as the messages set it off: in the Unicode isolate marks.
const iso = (text) => `\u2068${text}\u2069`;

const rewrite = { type: 'REWRITE', text: 'this are bad', action: 'fix', language: 'auto' };

describe('errorMessage', () => {
  test('gives every code its English text, with the provider and its own text where they belong', () => {
    const provider = 'OpenAI';
    const providerMessage = 'Quota exceeded';
    const cases = [
      ['no_api_key', { provider }, `${iso('OpenAI')} needs your API key. Add it in settings.`],
      ['no_api_key', {}, 'The provider needs your API key. Add it in settings.'],
      ['missing_host_permission', { provider, host: 'example.com:8080' }, `Ortavo needs permission to contact ${iso('example.com:8080')}. Grant it in settings.`],
      ['missing_host_permission', { provider }, 'Ortavo needs permission to contact the provider. Grant it in settings.'],
      ['plain_http_not_local', { provider, host: '10.1.2.3:11434' }, `Ortavo sends plain http only to this computer (localhost and 127.0.0.1), not to ${iso('10.1.2.3:11434')}. Use an https address in settings.`],
      ['unsendable_api_key', { provider }, `The API key for ${iso('OpenAI')} cannot be sent as it is: it holds characters that no key has, or it is far too long. Paste the key again in settings.`],
      ['invalid_base_url', { provider: 'Custom (OpenAI-compatible)' }, `${iso('Custom (OpenAI-compatible)')} has an invalid base URL. Check it in settings.`],
      ['invalid_api_key', { provider }, `${iso('OpenAI')} rejected the API key.`],
      ['invalid_api_key', { provider, providerMessage }, `${iso('OpenAI')} rejected the API key. (${iso('Quota exceeded')})`],
      ['rate_limited', { provider, providerMessage }, `${iso('OpenAI')} is rate limiting requests. Try again in a moment. (${iso('Quota exceeded')})`],
      ['model_not_found', { provider, model: 'gpt-5-mini' }, `Model “${iso('gpt-5-mini')}” was not found.`],
      ['model_not_found', { provider, model: 'gpt-5-mini', providerMessage }, `Model “${iso('gpt-5-mini')}” was not found. (${iso('Quota exceeded')})`],
      ['model_not_found', { provider, model: '  ', providerMessage }, 'Choose a model in settings.'],
      ['model_not_found', {}, 'Choose a model in settings.'],
      ['provider_error', { provider, status: 402, providerMessage }, `${iso('OpenAI')} reports no remaining credit on this account. (${iso('Quota exceeded')})`],
      ['provider_error', { provider, status: 500 }, `${iso('OpenAI')} returned an error (500).`],
      ['provider_error', { provider, providerMessage }, `${iso('OpenAI')} returned an error. (${iso('Quota exceeded')})`],
      ['provider_error', {}, 'The provider returned an error.'],
      ['network', { provider }, `${iso('OpenAI')} is unreachable. Check your connection.`],
      ['timeout', { provider }, 'The request timed out.'],
      ['bad_response', undefined, 'Unexpected response from the model.'],
      ['text_too_long', {}, 'Selection is too long (max 8,000 characters).'],
      ['text_too_long', { limit: 5000 }, 'Selection is too long (max 5,000 characters).'],
      ['empty_selection', undefined, 'Select some text first.'],
      ['cloud_busy', { provider: 'Ortavo', status: 503 }, "Ortavo's server is busy right now. Try again in a moment."],
    ];
    for (const [code, details, text] of cases) assert.equal(errorMessage(code, details), text, `${code} ${JSON.stringify(details)}`);
    for (const code of aiErrorCodes) assert.ok(cases.some(([c]) => c === code), `${code} is covered`);
  });

  test('writes limits with the grouping of the given locale, else the UI language', async () => {
    assert.equal(errorMessage('text_too_long', {}, 'de'), 'Selection is too long (max 8.000 characters).');
    assert.equal(errorMessage('text_too_long', { limit: 5000 }, 'de'), 'Selection is too long (max 5.000 characters).');
    try {
      await useLanguage('de-DE');
      assert.match(errorMessage('text_too_long'), /8\.000/);
      assert.doesNotMatch(errorMessage('text_too_long'), /Selection is too long/);
    } finally {
      await useLanguage('en-US');
    }
  });

  test('keeps a right-to-left message right to left around a left-to-right name and detail', async () => {
    // The paragraph's direction is the first strong letter outside the isolated runs.
    const firstStrong = (text) => text.replace(/\u2068[^\u2069]*\u2069/g, '').match(/[A-Za-z\u0600-\u06ff]/)?.[0];
    try {
      await useLanguage('ar-EG');
      const provider = 'Custom (OpenAI-compatible)';
      const message = errorMessage('provider_error', { provider, status: 503, providerMessage: 'the stub is down (503)' });
      assert.equal(message, `أعاد ${iso(provider)} خطأً (503). (${iso('the stub is down (503)')})`);
      assert.match(firstStrong(message), /[\u0600-\u06ff]/);
      const model = errorMessage('model_not_found', { provider, model: 'gpt-4.1-mini' });
      assert.ok(model.includes(iso('gpt-4.1-mini')), model);
      assert.match(firstStrong(errorMessage('invalid_base_url', { provider })), /[\u0600-\u06ff]/);
    } finally {
      await useLanguage('en-US');
    }
  });

  test('sorts the codes into the settings-related and the retryable ones', () => {
    const expected = {
      settings: ['no_api_key', 'missing_host_permission', 'plain_http_not_local', 'invalid_base_url', 'invalid_api_key', 'unsendable_api_key', 'model_not_found'],
      retry: ['rate_limited', 'provider_error', 'network', 'timeout', 'bad_response'],
    };
    assert.deepEqual(aiErrorCodes.filter(settingsRelated), expected.settings);
    assert.deepEqual(aiErrorCodes.filter(isRetryable), expected.retry);
  });
});

describe('performRewrite', () => {
  test('checks the base URL before the text, the key and the model', async () => {
    const cases = [
      ['custom with no base URL, even for an empty text', { provider: 'custom' }, { text: '' }, 'invalid_base_url', `${iso('Custom (OpenAI-compatible)')} has an invalid base URL. Check it in settings.`],
      ['qwen with its placeholder left in', { provider: 'qwen' }, {}, 'invalid_base_url', `${iso('Qwen (Alibaba Cloud)')} has an invalid base URL. Check it in settings.`],
      ['no key', { provider: 'anthropic' }, {}, 'no_api_key', `${iso('Anthropic')} needs your API key. Add it in settings.`],
      ['an empty text', { provider: 'openai' }, { text: ' \n' }, 'empty_selection', 'Select some text first.'],
    ];
    for (const [name, settings, req, code, message] of cases) {
      const result = await performRewrite({ ...rewrite, ...req }, storedSettings(settings, { openai: 'k' }));
      assert.deepEqual(result, { ok: false, code, message, settingsRelated: settingsRelated(code) }, name);
    }
    assert.equal(stub.requests.length, 0);
  });

  test('says that plain http goes only to this computer, naming where the URL really leads', async () => {
    const notLocal = (host) => `Ortavo sends plain http only to this computer (localhost and 127.0.0.1), not to ${iso(host)}. Use an https address in settings.`;
    const cases = [
      ['http://example.com:8080/v1', 'example.com:8080'],
      ['http://169.254.169.254/latest', '169.254.169.254'],
      ['http://127.0.0.2:11434/v1', '127.0.0.2:11434'],
      ['http://0.0.0.0:11434/v1', '0.0.0.0:11434'],
      ['http://[::1]:11434/v1', '[::1]:11434'],
      ['http://localhost.:11434/v1', 'localhost.:11434'],
      ['http://localhost@evil.example/v1', 'evil.example'],
      ['http://localhost:11434@evil.example:8080/v1', 'evil.example:8080'],
    ];
    // Even with every permission granted: none is ever asked for these.
    const granted = { hasHostPermission: async () => true };
    for (const [baseUrl, host] of cases) {
      const result = await performRewrite(rewrite, { ...storedSettings({ provider: 'deepseek', baseUrls: { deepseek: baseUrl } }, { deepseek: 'k' }), ...granted });
      assert.deepEqual(result, { ok: false, code: 'plain_http_not_local', message: notLocal(host), settingsRelated: true }, baseUrl);
    }
    assert.equal(stub.requests.length, 0);
  });

  test('says that a key which cannot go into a request cannot be sent, never showing it, and sends nothing', async () => {
    const cases = [
      ['a key outside ASCII', 'sk-ключ'],
      ['a key with a stored line break', 'sk-first\nsk-second'],
      ['a key with a control character', 'sk-a\u0007b'],
      ['a pasted file of 100 KB', 'k'.repeat(100_000)],
    ];
    for (const [name, key] of cases) {
      const deps = storedSettings({ provider: 'openai', baseUrls: { openai: stub.url } }, { openai: key });
      const result = await performRewrite(rewrite, deps);
      assert.deepEqual(result, {
        ok: false,
        code: 'unsendable_api_key',
        message: `The API key for ${iso('OpenAI')} cannot be sent as it is: it holds characters that no key has, or it is far too long. Paste the key again in settings.`,
        settingsRelated: true,
      }, name);
      assert.equal(await performTestConnection('anthropic', key, 'claude-haiku-4-5', stub.url, deps).then((r) => r.code), 'unsendable_api_key', name);
    }
    assert.equal(stub.requests.length, 0);
    // The longest a native header takes still goes out.
    stub.reply(chatAnswer({ text: 'Fixed.', language: 'en' }));
    const longest = 'k'.repeat(8192 - 'Bearer '.length);
    assert.equal((await performRewrite(rewrite, storedSettings({ provider: 'openai', baseUrls: { openai: stub.url } }, { openai: longest }))).ok, true);
  });

  test('sends a custom endpoint on this machine no key, and answers the text and language', async () => {
    stub.reply(chatAnswer({ text: 'This is bad.', language: 'en-US' }));
    const deps = storedSettings({ provider: 'custom', baseUrls: { custom: `${stub.url}/v1` }, models: { custom: 'llama3.1' } });
    assert.deepEqual(await performRewrite(rewrite, deps), { ok: true, text: 'This is bad.', language: 'en' });
    const [received] = stub.requests;
    assert.equal(received.path, '/v1/chat/completions');
    assert.equal(received.headers.authorization, undefined);
    assert.equal(received.json.model, 'llama3.1');
  });

  test('takes the language from the settings for "auto" and the target from translateTo', async () => {
    const deps = storedSettings({ provider: 'openai', language: 'de', translateTo: 'it', baseUrls: { openai: stub.url } }, { openai: 'sk-1' });
    const systemPrompt = () => stub.requests.at(-1).json.messages[0].content;

    assert.equal((await performRewrite(rewrite, deps)).ok, true);
    assert.match(systemPrompt(), /The text is written in German\./);
    assert.equal(stub.requests[0].headers.authorization, 'Bearer sk-1');
    await performRewrite({ ...rewrite, language: 'fr', targetLanguage: 'es' }, deps);
    assert.match(systemPrompt(), /The text is written in French\./);
    assert.equal('targetLanguage' in (await performRewrite({ ...rewrite, targetLanguage: 'es' }, deps)), false);

    const translated = await performRewrite({ ...rewrite, action: 'translate' }, deps);
    assert.equal(translated.targetLanguage, 'it');
    assert.match(systemPrompt(), /Translate the text into Italian\./);
    assert.equal((await performRewrite({ ...rewrite, action: 'translate', targetLanguage: 'ja' }, deps)).targetLanguage, 'ja');
  });

  test('sends the hosted service the install id and never a stored key', async () => {
    const installId = '0b7e2a52-6b0c-4c8e-9d3f-5a1e2f3c4d5e';
    const realFetch = globalThis.fetch;
    // The hosted service's address is fixed; send its requests to the stub.
    globalThis.fetch = (url, init) => realFetch(String(url).replace(hostedServiceUrl, stub.url), init);
    try {
      stub.reply(hostedAnswer({ text: 'Fixed.', language: 'en' }));
      const deps = storedSettings({ provider: 'cloud', baseUrls: { cloud: 'https://elsewhere.example' } }, { cloud: 'stored-key' }, { installId });
      assert.deepEqual(await performRewrite(rewrite, deps), { ok: true, text: 'Fixed.', language: 'en' });
    } finally {
      globalThis.fetch = realFetch;
    }
    const [received] = stub.requests;
    assert.equal(received.path, '/v1/rewrite');
    assert.deepEqual(received.json, { text: rewrite.text, action: 'fix', language: 'auto', installId });
    assert.ok(!JSON.stringify(received).includes('stored-key'));
  });

  test('turns failed answers into their messages', async () => {
    const deps = storedSettings({ provider: 'openai', models: { openai: 'gpt-5-mini' }, baseUrls: { openai: stub.url } }, { openai: 'k' });
    const cases = [
      [{ status: 404, body: { error: { message: 'No such model' } } }, 'model_not_found', `Model “${iso('gpt-5-mini')}” was not found. (${iso('No such model')})`],
      [{ status: 500, body: { error: { message: 'The server had an error' } } }, 'provider_error', `${iso('OpenAI')} returned an error (500). (${iso('The server had an error')})`],
      [{ body: 'not json' }, 'bad_response', 'Unexpected response from the model.'],
    ];
    for (const [reply, code, message] of cases) {
      stub.reply(reply);
      assert.deepEqual(await performRewrite(rewrite, deps), { ok: false, code, message, settingsRelated: settingsRelated(code) });
    }
    const noModel = await performRewrite(rewrite, storedSettings({ provider: 'custom', baseUrls: { custom: stub.url } }));
    assert.deepEqual([noModel.code, noModel.message, noModel.settingsRelated], ['model_not_found', 'Choose a model in settings.', true]);
  });

  test('reads the settings and the keys at once, and a rewrite given them reads neither again', async () => {
    const settings = deferred();
    const keys = deferred();
    const asked = [];
    const inputs = readRewriteInputs({
      loadSettings: () => (asked.push('settings'), settings.promise),
      loadApiKeys: () => (asked.push('keys'), keys.promise),
    });
    assert.deepEqual(asked, ['settings', 'keys'], 'both asked before either answers');
    const model = storedSettings({ provider: 'custom', baseUrls: { custom: `${stub.url}/v1` }, models: { custom: 'llama3.1' } });
    keys.resolve({ custom: 'sk-given' });
    settings.resolve(await model.loadSettings());
    stub.reply(chatAnswer({ text: 'Fixed.', language: 'en' }));
    const unread = { ...model, loadSettings: () => assert.fail('read again'), loadApiKeys: () => assert.fail('read again') };
    assert.deepEqual(await performRewrite(rewrite, unread, inputs), { ok: true, text: 'Fixed.', language: 'en' });
    assert.equal(stub.requests[0].headers.authorization, 'Bearer sk-given');

    // A read that fails and is never used rejects nowhere.
    readRewriteInputs({ loadSettings: () => Promise.reject(new Error('locked')), loadApiKeys: async () => ({}) });
    const failed = readRewriteInputs({ loadSettings: async () => ({}), loadApiKeys: () => { throw new Error('keychain locked'); } });
    assert.equal((await performRewrite(rewrite, {}, failed)).code, 'provider_error');
  });

  test('resolves a failure of the storage areas as provider_error', async () => {
    const api = fakeExtensionApi();
    api.failNext('local', 'get', new Error('keychain locked'));
    const result = await performRewrite(rewrite, createSettingsModel(api));
    assert.deepEqual(result, { ok: false, code: 'provider_error', message: 'The provider returned an error.', settingsRelated: false });
    const installIdFails = await performRewrite(rewrite, { ...storedSettings({ provider: 'cloud' }), getInstallId: () => Promise.reject(new Error('x')) });
    assert.equal(installIdFails.code, 'provider_error');
  });

  test('tells a storage refusal that is a TypeError from a provider that cannot be reached', async () => {
    const refusing = fakeExtensionApi();
    refusing.failNext('sync', 'get', new TypeError('keys must be a key, a list of keys or nothing'));
    assert.deepEqual(await performRewrite(rewrite, createSettingsModel(refusing)), {
      ok: false,
      code: 'provider_error',
      message: 'The provider returned an error.',
      settingsRelated: false,
    });

    // The page's fetch over the native side, whose native request fails.
    const scope = { fetch: async () => assert.fail('not the page\'s own fetch') };
    installFetchShim({ scope, pageUrl: 'ortavo://localhost/core.html' });
    usePrimitives({
      invoke: async (cmd) => {
        if (cmd === 'http_request') throw 'request could not connect';
        return null;
      },
      listen: async () => () => {},
      emitTo: async () => {},
    });
    const platformFetch = globalThis.fetch;
    globalThis.fetch = scope.fetch;
    try {
      const deps = storedSettings({ provider: 'openai', baseUrls: { openai: 'https://api.example.com/v1' } }, { openai: 'k' });
      assert.deepEqual(await performRewrite(rewrite, deps), {
        ok: false,
        code: 'network',
        message: `${iso('OpenAI')} is unreachable. Check your connection.`,
        settingsRelated: false,
      });
    } finally {
      globalThis.fetch = platformFetch;
      usePrimitives(null);
    }
  });
});

describe('performTestConnection', () => {
  test('tests what it is given, not what is stored', async () => {
    const deps = { hasHostPermission: createSettingsModel(fakeExtensionApi()).hasHostPermission };
    assert.deepEqual(await performTestConnection('anthropic', '', 'claude-haiku-4-5', 'https://api.anthropic.com', deps), {
      ok: false,
      code: 'no_api_key',
      message: `${iso('Anthropic')} needs your API key. Add it in settings.`,
    });
    assert.deepEqual(await performTestConnection('custom', '', 'llama3.1', `${stub.url}/v1`, deps), { ok: true });
    assert.equal(stub.requests[0].json.model, 'llama3.1');
    const blocked = await performTestConnection('custom', '', 'm', 'http://10.1.2.3:11434/v1', deps);
    assert.deepEqual([blocked.code, blocked.message], ['plain_http_not_local', `Ortavo sends plain http only to this computer (localhost and 127.0.0.1), not to ${iso('10.1.2.3:11434')}. Use an https address in settings.`]);
    assert.equal((await performTestConnection('nope', 'k', 'm', 'https://x', deps)).code, 'provider_error');
  });
});

describe('route', () => {
  const unhandled = { message: 'The message could not be handled by the Ortavo desktop app' };

  test('hands a connection test to performTestConnection, ignoring members beyond its four', async () => {
    const calls = [];
    const testConnection = async (...args) => {
      calls.push(args);
      return { ok: true };
    };
    const message = { type: 'TEST_CONNECTION', provider: 'gemini', apiKey: 'k', model: '', baseUrl: '', extra: 1 };
    assert.deepEqual(await route(message, { testConnection }), { ok: true });
    assert.deepEqual(calls, [['gemini', 'k', '', '']]);
  });

  test('rejects every other message', async () => {
    const good = { type: 'TEST_CONNECTION', provider: 'openai', apiKey: '', model: '', baseUrl: '' };
    const cases = [null, 'TEST_CONNECTION', [good], { type: 'RUN' }, { ...good, type: 'REWRITE' }, { ...good, provider: 'nope' }, { ...good, apiKey: 5 }, { ...good, baseUrl: undefined }];
    for (const message of cases) {
      await assert.rejects(route(message, { testConnection: async () => assert.fail('called') }), unhandled, JSON.stringify(message));
    }
  });

  test('answers a real connection test through the engine', async () => {
    const result = await route({ type: 'TEST_CONNECTION', provider: 'custom', apiKey: '', model: '', baseUrl: '' });
    assert.deepEqual(result, { ok: false, code: 'invalid_base_url', message: `${iso('Custom (OpenAI-compatible)')} has an invalid base URL. Check it in settings.` });
  });
});

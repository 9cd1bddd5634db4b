import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

import { rewriteText, testProvider } from '../../pages/assets/engine/ai.js';
import { answerSchema, buildSystemPrompt, maxTokensFor, wrapText } from '../../pages/assets/engine/prompt.js';
import { providerById } from '../../pages/assets/engine/providers.js';
import { joinUrl } from '../../pages/assets/engine/urls.js';
import { providerMessageOf, statusToCode } from '../../pages/assets/engine/wire.js';
import { chatAnswer, generateContentAnswer, hostedAnswer, messagesAnswer, startProviderStub } from '../stub/provider-stub.mjs';

/** @type {Awaited<ReturnType<typeof startProviderStub>>} */
let stub;
before(async () => {
  stub = await startProviderStub();
});
after(() => stub.close());
beforeEach(() => stub.reset());

const request = { text: 'this are bad', action: 'fix', language: 'auto' };
const answer = { text: 'This is bad.', language: 'en' };

// Headers the HTTP client adds on its own; what is left is what the engine set.
const transportHeaders = new Set(['host', 'connection', 'accept', 'accept-language', 'accept-encoding', 'sec-fetch-mode', 'user-agent', 'content-length']);
const ownHeaders = (headers) => Object.fromEntries(Object.entries(headers).filter(([name]) => !transportHeaders.has(name)));

/** Rewrites through `providerId` with the stub as its base URL (plus `path`). */
function rewriteVia(providerId, { path = '', apiKey = 'KEY', model = 'm-1', cloud, text } = {}) {
  return rewriteText(text ? { ...request, text } : request, {
    provider: providerById(providerId),
    apiKey,
    model,
    baseUrl: stub.url + path,
    retryDelayMs: 0,
    ...(cloud ? { cloud } : {}),
  });
}

/** The error a call rejects with. */
async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the call succeeded');
}

describe('requests on the wire', () => {
  const chatBody = (model, responseFormat) => ({
    model,
    messages: [
      { role: 'system', content: buildSystemPrompt(request) },
      { role: 'user', content: wrapText(request.text) },
    ],
    ...(responseFormat ? { response_format: responseFormat } : {}),
  });
  const schemaFormat = { type: 'json_schema', json_schema: { name: 'rewrite', strict: true, schema: answerSchema } };
  const objectFormat = { type: 'json_object' };

  test('chat completions: one POST per provider with its key and answer format', async () => {
    const rows = [
      ['openai', schemaFormat],
      ['deepseek', objectFormat],
      ['qwen', objectFormat],
      ['kimi', objectFormat],
      ['glm', objectFormat],
      ['minimax', undefined],
      ['custom', undefined],
    ];
    for (const [id, responseFormat] of rows) {
      stub.reset();
      stub.reply(chatAnswer(answer));
      assert.deepEqual(await rewriteVia(id, { path: '/v1//', apiKey: '  KEY-' + id + ' ', model: ' m-1 ' }), answer, id);
      const [received] = stub.requests;
      assert.equal(stub.requests.length, 1, id);
      assert.equal(received.method, 'POST', id);
      assert.equal(received.path, '/v1/chat/completions', id);
      assert.deepEqual(ownHeaders(received.headers), { 'content-type': 'application/json', authorization: `Bearer KEY-${id}` }, id);
      assert.deepEqual(received.json, chatBody('m-1', responseFormat), id);
    }
  });

  test('chat completions: a custom endpoint without a key gets no Authorization header', async () => {
    assert.deepEqual(await rewriteVia('custom', { path: '/v1', apiKey: '   ' }), stub.answer);
    assert.deepEqual(ownHeaders(stub.requests[0].headers), { 'content-type': 'application/json' });
  });

  test('Messages: the Anthropic headers, output budget and JSON Schema', async () => {
    const text = 'a'.repeat(2049);
    stub.reply(messagesAnswer(answer));
    assert.deepEqual(await rewriteVia('anthropic', { model: 'claude-haiku-4-5', text }), answer);
    const [received] = stub.requests;
    assert.equal(received.path, '/v1/messages');
    assert.deepEqual(ownHeaders(received.headers), {
      'content-type': 'application/json',
      'x-api-key': 'KEY',
      'anthropic-version': '2023-06-01',
      'anthropic-dangerous-direct-browser-access': 'true',
    });
    assert.deepEqual(received.json, {
      model: 'claude-haiku-4-5',
      max_tokens: 1026,
      system: buildSystemPrompt({ ...request, text }),
      messages: [{ role: 'user', content: wrapText(text) }],
      output_config: { format: { type: 'json_schema', schema: answerSchema } },
    });
  });

  test('generateContent: the model id encoded as one path component', async () => {
    stub.reply(generateContentAnswer(answer));
    assert.deepEqual(await rewriteVia('gemini', { path: '/v1beta', model: 'tunedModels/my:model' }), answer);
    const [received] = stub.requests;
    assert.equal(received.path, '/v1beta/models/tunedModels%2Fmy%3Amodel:generateContent');
    assert.deepEqual(ownHeaders(received.headers), { 'content-type': 'application/json', 'x-goog-api-key': 'KEY' });
    assert.deepEqual(received.json, {
      systemInstruction: { parts: [{ text: buildSystemPrompt(request) }] },
      contents: [{ role: 'user', parts: [{ text: wrapText(request.text) }] }],
      generationConfig: {
        responseMimeType: 'application/json',
        responseSchema: {
          type: 'OBJECT',
          properties: { text: { type: 'STRING' }, language: { type: 'STRING' } },
          required: ['text', 'language'],
        },
        maxOutputTokens: maxTokensFor(request.text),
      },
    });
  });

  test('generateContent joins the text of every part', async () => {
    stub.reply({ body: { candidates: [{ content: { parts: [{ text: '{"text":"Hi' }, { inlineData: {} }, { text: '.","language":"en"}' }] } }] } });
    assert.deepEqual(await rewriteVia('gemini'), { text: 'Hi.', language: 'en' });
  });

  test('the hosted service: the text itself with the install id, and no key', async () => {
    const installId = '3f2c0d7e-8a4b-4c1d-9e6f-0a1b2c3d4e5f';
    stub.reply(hostedAnswer({ text: 'Bonjour.', language: 'EN-gb', extra: 1 }));
    const translate = { text: 'Hello.', action: 'translate', language: 'auto', targetLanguage: 'fr' };
    const result = await rewriteText(translate, { provider: providerById('cloud'), apiKey: 'ignored', model: '', baseUrl: `${stub.url}/`, cloud: { installId } });
    assert.deepEqual(result, { text: 'Bonjour.', language: 'en' });
    await rewriteVia('cloud', { cloud: { installId } });
    const [first, second] = stub.requests;
    assert.equal(first.method, 'POST');
    assert.equal(first.path, '/v1/rewrite');
    assert.deepEqual(ownHeaders(first.headers), { 'content-type': 'application/json' });
    assert.deepEqual(first.json, { ...translate, installId });
    assert.deepEqual(second.json, { ...request, installId }, 'no targetLanguage outside translate');
  });

  test('the hosted service without an install id sends nothing', async () => {
    for (const cloud of [undefined, { installId: '' }]) {
      const error = await failureOf(rewriteVia('cloud', { cloud }));
      assert.equal(error.code, 'provider_error');
      assert.deepEqual(error.details, { provider: 'Ortavo' });
    }
    assert.equal(stub.requests.length, 0);
  });

  test('connection tests: a full rewrite of the test sentence, or a GET of the health endpoint', async () => {
    stub.reply(chatAnswer(answer));
    await testProvider({ provider: providerById('openai'), apiKey: 'KEY', model: 'gpt-4.1-mini', baseUrl: stub.url });
    assert.equal(stub.requests[0].json.messages[1].content, wrapText('this are a test sentence'));
    assert.match(stub.requests[0].json.messages[0].content, /Correct only real mistakes/);
    await testProvider({ provider: providerById('cloud'), baseUrl: stub.url });
    assert.deepEqual([stub.requests[1].method, stub.requests[1].path, stub.requests[1].body], ['GET', '/v1/health', '']);

    stub.reply({ status: 503, body: 'down' });
    const error = await failureOf(testProvider({ provider: providerById('cloud'), baseUrl: stub.url }));
    assert.equal(error.code, 'cloud_busy');
    assert.deepEqual(error.details, { provider: 'Ortavo', status: 503 });
  });
});

test('joinUrl puts exactly one "/" between base and path', () => {
  const cases = [['https://h/v1', '/chat/completions'], ['https://h/v1/', 'chat/completions'], ['https://h/v1///', '//chat/completions']];
  for (const [base, path] of cases) assert.equal(joinUrl(base, path), 'https://h/v1/chat/completions');
});

test('statusToCode maps the status and, for 400, what the body says about the model', () => {
  const cases = [
    [401, '', 'invalid_api_key'],
    [403, '', 'invalid_api_key'],
    [404, '', 'model_not_found'],
    [429, '', 'rate_limited'],
    [400, '{"error":{"message":"The model `gpt-9` does not exist"}}', 'model_not_found'],
    [400, 'Model gpt-9 not exist', 'model_not_found'],
    [400, "the model you asked for doesn't exist", 'model_not_found'],
    [400, 'MODEL foo NOT FOUND', 'model_not_found'],
    [400, 'model name is unknown', 'model_not_found'],
    [400, 'model id invalid', 'model_not_found'],
    [400, 'Invalid model: foo', 'model_not_found'],
    [400, 'unknown model foo', 'model_not_found'],
    [400, 'Unsupported model', 'model_not_found'],
    [400, 'model was fine. Something else not found', 'provider_error'],
    [400, `model ${'x'.repeat(61)} not found`, 'provider_error'],
    [400, '{"error":{"message":"temperature is invalid"}}', 'provider_error'],
    [402, 'Payment required', 'provider_error'],
    [500, 'model not found', 'provider_error'],
    [503, '', 'provider_error'],
  ];
  for (const [status, body, code] of cases) assert.equal(statusToCode(status, body), code, `${status} ${body}`);
});

test('providerMessageOf takes the first text the error body names, on one line and cut to 160', () => {
  const long = 'x'.repeat(200);
  const cases = [
    [{ error: { message: ' Bad\n\tkey  here ' }, message: 'top' }, 'Bad key here'],
    [{ error: { message: '  ' }, message: 'top level' }, 'top level'],
    [{ error: 'plain error' }, 'plain error'],
    [{ error: { code: 1 } }, undefined],
    [{ error: { message: long } }, `${'x'.repeat(159)}…`],
    [{ error: { message: 'x'.repeat(160) } }, 'x'.repeat(160)],
    // Cut on code points: an emoji across the cut stays whole or goes whole.
    [{ error: { message: `${'x'.repeat(158)}😀${'y'.repeat(50)}` } }, `${'x'.repeat(158)}😀…`],
    [{ error: { message: '😀'.repeat(160) } }, '😀'.repeat(160)],
    [{ error: { message: '😀'.repeat(200) } }, `${'😀'.repeat(159)}…`],
    [['not', 'an object'], undefined],
  ];
  for (const [body, message] of cases) assert.equal(providerMessageOf(JSON.stringify(body)), message, JSON.stringify(body).slice(0, 40));
  assert.equal(providerMessageOf('not json'), undefined);
  assert.equal(providerMessageOf('"a string"'), undefined);
});

describe('failed answers', () => {
  test('carry the status, the provider and model, and the provider text', async () => {
    const cases = [
      ['openai', 500, { error: { message: 'Server melted' } }, 'provider_error'],
      ['anthropic', 401, { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } }, 'invalid_api_key'],
      ['gemini', 400, { error: { message: 'model foo is not found for API version v1beta' } }, 'model_not_found'],
      ['deepseek', 402, { error: { message: 'Insufficient Balance' } }, 'provider_error'],
      ['kimi', 429, { error: { message: 'slow down' } }, 'rate_limited'],
    ];
    for (const [id, status, body, code] of cases) {
      stub.reset();
      // A rate-limited call is tried twice.
      stub.reply({ status, body }, { status, body });
      const error = await failureOf(rewriteVia(id, { model: 'm-1' }));
      assert.equal(error.name, 'AiError', id);
      assert.equal(error.code, code, id);
      assert.deepEqual(error.details, { provider: providerById(id).label, model: 'm-1', status, providerMessage: body.error.message }, id);
      assert.equal(error.message, JSON.stringify(body), id);
    }
  });

  test('keep the provider\'s message however long the body, and the body\'s first 1,000 characters', async () => {
    const body = JSON.stringify({ error: { message: 'Quota exceeded' }, padding: 'p'.repeat(1200) });
    stub.reply({ status: 500, body });
    const error = await failureOf(rewriteVia('openai'));
    assert.equal(error.message, body.slice(0, 1000));
    assert.equal(error.details.providerMessage, 'Quota exceeded');
    const hosted = JSON.stringify({ padding: 'p'.repeat(1200), error: 'text_too_long', limit: 5000 });
    stub.reset();
    stub.reply({ status: 400, body: hosted });
    const named = await failureOf(rewriteVia('cloud', { cloud: { installId: 'id' } }));
    assert.deepEqual([named.code, named.details.limit, named.message], ['text_too_long', 5000, hosted.slice(0, 1000)]);
  });

  test('count the 1,000 characters of the body in code points, never splitting an emoji', async () => {
    const cases = [
      [`${'x'.repeat(999)}😀tail`, `${'x'.repeat(999)}😀`],
      ['😀'.repeat(1200), '😀'.repeat(1000)],
    ];
    for (const [body, kept] of cases) {
      stub.reset();
      stub.reply({ status: 500, body });
      assert.equal((await failureOf(rewriteVia('openai'))).message, kept);
    }
  });

  test('from the hosted service are named by its error body, else by the status', async () => {
    const cases = [
      [400, { error: 'text_too_long', limit: 5000 }, 'text_too_long', 5000],
      [429, { error: 'rate_limited' }, 'rate_limited', undefined],
      [504, { error: 'timeout' }, 'timeout', undefined],
      [503, { error: 'cloud_busy' }, 'cloud_busy', undefined],
      [503, 'Service Unavailable', 'cloud_busy', undefined],
      [500, { error: 'something_new' }, 'cloud_busy', undefined],
      [400, { error: 'something_new' }, 'provider_error', undefined],
      [400, { error: 'text_too_long', limit: '5000' }, 'provider_error', undefined],
      [403, '', 'provider_error', undefined],
    ];
    for (const [status, body, code, limit] of cases) {
      stub.reset();
      stub.reply({ status, body }, { status, body });
      const error = await failureOf(rewriteVia('cloud', { cloud: { installId: 'id' } }));
      assert.equal(error.code, code, JSON.stringify(body));
      assert.deepEqual(error.details, { provider: 'Ortavo', status, ...(limit ? { limit } : {}) }, JSON.stringify(body));
    }
  });
});

test('a success answer without the expected fields is bad_response of the call, never a network failure', async () => {
  const content = JSON.stringify(answer);
  const cases = [
    ['openai', 'not json'],
    ['openai', { body: null }],
    ['openai', {}],
    ['openai', { choices: [] }],
    ['openai', { choices: [null] }],
    ['openai', { choices: [{ message: null }] }],
    ['openai', { choices: [{ message: { content: null } }] }],
    ['openai', { choices: [{ message: { content } }], extra: 1, note: 'fine' }, answer],
    ['openai', { choices: [{ message: { content: 'no object here' } }] }],
    ['gemini', { candidates: [{ content: { parts: [{ text: '{"text":" ","language":"en"}' }] } }] }],
    ['anthropic', { content: 'text' }],
    ['anthropic', { content: [{ type: 'tool_use', input: {} }] }],
    ['anthropic', { content: [{ type: 'text', text: '' }] }],
    ['anthropic', { stop_reason: 'refusal', content: [{ type: 'text', text: content }] }],
    ['anthropic', [1, 2]],
    ['gemini', { candidates: {} }],
    ['gemini', { candidates: [{ content: { parts: 'x' } }] }],
    ['gemini', { candidates: [{ content: { parts: [{ inlineData: {} }] } }] }],
    ['gemini', { promptFeedback: { blockReason: 'SAFETY' }, candidates: [{ content: { parts: [{ text: content }] } }] }],
    ['cloud', { text: 5, language: 'en' }],
    ['cloud', { text: '  ', language: 'en' }],
    ['cloud', { text: 'ok' }],
    ['cloud', { text: 'be\u0000fore', language: 'en' }, { text: 'before', language: 'en' }],
    ['cloud', 'not json'],
  ];
  for (const [id, body, expected] of cases) {
    stub.reset();
    stub.reply({ body: body?.body === null ? 'null' : body });
    const outcome = rewriteVia(id, { cloud: { installId: 'id' } });
    const label = `${id} ${JSON.stringify(body)}`;
    if (expected) {
      assert.deepEqual(await outcome, expected, label);
    } else {
      const error = await failureOf(outcome);
      assert.equal(error.code, 'bad_response', label);
      const details = id === 'cloud' ? { provider: 'Ortavo' } : { provider: providerById(id).label, model: 'm-1' };
      assert.deepEqual(error.details, details, label);
    }
  }
});

test('a request that cannot be carried out is a network failure', async () => {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  const error = await failureOf(
    rewriteText(request, { provider: providerById('custom'), model: 'm', baseUrl: `http://127.0.0.1:${port}/v1` }),
  );
  assert.equal(error.code, 'network');
  assert.deepEqual(error.details, { provider: 'Custom (OpenAI-compatible)', model: 'm' });
});

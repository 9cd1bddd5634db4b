// The rewriting engine in a real page of the real program: settings and key
// saved through the page API (store file and keychain), the provider request
// sent by the page's fetch over the native http_request to the provider stub,
// the answer parsed; and the settings page's connection test through the router.
// Needs the unlocked test keyring (desktop-session --keyring).

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build } from 'esbuild';

import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';
import { Ortavo, evalIn, forgetApiKeys, repoRoot } from './lib.mjs';

const engine = (file) => JSON.stringify(join(repoRoot, 'pages/assets', file));
const bundle = (
  await build({
    stdin: {
      contents: `export { performRewrite } from ${engine('engine/pipeline.js')};
                 export { updateSettings, setApiKey } from ${engine('engine/settings.js')};
                 export { sendMessage, useRouterLoader } from ${engine('lib/extension_api.js')};
                 export { loadCatalogues } from ${engine('lib/i18n.js')};
                 export const loadRouter = () => import(${engine('engine/router.js')});`,
      resolveDir: repoRoot,
    },
    bundle: true,
    format: 'iife',
    globalName: 'ortavoEngine',
    minify: true,
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  })
).outputFiles[0].text;

describe('the rewriting engine through the real program', () => {
  let app;
  let stub;

  // The bundle starts as a page does: its router handed over, its catalogues loaded.
  const inPage = (label, body) =>
    evalIn(
      label,
      `${bundle}\nconst e = ortavoEngine;\ne.useRouterLoader(e.loadRouter);\nawait e.loadCatalogues();\n${body}`,
      { timeoutMs: 30_000 },
    );

  before(async () => {
    stub = await startProviderStub();
    app = await Ortavo.start({ env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await inPage(
      'core',
      `await e.updateSettings({ provider: 'custom', baseUrls: { custom: ${JSON.stringify(`${stub.url}/v1`)} },
                                models: { custom: 'stub-model' } });
       await e.setApiKey('custom', 'sk-e2e-key');
       return true;`,
    );
  });

  after(async () => {
    // The keychain outlives the program: later suites in this session start without a key.
    await forgetApiKeys();
    await app?.stop();
    await stub?.close();
  });

  test('performRewrite sends the stored provider request natively and answers the parsed text', async () => {
    stub.reset();
    stub.reply(chatAnswer({ text: 'The cat sat.', language: 'en' }));
    const result = await inPage('core', `return e.performRewrite({ text: 'teh cat sat', action: 'fix', language: 'auto' });`);
    assert.deepEqual(result, { ok: true, text: 'The cat sat.', language: 'en' });
    assert.equal(stub.requests.length, 1);
    const [request] = stub.requests;
    assert.equal(request.path, '/v1/chat/completions');
    assert.equal(request.headers.authorization, 'Bearer sk-e2e-key');
    assert.equal(request.headers['user-agent'], 'Ortavo/0.1.0', 'sent by the native client, not the web view');
    assert.equal(request.json.model, 'stub-model');
    assert.ok(JSON.stringify(request.json.messages).includes('teh cat sat'));
    await app.waitForLog(/native http: POST 127\.0\.0\.1 200 in \d+ ms/);
  });

  test('a refused key comes back as a settings-related error in words', async () => {
    stub.reset();
    stub.reply({ status: 401, body: { error: { message: 'bad key' } } });
    const result = await inPage('core', `return e.performRewrite({ text: 'teh cat', action: 'fix', language: 'auto' });`);
    assert.equal(result.ok, false);
    assert.equal(result.code, 'invalid_api_key');
    assert.equal(result.settingsRelated, true);
    assert.equal(result.message, '\u2068Custom (OpenAI-compatible)\u2069 rejected the API key. (\u2068bad key\u2069)');
  });

  test('the settings page tests a connection through the router', async () => {
    await app.loadSettingsPage();
    stub.reset();
    stub.reply(chatAnswer({ text: 'Fixed.', language: 'en' }));
    const answer = await inPage(
      'settings',
      `return e.sendMessage({ type: 'TEST_CONNECTION', provider: 'custom', apiKey: 'sk-typed',
                              model: 'typed-model', baseUrl: ${JSON.stringify(`${stub.url}/v1`)} });`,
    );
    assert.deepEqual(answer, { ok: true });
    assert.equal(stub.requests[0]?.headers.authorization, 'Bearer sk-typed');
    await assert.rejects(
      inPage('settings', `return e.sendMessage({ type: 'OPEN_SETTINGS' });`),
      /The message could not be handled by the Ortavo desktop app/,
    );
  });
});

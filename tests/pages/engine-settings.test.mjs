import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { languageList, providerIds } from '../../pages/assets/lib/i18n.js';
import {
  createSettingsModel,
  effectiveBaseUrl,
  effectiveModel,
  firstModelId,
  hasEditableBaseUrl,
  hostPermissionPattern,
  hostedServiceUrl,
  isValidBaseUrl,
  mergeSettings,
  parseSettings,
  providerById,
  providerReady,
  providerRegistry,
} from '../../pages/assets/engine/settings.js';
import { fakeExtensionApi } from '../stub/fake-extension-api.mjs';
import { nativeOpenUrlScope } from './native-tables.mjs';

const defaults = parseSettings(undefined);
const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('the provider registry', () => {
  test('lists the ten providers in providerIds order, each with its wire operations', () => {
    assert.deepEqual(Object.keys(providerRegistry), [...providerIds]);
    for (const id of providerIds) {
      const p = providerById(id);
      assert.equal(p.id, id);
      assert.equal(typeof p.rewrite, 'function');
      assert.equal(typeof p.testConnection, 'function');
    }
    assert.equal(providerById('nope'), undefined);
  });

  test("every provider's key page is one the settings window may open", () => {
    const scope = nativeOpenUrlScope('settings');
    assert.ok(scope.length > 0);
    // Patterns end in "/*": a host with any path, or a path prefix.
    const within = (url) => scope.some((pattern) => url.startsWith(pattern.slice(0, -1)));
    for (const id of providerIds) {
      const { keyUrl } = providerById(id);
      if (keyUrl !== null) assert.ok(within(keyUrl), `${id}: ${keyUrl} is outside ${scope.join(' ')}`);
    }
  });

  test('pairs each provider with its label, key and model needs, JSON mode and default base URL', () => {
    const rows = {
      cloud: ['Ortavo', false, false, undefined],
      openai: ['OpenAI', true, true, 'json_schema'],
      anthropic: ['Anthropic', true, true, undefined],
      gemini: ['Google Gemini', true, true, undefined],
      deepseek: ['DeepSeek', true, true, 'json_object'],
      qwen: ['Qwen (Alibaba Cloud)', true, true, 'json_object'],
      kimi: ['Kimi (Moonshot)', true, true, 'json_object'],
      glm: ['GLM', true, true, 'json_object'],
      minimax: ['MiniMax', true, true, 'none'],
      custom: ['Custom (OpenAI-compatible)', false, true, 'none'],
    };
    for (const [id, [label, key, model, jsonMode]] of Object.entries(rows)) {
      const p = providerById(id);
      assert.deepEqual([p.label, p.requiresApiKey, p.requiresModel, p.jsonMode], [label, key, model, jsonMode], id);
    }
    const paths = { openai: '/v1', anthropic: '/', gemini: '/v1beta', deepseek: '/', qwen: '/compatible-mode/v1', kimi: '/v1', glm: '/api/paas/v4', minimax: '/v1' };
    for (const [id, path] of Object.entries(paths)) {
      const url = new URL(providerById(id).defaultBaseUrl);
      assert.equal(url.protocol, 'https:', id);
      assert.equal(url.pathname, path, id);
    }
    assert.match(providerById('qwen').defaultBaseUrl, /^https:\/\/\{WorkspaceId\}\./);
    assert.equal(providerById('custom').defaultBaseUrl, '');
    assert.equal(providerById('cloud').defaultBaseUrl, hostedServiceUrl);
    assert.equal(providerById('cloud').keyUrl, null);
  });

  test('lists the models with their prices, the recommended one first', () => {
    const models = Object.fromEntries(providerIds.map((id) => [id, providerById(id).models.map((m) => [m.id, m.inputPrice, m.outputPrice])]));
    assert.deepEqual(models, {
      cloud: [],
      openai: [['gpt-4.1-mini', 0.4, 1.6], ['gpt-4.1-nano', 0.1, 0.4], ['gpt-5-mini', 0.25, 2]],
      anthropic: [['claude-haiku-4-5', 1, 5], ['claude-sonnet-5', 2, 10]],
      gemini: [['gemini-3.5-flash-lite', 0.3, 2.5]],
      deepseek: [['deepseek-v4-flash', 0.22, 0.66], ['deepseek-v4-pro', null, null]],
      qwen: [['qwen-flash', 0.1, 0.4], ['qwen-plus', 0.4, 2.4]],
      kimi: [['kimi-k2.6', 0.95, 4], ['kimi-k3', 3, 15]],
      glm: [['glm-4.7-flash', 0, 0], ['glm-5.3-flash', 0.075, 0.25]],
      minimax: [['MiniMax-M3', 0.3, 1.2]],
      custom: [],
    });
    assert.equal(providerById('deepseek').models[0].note, 'recommended; peak hours $0.44 / $1.32');
    assert.equal('note' in providerById('anthropic').models[1], false);
    assert.equal(firstModelId('custom'), '');
  });

  test('lets the user edit the base URL of every provider but cloud, anthropic and gemini', () => {
    assert.deepEqual(providerIds.filter(hasEditableBaseUrl), ['openai', 'deepseek', 'qwen', 'kimi', 'glm', 'minimax', 'custom']);
  });
});

describe('parseSettings', () => {
  test('makes a complete default record out of nothing', () => {
    for (const stored of [undefined, null, 'settings', 42, []]) {
      const s = parseSettings(stored);
      assert.deepEqual(
        [s.version, s.provider, s.language, s.translateTo, s.showExtraActions, s.syncApiKeys],
        [1, 'openai', 'auto', 'en', true, true],
      );
      assert.deepEqual(Object.keys(s.models), [...providerIds]);
      assert.deepEqual(Object.keys(s.baseUrls), [...providerIds]);
      assert.equal(s.models.openai, 'gpt-4.1-mini');
      assert.equal(s.models.anthropic, 'claude-haiku-4-5');
      assert.equal(s.models.cloud, '');
      assert.equal(s.models.custom, '');
      for (const id of providerIds) assert.equal(s.baseUrls[id], providerById(id).defaultBaseUrl);
    }
  });

  test('drops only the fields that fail their type', () => {
    const cases = [
      ['an unknown provider beside a valid translateTo', { provider: 'nope', translateTo: 'de' }, { provider: 'openai', translateTo: 'de' }],
      ['cloud is a valid choice', { provider: 'cloud' }, { provider: 'cloud' }],
      ['translateTo outside the language list', { translateTo: 'xx' }, { translateTo: 'en' }],
      ['translateTo as a number', { translateTo: 7 }, { translateTo: 'en' }],
      ['any language string', { language: 'whatever' }, { language: 'whatever' }],
      ['a language that is not a string', { language: 5 }, { language: 'auto' }],
      ['flags that are not booleans', { showExtraActions: 'no', syncApiKeys: 0 }, { showExtraActions: true, syncApiKeys: true }],
      ['flags turned off', { showExtraActions: false, syncApiKeys: false }, { showExtraActions: false, syncApiKeys: false }],
      ['another version', { version: 7 }, { version: 1 }],
    ];
    for (const [name, stored, expected] of cases) {
      const s = parseSettings(stored);
      for (const [field, value] of Object.entries(expected)) assert.equal(s[field], value, `${name}: ${field}`);
    }
    assert.equal(languageList.length, 35);
  });

  test('rebuilds the model and base URL maps over exactly the ten providers', () => {
    const s = parseSettings({
      models: { openai: '', gemini: 'gemini-x', stray: 'x' },
      baseUrls: { deepseek: '   ', cloud: 'https://elsewhere.example', other: 'x' },
      extra: true,
    });
    assert.equal(s.models.openai, '', 'an empty entry stays');
    assert.equal(s.models.gemini, 'gemini-x');
    assert.equal(s.models.anthropic, 'claude-haiku-4-5');
    assert.equal('stray' in s.models, false);
    assert.equal('other' in s.baseUrls, false);
    assert.equal('extra' in s, false);
    assert.equal(effectiveModel(s, 'openai'), 'gpt-4.1-mini');
    assert.equal(effectiveBaseUrl(s, 'deepseek'), providerById('deepseek').defaultBaseUrl);
    assert.equal(effectiveBaseUrl(s, 'cloud'), hostedServiceUrl);
  });

  test('drops a whole map that holds one value that is not a string', () => {
    const s = parseSettings({ models: { openai: 'gpt-4.1-nano', gemini: 5 } });
    assert.deepEqual(s.models, defaults.models);
  });
});

test('mergeSettings merges the maps key by key and replaces the other fields', () => {
  const base = parseSettings({ provider: 'gemini', models: { openai: 'gpt-5-mini' } });
  const merged = mergeSettings(base, { provider: 'deepseek', models: { gemini: 'g2' }, baseUrls: { custom: 'http://localhost:1/v1' }, bogus: 1 });
  assert.equal(merged.provider, 'deepseek');
  assert.equal(merged.models.openai, 'gpt-5-mini');
  assert.equal(merged.models.gemini, 'g2');
  assert.equal(merged.baseUrls.custom, 'http://localhost:1/v1');
  assert.equal(merged.baseUrls.openai, providerById('openai').defaultBaseUrl);
  assert.equal('bogus' in merged, false);
  assert.equal(mergeSettings(base, { translateTo: 'xx' }).translateTo, 'en');
});

test('effectiveModel of custom with nothing stored is empty', () => {
  assert.equal(effectiveModel(defaults, 'custom'), '');
  assert.equal(effectiveModel(parseSettings({ models: { custom: '  llama3.1 ' } }), 'custom'), 'llama3.1');
});

test('providerReady wants a usable base URL and, where the provider takes one, its key, read only then', async () => {
  const cases = [
    ['the default provider without its key', {}, {}, false],
    ['the default provider with its key', {}, { openai: 'sk-1' }, true],
    ['another provider\'s key only', { provider: 'gemini' }, { openai: 'sk-1' }, false],
    ['the hosted service', { provider: 'cloud' }, null, true],
    ['a local server', { provider: 'custom', baseUrls: { custom: 'http://localhost:11434/v1' } }, null, true],
    ['a custom provider with no base URL', { provider: 'custom' }, null, false],
    ['qwen with its placeholder URL', { provider: 'qwen' }, { qwen: 'k' }, false],
  ];
  for (const [what, stored, keys, ready] of cases) {
    const loadKeys = async () => {
      if (keys === null) throw new Error('keys read for a provider that takes none');
      return keys;
    };
    assert.equal(await providerReady(parseSettings(stored), loadKeys), ready, what);
  }
});

test('isValidBaseUrl accepts absolute http(s) URLs without placeholders', () => {
  const cases = [
    ['https://api.openai.com/v1', true],
    ['http://localhost:11434/v1', true],
    ['http://10.0.0.1/v1', true],
    [providerById('qwen').defaultBaseUrl, false],
    ['https://host/{x}', false],
    ['', false],
    ['api.openai.com/v1', false],
    ['ftp://host/', false],
    ['javascript:alert(1)', false],
  ];
  for (const [text, valid] of cases) assert.equal(isValidBaseUrl(text), valid, text);
});

test('hostPermissionPattern allows https anywhere and http only to this machine', () => {
  const cases = [
    ['http://localhost:11434/v1', 'http://localhost/*'],
    ['http://127.0.0.1:8080/x?y=1', 'http://127.0.0.1/*'],
    ['https://api.deepseek.com:8443/v1?q=1', 'https://api.deepseek.com/*'],
    ['https://API.Example.com/v1', 'https://api.example.com/*'],
    ['http://192.168.1.20:11434/v1', null],
    ['http://example.com/v1', null],
    ['https://[::1]:8080/v1', null],
    ['http://[::1]/v1', null],
    ['ftp://example.com/', null],
    [providerById('qwen').defaultBaseUrl, null],
    ['not a url', null],
  ];
  for (const [url, pattern] of cases) assert.equal(hostPermissionPattern(url), pattern, url);
});

describe('the settings model over the storage areas', () => {
  test('loadSettings reads "settings" of sync; updateSettings stores the complete record', async () => {
    const api = fakeExtensionApi({ sync: { settings: { provider: 'kimi', junk: 1 } } });
    const model = createSettingsModel(api);
    assert.equal((await model.loadSettings()).provider, 'kimi');
    const updated = await model.updateSettings({ language: 'de' });
    assert.deepEqual(api.dump('sync').settings, updated);
    assert.equal(updated.provider, 'kimi');
    assert.equal(updated.language, 'de');
    assert.deepEqual(Object.keys(api.dump('sync').settings.baseUrls), [...providerIds]);
  });

  test('quick updates are applied in call order and none is lost', async () => {
    const api = fakeExtensionApi();
    const model = createSettingsModel(api);
    const results = await Promise.all([
      model.updateSettings({ models: { openai: 'gpt-5-mini' } }),
      model.updateSettings({ models: { gemini: 'g2' } }),
      model.updateSettings({ provider: 'gemini' }),
    ]);
    const stored = api.dump('sync').settings;
    assert.equal(stored.models.openai, 'gpt-5-mini');
    assert.equal(stored.models.gemini, 'g2');
    assert.equal(stored.provider, 'gemini');
    assert.deepEqual(results[2], stored);
  });

  test('a failed write rejects its own call and the queue goes on', async () => {
    const api = fakeExtensionApi();
    const model = createSettingsModel(api);
    api.failNext('sync', 'set', new Error('disk full'));
    const first = model.updateSettings({ language: 'fr' });
    const second = model.updateSettings({ language: 'it' });
    await assert.rejects(first, /disk full/);
    assert.equal((await second).language, 'it');
  });

  test('watchSettings hears every change of the stored settings until it ends', async () => {
    const api = fakeExtensionApi();
    const model = createSettingsModel(api);
    const heard = [];
    const stop = model.watchSettings((s) => heard.push(s.provider));
    await model.updateSettings({ provider: 'glm' });
    await api.storage.local.set({ settings: { provider: 'qwen' } });
    await api.storage.sync.remove('settings');
    stop();
    await model.updateSettings({ provider: 'kimi' });
    assert.deepEqual(heard, ['glm', 'openai']);
    assert.equal(api.listenerCount(), 0);
  });

  test('hasHostPermission asks for the pattern, and is false without one', async () => {
    const api = fakeExtensionApi();
    const model = createSettingsModel(api);
    assert.equal(await model.hasHostPermission('http://localhost:11434/v1'), true);
    assert.equal(await model.hasHostPermission('http://example.com/v1'), false);
    assert.equal(await model.requestHostPermission('https://api.openai.com/v1'), true);
    assert.deepEqual(api.permissionCalls, [
      { op: 'contains', origins: ['http://localhost/*'] },
      { op: 'request', origins: ['https://api.openai.com/*'] },
    ]);
    api.setGranted(false);
    assert.equal(await model.hasHostPermission('https://api.openai.com/v1'), false);
  });
});

describe('API keys', () => {
  test('loadApiKeys keeps only non-blank strings, trimmed, from the active area', async () => {
    const cases = [
      [{ openai: ' sk-1 ', gemini: '  ', kimi: 3 }, { openai: 'sk-1' }],
      ['not a map', {}],
      [undefined, {}],
    ];
    for (const [stored, expected] of cases) {
      const api = fakeExtensionApi({ sync: stored === undefined ? {} : { apiKeys: stored } });
      assert.deepEqual(await createSettingsModel(api).loadApiKeys(), expected);
    }
  });

  test('loadApiKeys moves keys left in the other area into the active one, the active key winning', async () => {
    const api = fakeExtensionApi({
      sync: { apiKeys: { openai: 'sync-openai' } },
      local: { apiKeys: { openai: 'local-openai', gemini: 'local-gemini' } },
    });
    const keys = await createSettingsModel(api).loadApiKeys();
    assert.deepEqual(keys, { openai: 'sync-openai', gemini: 'local-gemini' });
    assert.deepEqual(api.dump('sync').apiKeys, keys);
    assert.equal('apiKeys' in api.dump('local'), false);
  });

  test('with syncApiKeys off the keys live in local', async () => {
    const api = fakeExtensionApi({ sync: { settings: { syncApiKeys: false }, apiKeys: { kimi: 'k' } } });
    const model = createSettingsModel(api);
    assert.deepEqual(await model.setApiKey('glm', 'g'), { kimi: 'k', glm: 'g' });
    assert.deepEqual(api.dump('local').apiKeys, { kimi: 'k', glm: 'g' });
    assert.equal('apiKeys' in api.dump('sync'), false);
  });

  test('setApiKey trims a key, removes it when empty and keeps the other providers', async () => {
    const api = fakeExtensionApi({ sync: { apiKeys: { gemini: 'g' } } });
    const model = createSettingsModel(api);
    assert.deepEqual(await model.setApiKey('openai', '  sk-new  '), { gemini: 'g', openai: 'sk-new' });
    assert.deepEqual(await model.setApiKey('openai', ''), { gemini: 'g' });
    assert.deepEqual(api.dump('sync').apiKeys, { gemini: 'g' });
  });

  test('a key saved while loadApiKeys moves keys is not lost', async () => {
    const api = fakeExtensionApi({
      sync: { apiKeys: { openai: 'sync-openai' } },
      local: { apiKeys: { gemini: 'local-gemini' } },
    });
    const model = createSettingsModel(api);
    const [loaded, saved] = await Promise.all([model.loadApiKeys(), model.setApiKey('kimi', 'kimi-key')]);
    assert.deepEqual(saved, { openai: 'sync-openai', gemini: 'local-gemini', kimi: 'kimi-key' });
    assert.deepEqual(api.dump('sync').apiKeys, saved);
    assert.equal(loaded.gemini, 'local-gemini');
    assert.equal('apiKeys' in api.dump('local'), false);
  });

  test('a failed key write leaves the stored keys as they were', async () => {
    const api = fakeExtensionApi({ sync: { apiKeys: { openai: 'old' } } });
    const model = createSettingsModel(api);
    api.failNext('sync', 'set', new Error('keychain locked'));
    await assert.rejects(model.setApiKey('openai', 'new'), /keychain locked/);
    assert.deepEqual(api.dump('sync').apiKeys, { openai: 'old' });
    assert.deepEqual(await model.setApiKey('gemini', 'g'), { openai: 'old', gemini: 'g' });
  });
});

describe('getInstallId', () => {
  test('answers a stored UUID unchanged, upper case included', async () => {
    const id = 'ABCDEF01-2345-6789-ABCD-EF0123456789';
    const api = fakeExtensionApi({ sync: { installId: id } });
    assert.equal(await createSettingsModel(api).getInstallId(), id);
    assert.equal(api.log.some((l) => l.startsWith('sync.set')), false);
  });

  test('replaces a value that is not a UUID with a fresh one, made once for calls made together', async () => {
    const api = fakeExtensionApi({ sync: { installId: 'not-a-uuid' } });
    const model = createSettingsModel(api);
    const [a, b] = await Promise.all([model.getInstallId(), model.getInstallId()]);
    assert.match(a, uuidV4);
    assert.equal(b, a);
    assert.equal(api.dump('sync').installId, a);
    assert.equal(api.log.filter((l) => l.startsWith('sync.set')).length, 1);
  });

  test('rejects when the storage area does', async () => {
    const api = fakeExtensionApi();
    api.failNext('sync', 'get', new Error('store gone'));
    await assert.rejects(createSettingsModel(api).getInstallId(), /store gone/);
  });
});

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createSettingsModel } from '../../pages/assets/engine/settings.js';
import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createAutosave, isNoKeyringError, saveStatusText } from '../../pages/assets/settings/autosave.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { fakeExtensionApi } from '../stub/fake-extension-api.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

/**
 * The autosave over the real settings model on an in-memory store, loaded.
 * `calls` records every save in order; `statuses` every status shown;
 * `holdKey()` makes the next key save wait until the test lets it go.
 */
async function harness(stored = {}) {
  const clock = fakeClock();
  const api = fakeExtensionApi({ sync: stored });
  const model = createSettingsModel(api);
  const calls = [];
  const log = [];
  const holds = [];
  const autosave = createAutosave({
    loadSettings: model.loadSettings,
    loadApiKeys: model.loadApiKeys,
    updateSettings: (patch) => {
      calls.push(['updateSettings', patch]);
      return model.updateSettings(patch);
    },
    setApiKey: async (providerId, key) => {
      calls.push(['setApiKey', providerId, key]);
      const hold = holds.shift();
      if (hold) await hold.promise;
      return model.setApiKey(providerId, key);
    },
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  const statuses = [autosave.getState().status];
  autosave.subscribe((s) => {
    if (statuses.at(-1) !== s.status) statuses.push(s.status);
  });
  await autosave.load();
  /** Moves the clock and lets the saves it starts run. */
  const advance = async (ms) => {
    clock.advance(ms);
    await settle();
  };
  const holdKey = () => {
    const hold = deferred();
    holds.push(hold);
    return hold;
  };
  const storedSettings = () => api.dump('sync').settings;
  const storedKeys = () => api.dump('sync').apiKeys ?? {};
  const shown = () => autosave.getState();
  return { autosave, api, clock, calls, log, statuses, advance, holdKey, storedSettings, storedKeys, shown };
}

describe('when an edit is saved', () => {
  const cases = [
    { name: 'one edit goes out 400 ms after it, not at 399', edits: [0], rounds: { 399: 0, 400: 1 } },
    { name: 'a second edit restarts the wait and both go out together', edits: [0, 300], rounds: { 399: 0, 699: 0, 700: 1 } },
    { name: 'an edit made after the first went out makes a round of its own', edits: [0, 450], rounds: { 400: 1, 849: 1, 850: 2 } },
  ];
  for (const { name, edits, rounds } of cases) {
    test(name, async () => {
      const h = await harness();
      const languages = ['de', 'fr', 'it'];
      const moments = [...new Set([...edits, ...Object.keys(rounds).map(Number)])].sort((a, b) => a - b);
      let now = 0;
      for (const at of moments) {
        await h.advance(at - now);
        now = at;
        const i = edits.indexOf(at);
        if (i >= 0) h.autosave.editSettings({ language: languages[i] });
        if (at in rounds) assert.equal(h.calls.length, rounds[at], `rounds at ${at} ms`);
      }
    });
  }

  test('shows the edit at once, before it is saved', async () => {
    const h = await harness();
    h.autosave.editSettings({ provider: 'gemini' });
    h.autosave.editKey('gemini', 'g-1');
    assert.equal(h.shown().settings.provider, 'gemini');
    assert.equal(h.shown().keys.gemini, 'g-1');
    assert.deepEqual(h.calls, []);
  });

  test('merges the models and base URLs of several edits key by key into one patch', async () => {
    const h = await harness();
    h.autosave.editSettings({ models: { openai: 'gpt-5-mini' } });
    h.autosave.editSettings({ baseUrls: { custom: 'http://localhost:11434/v1' } });
    h.autosave.editSettings({ models: { deepseek: 'deepseek-v4-pro' } });
    h.autosave.editSettings({ baseUrls: { openai: 'https://proxy.example/v1' }, provider: 'deepseek' });
    await h.advance(400);
    assert.deepEqual(h.calls, [
      [
        'updateSettings',
        {
          models: { openai: 'gpt-5-mini', deepseek: 'deepseek-v4-pro' },
          baseUrls: { custom: 'http://localhost:11434/v1', openai: 'https://proxy.example/v1' },
          provider: 'deepseek',
        },
      ],
    ]);
    const stored = h.storedSettings();
    assert.equal(stored.provider, 'deepseek');
    assert.deepEqual([stored.models.openai, stored.models.deepseek, stored.models.anthropic], ['gpt-5-mini', 'deepseek-v4-pro', 'claude-haiku-4-5']);
    assert.deepEqual([stored.baseUrls.custom, stored.baseUrls.openai], ['http://localhost:11434/v1', 'https://proxy.example/v1']);
    assert.deepEqual(h.shown().settings, stored);
  });

  test('saves the settings, then the last key typed for each provider, trimmed, keeping the other providers\' keys', async () => {
    const h = await harness();
    await h.api.storage.sync.set({ apiKeys: { gemini: 'g-kept' } });
    h.autosave.editKey('openai', 'sk-1');
    h.autosave.editKey('anthropic', 'ak-2');
    h.autosave.editSettings({ provider: 'anthropic' });
    h.autosave.editKey('openai', '  sk-3  ');
    await h.advance(400);
    assert.deepEqual(h.calls, [
      ['updateSettings', { provider: 'anthropic' }],
      ['setApiKey', 'openai', '  sk-3  '],
      ['setApiKey', 'anthropic', 'ak-2'],
    ]);
    assert.deepEqual(h.storedKeys(), { gemini: 'g-kept', openai: 'sk-3', anthropic: 'ak-2' });
    assert.deepEqual(h.shown().keys, { gemini: 'g-kept', openai: 'sk-3', anthropic: 'ak-2' });
  });

  test('an emptied key removes the provider\'s key', async () => {
    const h = await harness();
    await h.api.storage.sync.set({ apiKeys: { openai: 'sk-old', gemini: 'g-1' } });
    h.autosave.editKey('openai', '');
    await h.advance(400);
    assert.deepEqual(h.storedKeys(), { gemini: 'g-1' });
    assert.equal(h.shown().keys.openai, undefined);
  });
});

describe('the save status', () => {
  test('reads Loading…, nothing, Saving…, Saved for 1,500 ms, then nothing again', async () => {
    const h = await harness();
    const started = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    assert.equal(h.shown().status, 'saving');
    started.resolve();
    await settle();
    await h.advance(1_499);
    assert.equal(h.shown().status, 'saved');
    await h.advance(1);
    assert.deepEqual(h.statuses, ['loading', 'idle', 'saving', 'saved', 'idle']);
    assert.deepEqual(h.statuses.map(saveStatusText), ['Loading…', '', 'Saving…', 'Saved', '']);
  });

  test('a round that starts while Saved shows takes it back to Saving… and keeps Saved its full time afterwards', async () => {
    const h = await harness();
    h.autosave.editSettings({ language: 'de' });
    await h.advance(400);
    await h.advance(1_000);
    h.autosave.editSettings({ language: 'fr' });
    await h.advance(400);
    await h.advance(1_499);
    assert.equal(h.shown().status, 'saved');
    await h.advance(1);
    assert.deepEqual(h.statuses, ['loading', 'idle', 'saving', 'saved', 'saving', 'saved', 'idle']);
  });

  test('a settings record that cannot be read leaves the page loading and says so in the log', async () => {
    const api = fakeExtensionApi();
    api.failNext('sync', 'get', new Error('store file unreadable'));
    const model = createSettingsModel(api);
    const log = [];
    const autosave = createAutosave({ ...model, trace: (line) => log.push(line) });
    await autosave.load();
    assert.deepEqual(autosave.getState(), { settings: null, keys: {}, status: 'loading' });
    assert.deepEqual(log, ['settings: the settings could not be read']);
  });
});

describe('a save that fails', () => {
  const cases = [
    {
      name: 'of the settings keeps the edit on screen, says Not saved, and the next change saves both',
      fail: (h) => h.autosave.editSettings({ provider: 'anthropic', models: { openai: 'gpt-4.1-nano' } }),
      next: (h) => h.autosave.editSettings({ language: 'de', models: { anthropic: 'claude-sonnet-5' } }),
      check: (h) => {
        const s = h.storedSettings();
        assert.deepEqual([s.provider, s.language, s.models.openai, s.models.anthropic], ['anthropic', 'de', 'gpt-4.1-nano', 'claude-sonnet-5']);
      },
    },
    {
      name: 'of a key keeps the key on screen, says Not saved, and the next change saves both',
      fail: (h) => h.autosave.editKey('openai', 'sk-1'),
      next: (h) => h.autosave.editSettings({ language: 'de' }),
      check: (h) => {
        assert.equal(h.storedSettings().language, 'de');
        assert.deepEqual(h.storedKeys(), { openai: 'sk-1' });
      },
    },
  ];
  for (const { name, fail, next, check } of cases) {
    test(name, async () => {
      const h = await harness();
      const before = h.shown();
      h.api.failNext('sync', 'set', new Error('store file is read-only'));
      fail(h);
      const edited = h.shown();
      await h.advance(400);
      assert.equal(h.shown().status, 'failed');
      assert.equal(saveStatusText(h.shown().status), 'Not saved');
      assert.deepEqual([h.shown().settings, h.shown().keys], [edited.settings, edited.keys]);
      assert.notDeepEqual([edited.settings, edited.keys], [before.settings, before.keys]);
      assert.deepEqual(h.log, ['settings: a change could not be saved, it goes out again with the next one']);

      await h.advance(5_000);
      assert.equal(h.shown().status, 'failed', 'no save runs without a change');
      next(h);
      await h.advance(400);
      check(h);
      assert.equal(h.shown().status, 'saved');
    });
  }

  test('gives way to an edit of the same field made while it was out', async () => {
    const h = await harness();
    const hold = h.holdKey();
    h.api.failNext('sync', 'set', new Error('store file is read-only'));
    h.autosave.editSettings({ models: { openai: 'gpt-4.1-nano' }, language: 'fr' });
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    h.autosave.editSettings({ models: { openai: 'gpt-5-mini' } });
    hold.resolve();
    await settle();
    await h.advance(400);
    const s = h.storedSettings();
    assert.deepEqual([s.models.openai, s.language], ['gpt-5-mini', 'fr']);
  });

  test('of a key gives way to the key typed since', async () => {
    const h = await harness();
    const hold = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    h.autosave.editKey('openai', 'sk-12');
    h.api.failNext('sync', 'set', new Error('keyring locked'));
    hold.resolve();
    await settle();
    await h.advance(400);
    assert.deepEqual(h.storedKeys(), { openai: 'sk-12' });
    assert.equal(h.shown().keys.openai, 'sk-12');
  });
});

describe('a key save that finds no keyring', () => {
  // What the keychain's client answers on this desktop, as the native side passes it on.
  const noKeyring = [
    'The name org.freedesktop.secrets was not provided by any .service files',
    'Failed to activate service \'org.freedesktop.secrets\': timed out (service_start_timeout=120000ms)',
    'Cannot autolaunch D-Bus without X11 $DISPLAY',
    'Failed to execute child process “dbus-launch” (No such file or directory)',
    'Could not connect: No such file or directory',
  ];
  const answered = ['Cannot create an item in a locked collection', 'the keychain failed', 'store file is read-only', 'No such secret collection at path: /org/freedesktop/secrets/collection/login'];

  test('is told from a keyring that answered and refused', () => {
    assert.deepEqual(noKeyring.filter((text) => !isNoKeyringError(text)), []);
    assert.deepEqual(answered.filter((text) => isNoKeyringError(text)), []);
    assert.equal(isNoKeyringError(new Error(noKeyring[0])), true);
    assert.equal(isNoKeyringError(undefined), false);
  });

  test('says Not saved with its own reason, keeps the key, and a keyring started since takes it with the next change', async () => {
    const h = await harness();
    h.api.failNext('sync', 'set', noKeyring[0]);
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    assert.equal(h.shown().status, 'no_keyring');
    assert.equal(saveStatusText(h.shown().status), 'Not saved');
    assert.equal(h.shown().keys.openai, 'sk-1');

    h.api.failNext('sync', 'set', noKeyring[2]);
    h.autosave.editKey('openai', 'sk-12');
    await h.advance(400);
    assert.equal(h.shown().status, 'no_keyring', 'the key is still not saved');

    h.autosave.editSettings({ language: 'fr' });
    await h.advance(400);
    assert.equal(h.shown().status, 'saved');
    assert.deepEqual(h.storedKeys(), { openai: 'sk-12' });
  });

  test('a keyring that answered and refused says a plain Not saved', async () => {
    const h = await harness();
    h.api.failNext('sync', 'set', answered[0]);
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    assert.equal(h.shown().status, 'failed');
  });
});

describe('when the page goes away', () => {
  for (const leave of ['flush', 'dispose']) {
    test(`${leave} saves a key typed less than 400 ms before, at once and once`, async () => {
      const h = await harness();
      await h.advance(1_000);
      h.autosave.editKey('openai', 'sk-late');
      await h.advance(100);
      h.autosave[leave]();
      await settle();
      assert.deepEqual(h.storedKeys(), { openai: 'sk-late' });
      await h.advance(1_000);
      assert.deepEqual(h.calls, [['setApiKey', 'openai', 'sk-late']]);
    });
  }

  test('teardown also saves what an earlier round failed to save, and ignores later edits', async () => {
    const h = await harness();
    h.api.failNext('sync', 'set', new Error('store file is read-only'));
    h.autosave.editSettings({ language: 'de' });
    await h.advance(400);
    await h.autosave.dispose();
    assert.equal(h.storedSettings().language, 'de');
    h.autosave.editSettings({ language: 'fr' });
    await h.advance(1_000);
    assert.equal(h.storedSettings().language, 'de');
    assert.equal(h.clock.pending(), 0);
  });

  test('with nothing pending saves nothing', async () => {
    const h = await harness();
    await h.autosave.flush();
    await h.autosave.dispose();
    assert.deepEqual(h.calls, []);
  });
});

describe('while a save is out', () => {
  test('a key typed meanwhile is not overwritten by the older map the save answers with', async () => {
    const h = await harness();
    const hold = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    h.autosave.editKey('openai', 'sk-12');
    hold.resolve();
    await settle();
    assert.equal(h.shown().keys.openai, 'sk-12');
    await h.advance(400);
    assert.deepEqual(h.storedKeys(), { openai: 'sk-12' });
    assert.equal(h.shown().keys.openai, 'sk-12');
  });

  test('a key of the same round that is still to be saved keeps its typed value', async () => {
    const h = await harness();
    await h.api.storage.sync.set({ apiKeys: { anthropic: 'ak-old' } });
    const first = h.holdKey();
    const second = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    h.autosave.editKey('anthropic', 'ak-new');
    await h.advance(400);
    first.resolve();
    await settle();
    assert.deepEqual(h.shown().keys, { openai: 'sk-1', anthropic: 'ak-new' });
    second.resolve();
    await settle();
    assert.deepEqual(h.storedKeys(), { openai: 'sk-1', anthropic: 'ak-new' });
  });

  test('leaving the page with nothing new pending still ends in Saved', async () => {
    const h = await harness();
    const hold = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    h.autosave.flush();
    hold.resolve();
    await settle();
    assert.deepEqual(h.statuses, ['loading', 'idle', 'saving', 'saved']);
    assert.equal(h.calls.length, 1);
  });

  test('the next round waits for it, then goes out without another edit', async () => {
    const h = await harness();
    const hold = h.holdKey();
    h.autosave.editKey('openai', 'sk-1');
    await h.advance(400);
    h.autosave.editSettings({ language: 'de' });
    await h.advance(400);
    assert.deepEqual(h.calls, [['setApiKey', 'openai', 'sk-1']]);
    hold.resolve();
    await settle();
    assert.deepEqual(h.calls.at(-1), ['updateSettings', { language: 'de' }]);
    assert.equal(h.storedSettings().language, 'de');
    assert.deepEqual(h.statuses, ['loading', 'idle', 'saving', 'saved']);
  });
});

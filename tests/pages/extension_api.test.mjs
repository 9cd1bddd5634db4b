import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createExtensionApi, sendMessage, useRouterLoader } from '../../pages/assets/lib/extension_api.js';
import { openShellStore, STORE_CHANGE } from '../../pages/assets/lib/storage_store.js';

/**
 * The native side as the pages see it: the shell's store files with their
 * announcements, the keychain and the install id. Announcements wait in a
 * queue until `deliver`, as they travel apart from the call's answer.
 */
function fakeNative() {
  const files = new Map(); // name -> { rid, seq, data: Map<key, JSON text>, openers: Set<label> }
  const pages = new Map(); // label -> listeners of STORE_CHANGE
  const queue = [];
  const native = {
    keychain: new Map(),
    installId: null,
    storeCalls: [],
    failNextStoreWrite: null,
    announceAtOnce: false,
    /** Hands every waiting announcement to its page, in order. */
    async deliver() {
      while (queue.length) {
        const { label, payload } = queue.shift();
        for (const listener of [...(pages.get(label) ?? [])]) listener(payload);
        await Promise.resolve();
      }
    },
    /** The same, at once, from inside a native call. */
    deliverNow() {
      while (queue.length) {
        const { label, payload } = queue.shift();
        for (const listener of [...(pages.get(label) ?? [])]) listener(payload);
      }
    },
    fileOf: (name) => Object.fromEntries([...(files.get(name)?.data ?? [])].map(([k, v]) => [k, JSON.parse(v)])),
  };

  function announce(file, name, key, text) {
    file.seq += 1;
    const payload = { path: name, rid: file.rid, seq: file.seq, key, exists: text !== undefined };
    if (text !== undefined) payload.value = text;
    for (const label of file.openers) {
      if (native.announceAtOnce) for (const l of [...(pages.get(label) ?? [])]) l(payload);
      else queue.push({ label, payload });
    }
  }

  /** A write the native store applies now, as from a page that is not watched. */
  native.applyWrite = (file, name, key, value) => {
    file.data.set(key, JSON.stringify(value));
    announce(file, name, key, JSON.stringify(value));
  };

  function store(label, cmd, args) {
    native.storeCalls.push({ label, cmd, key: args.key });
    if (cmd === 'shell|store.load') {
      let file = files.get(args.path);
      if (!file) files.set(args.path, (file = { rid: files.size + 1, seq: 0, data: new Map(), openers: new Set() }));
      file.openers.add(label);
      native.beforeSnapshot?.(file, args.path);
      const data = `{${[...file.data].map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(',')}}`;
      const loaded = { rid: file.rid, seq: file.seq, data };
      native.afterSnapshot?.(file, args.path);
      return loaded;
    }
    const [name, file] = [...files].find(([, f]) => f.rid === args.rid);
    if (native.failNextStoreWrite) {
      const error = native.failNextStoreWrite;
      native.failNextStoreWrite = null;
      throw error;
    }
    if (cmd === 'shell|store.set') {
      file.data.set(args.key, args.value);
      announce(file, name, args.key, args.value);
      native.afterWrite?.();
      return null;
    }
    if (cmd === 'shell|store.delete') {
      if (!file.data.delete(args.key)) return false;
      announce(file, name, args.key, undefined);
      return true;
    }
    throw new Error(`unexpected ${cmd}`);
  }

  /** One page: its shell primitives and its own API object over them. */
  native.page = (label) => {
    const primitives = {
      label,
      invoke: async (cmd, args) => store(label, cmd, args),
      listen: async (event, wanted, handler) => {
        assert.equal(event, STORE_CHANGE);
        if (wanted !== label) return () => {};
        if (!pages.has(label)) pages.set(label, []);
        pages.get(label).push(handler);
        return () => pages.set(label, pages.get(label).filter((h) => h !== handler));
      },
    };
    const logged = [];
    const heard = [];
    const api = createExtensionApi({
      openStore: (path, ms) => {
        assert.equal(ms, 100);
        return openShellStore(path, ms, primitives);
      },
      secretGet: async (name) => native.keychain.get(name) ?? null,
      secretSet: async (name, value) => void native.keychain.set(name, value),
      secretDelete: async (name) => void native.keychain.delete(name),
      deviceInstallId: async () => native.installId,
      getMessage: (key) => `text of ${key}`,
      getUILanguage: () => 'de-DE',
      loadRouter: async () => ({ route: async (m) => ({ routed: m }) }),
      log: (line) => logged.push(line),
    });
    api.storage.onChanged.addListener((changes, area) => heard.push([area, changes]));
    return { api, heard, logged, local: api.storage.local, sync: api.storage.sync };
  };
  return native;
}

const writes = (native) => native.storeCalls.filter((c) => c.cmd !== 'shell|store.load');

describe('two pages on one store file', () => {
  test('a page hears its own write once, at once; the other hears it when announced, with the old value', async () => {
    const native = fakeNative();
    const core = native.page('core');
    const settings = native.page('settings');
    await core.local.get();
    await settings.local.get();

    await settings.local.set({ desktopSettings: { floatingButton: true } });
    assert.deepEqual(settings.heard, [['local', { desktopSettings: { newValue: { floatingButton: true } } }]]);
    assert.deepEqual(core.heard, []);
    await native.deliver();
    assert.equal(settings.heard.length, 1, 'the echo of its own write is not heard again');
    assert.deepEqual(core.heard, [['local', { desktopSettings: { newValue: { floatingButton: true } } }]]);

    await core.local.set({ desktopSettings: { floatingButton: false } });
    await native.deliver();
    assert.deepEqual(settings.heard[1], [
      'local',
      { desktopSettings: { oldValue: { floatingButton: true }, newValue: { floatingButton: false } } },
    ]);
    assert.deepEqual(await settings.local.get('desktopSettings'), { desktopSettings: { floatingButton: false } });
  });

  for (const announceAtOnce of [false, true]) {
    test(`two quick writes are each heard once and each echo is recognised (echo ${announceAtOnce ? 'before' : 'after'} the answer)`, async () => {
      const native = fakeNative();
      native.announceAtOnce = announceAtOnce;
      const core = native.page('core');
      const settings = native.page('settings');
      await Promise.all([core.local.get(), settings.local.get()]);

      // Both before the store's echoes are delivered (or each echo ahead of its answer).
      await core.local.set({ hotkeyError: 'one' });
      await core.local.set({ hotkeyError: 'two' });
      await native.deliver();
      assert.deepEqual(core.heard, [
        ['local', { hotkeyError: { newValue: 'one' } }],
        ['local', { hotkeyError: { oldValue: 'one', newValue: 'two' } }],
      ]);
      assert.deepEqual(settings.heard.map(([, c]) => c.hotkeyError.newValue), ['one', 'two']);

      // No echo is left waiting: another page's later write of "one" is heard.
      await settings.local.set({ hotkeyError: 'one' });
      await native.deliver();
      assert.deepEqual(core.heard[2], ['local', { hotkeyError: { oldValue: 'two', newValue: 'one' } }]);
    });
  }

  test('a write of the known value and a remove of an unseen key do nothing and announce nothing', async () => {
    const native = fakeNative();
    const core = native.page('core');
    await core.local.set({ hotkeysSuspended: true });
    native.storeCalls.length = 0;
    core.heard.length = 0;

    await core.local.set({ hotkeysSuspended: true });
    await core.local.remove('neverSeen');
    await core.local.remove(['neverSeen', 'alsoNot']);
    await native.deliver();
    assert.deepEqual(writes(native), []);
    assert.deepEqual(core.heard, []);
  });

  test('a remove is heard at once by the page and on announcement by the other, which then reads nothing', async () => {
    const native = fakeNative();
    const core = native.page('core');
    const settings = native.page('settings');
    await core.local.set({ hotkeyError: 'taken' });
    await settings.local.get();
    await core.local.remove('hotkeyError');
    await native.deliver();
    assert.deepEqual(core.heard.at(-1), ['local', { hotkeyError: { oldValue: 'taken' } }]);
    assert.deepEqual(settings.heard, [['local', { hotkeyError: { oldValue: 'taken' } }]]);
    assert.deepEqual(await settings.local.get(['hotkeyError']), {});
  });

  // The store's announcements of these writes reach the page only once it has its snapshot.
  for (const [when, hook, writes, heard] of [
    ['right after its snapshot is read', 'afterSnapshot', ['during'], [{ oldValue: 'before', newValue: 'during' }]],
    ['just before its snapshot is read', 'beforeSnapshot', ['meanwhile', 'during'], []],
  ]) {
    test(`changes made while a page opens the file ${when} are heard ${heard.length ? 'once' : 'not at all'}`, async () => {
      const native = fakeNative();
      const core = native.page('core');
      const settings = native.page('settings');
      await core.local.set({ hotkeyError: 'before' });
      await native.deliver();
      native[hook] = (file, name) => {
        native[hook] = null;
        for (const value of writes) native.applyWrite(file, name, 'hotkeyError', value);
      };
      await settings.local.get(); // listens, then loads
      await native.deliver();
      assert.deepEqual(settings.heard.map(([, c]) => c.hotkeyError), heard);
      assert.deepEqual(await settings.local.get('hotkeyError'), { hotkeyError: 'during' });
    });
  }

  test('announcements that reach a page before its load answers are kept only when newer than its snapshot', async () => {
    let announce;
    let answerLoad;
    const opening = openShellStore('sync.json', 100, {
      label: 'settings',
      listen: async (event, label, handler) => {
        announce = handler;
        return () => {};
      },
      invoke: (cmd) => new Promise((resolve) => (answerLoad = resolve)),
    });
    await new Promise((r) => setImmediate(r));
    const change = (seq, value) => ({ path: 'sync.json', rid: 1, seq, key: 'settings', exists: true, value: JSON.stringify(value) });
    announce(change(1, 'in the snapshot'));
    announce({ ...change(2, 'other file'), path: 'local.json' });
    answerLoad({ rid: 1, seq: 1, data: '{"settings":"in the snapshot"}' });
    announce(change(2, 'after the snapshot'));
    const store = await opening;
    announce(change(3, 'before subscribing'));
    const heard = [];
    store.subscribe((c) => heard.push(c.value));
    announce(change(4, 'live'));
    assert.deepEqual(store.entries, { settings: 'in the snapshot' });
    assert.deepEqual(heard, ['after the snapshot', 'before subscribing', 'live']);
  });

  test("another page's write landing right after this page's is kept, even when announced ahead of the answer", async () => {
    const native = fakeNative();
    native.announceAtOnce = true;
    const core = native.page('core');
    const settings = native.page('settings');
    await Promise.all([core.local.get(), settings.local.get()]);
    native.afterWrite = () => {
      native.afterWrite = null;
      settings.local.set({ hotkeyError: 'theirs' });
    };
    await core.local.set({ hotkeyError: 'mine' });
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(native.fileOf('local.json'), { hotkeyError: 'theirs' });
    assert.deepEqual(await core.local.get('hotkeyError'), { hotkeyError: 'theirs' });
    assert.deepEqual(core.heard, [['local', { hotkeyError: { oldValue: 'mine', newValue: 'theirs' } }]],
      'its own write, overtaken before its answer, is not heard after the newer one');
    await core.local.set({ hotkeyError: 'mine' });
    assert.deepEqual(native.fileOf('local.json'), { hotkeyError: 'mine' }, 'not skipped as already known');
  });

  for (const when of ['after the answer', 'ahead of the answer']) {
    test(`another page's write that the store applied before this page's is not taken for the file's value (announced ${when})`, async () => {
      const native = fakeNative();
      const core = native.page('core');
      const settings = native.page('settings');
      await Promise.all([core.local.get(), settings.local.get()]);

      await settings.local.set({ hotkeyError: 'theirs' });
      if (when === 'ahead of the answer') {
        native.afterWrite = () => {
          native.afterWrite = null;
          native.deliverNow();
        };
      }
      await core.local.set({ hotkeyError: 'mine' });
      await native.deliver();
      assert.deepEqual(native.fileOf('local.json'), { hotkeyError: 'mine' });
      assert.deepEqual(await core.local.get('hotkeyError'), { hotkeyError: 'mine' });
      assert.deepEqual(core.heard, [['local', { hotkeyError: { newValue: 'mine' } }]]);
      assert.deepEqual(settings.heard.at(-1), ['local', { hotkeyError: { oldValue: 'theirs', newValue: 'mine' } }]);

      await core.local.set({ hotkeyError: 'theirs' });
      assert.deepEqual(native.fileOf('local.json'), { hotkeyError: 'theirs' }, 'not skipped as already known');
    });
  }

  test('values are copies: a changed object read back and set again is written', async () => {
    const native = fakeNative();
    const core = native.page('core');
    await core.sync.set({ settings: { provider: 'openai' } });
    const { settings } = await core.sync.get('settings');
    settings.provider = 'gemini';
    await core.sync.set({ settings });
    assert.deepEqual(native.fileOf('sync.json'), { settings: { provider: 'gemini' } });
  });
});

describe('keys kept elsewhere than the file', () => {
  const uuid = '0F8FAD5B-D9CB-469F-A165-70867728950E';

  test('installId is the native identifier when it is a UUID, and the file otherwise', async () => {
    const cases = [
      { native: uuid, read: uuid, written: false },
      { native: uuid.toLowerCase(), read: uuid.toLowerCase(), written: false },
      { native: null, read: 'from-file', written: true },
      { native: 'not-a-uuid', read: 'from-file', written: true },
      { native: `${uuid}x`, read: 'from-file', written: true },
    ];
    for (const c of cases) {
      const native = fakeNative();
      const core = native.page('core');
      await core.sync.set({ settings: {} });
      native.installId = c.native;
      await core.sync.set({ installId: 'from-file' });
      assert.equal(writes(native).some((w) => w.key === 'installId'), c.written, String(c.native));
      assert.deepEqual(await core.sync.get('installId'), { installId: c.read }, String(c.native));
      assert.equal((await core.sync.get()).installId, c.read);
    }
  });

  test('installId of the "local" area is an ordinary key', async () => {
    const native = fakeNative();
    native.installId = uuid;
    const core = native.page('core');
    await core.local.set({ installId: 'mine' });
    assert.deepEqual(await core.local.get('installId'), { installId: 'mine' });
  });

  test('apiKeys live in the keychain item of their area, never in the file', async () => {
    const native = fakeNative();
    const core = native.page('core');
    const keys = { openai: 'sk-ü', anthropic: 'sk-ant' };
    await core.local.set({ apiKeys: keys, hotkeyError: null });
    assert.equal(native.keychain.get('local.apiKeys'), JSON.stringify(keys));
    assert.deepEqual(native.fileOf('local.json'), { hotkeyError: null });
    assert.deepEqual(core.heard.at(-1), ['local', { apiKeys: { newValue: keys }, hotkeyError: { newValue: null } }]);

    native.keychain.set('sync.apiKeys', JSON.stringify({ gemini: 'g' }));
    native.installId = uuid;
    await core.sync.set({ settings: { a: 1 } });
    assert.deepEqual(await core.sync.get(), { settings: { a: 1 }, apiKeys: { gemini: 'g' }, installId: uuid });

    core.heard.length = 0;
    await core.local.set({ apiKeys: keys });
    assert.deepEqual(core.heard, [], 'the same keys again change nothing');
    await core.local.remove('apiKeys');
    assert.equal(native.keychain.has('local.apiKeys'), false);
    assert.deepEqual(core.heard, [['local', { apiKeys: { oldValue: keys } }]]);

    native.keychain.set('local.apiKeys', '{not json');
    assert.deepEqual(await core.local.get('apiKeys'), {}, 'a keychain text that does not parse reads as absent');
    assert.ok(writes(native).every((w) => w.key !== 'apiKeys'));
  });
});

describe('failures', () => {
  test('a throwing listener is logged and neither fails the write nor silences the next listener', async () => {
    const native = fakeNative();
    const core = native.page('core');
    const after = [];
    core.api.storage.onChanged.addListener(() => {
      throw new Error('listener broke');
    });
    core.api.storage.onChanged.addListener((changes) => after.push(changes));
    await core.local.set({ hotkeysSuspended: true });
    assert.deepEqual(native.fileOf('local.json'), { hotkeysSuspended: true });
    assert.deepEqual(after, [{ hotkeysSuspended: { newValue: true } }]);
    assert.deepEqual(core.logged, ['storage: a change listener failed: listener broke']);
  });

  test('a failed store write rejects, and its echo is withdrawn so an equal change from another page is heard', async () => {
    const native = fakeNative();
    const core = native.page('core');
    const settings = native.page('settings');
    await Promise.all([core.local.get(), settings.local.get()]);
    native.failNextStoreWrite = 'cannot save the store file local.json: No space left on device';
    await assert.rejects(core.local.set({ hotkeyError: 'x' }), (e) => e === native.failNextStoreWrite || /No space/.test(e));
    assert.deepEqual(core.heard, []);

    await settings.local.set({ hotkeyError: 'x' });
    await native.deliver();
    assert.deepEqual(core.heard, [['local', { hotkeyError: { newValue: 'x' } }]]);
  });

  test('a failed remove keeps the key known, so removing it again still works', async () => {
    const native = fakeNative();
    const core = native.page('core');
    await core.local.set({ hotkeyError: 'x' });
    native.failNextStoreWrite = 'disk gone';
    await assert.rejects(core.local.remove('hotkeyError'));
    assert.deepEqual(await core.local.get('hotkeyError'), { hotkeyError: 'x' });
    await core.local.remove('hotkeyError');
    assert.deepEqual(native.fileOf('local.json'), {});
  });

  test('bad arguments are refused before anything is written', async () => {
    const native = fakeNative();
    const core = native.page('core');
    await assert.rejects(core.local.set({ ok: 1, bad: undefined }), TypeError);
    await assert.rejects(core.local.set(['a']), TypeError);
    await assert.rejects(core.local.get(42), TypeError);
    await assert.rejects(core.local.remove(), TypeError);
    assert.deepEqual(writes(native), []);
  });
});

describe('the rest of the API', () => {
  test('message lookup, permissions and the router', async () => {
    const native = fakeNative();
    const { api } = native.page('settings');
    assert.equal(api.i18n.getMessage('options_title'), 'text of options_title');
    assert.equal(api.i18n.getUILanguage(), 'de-DE');
    assert.equal(await api.permissions.contains({ origins: ['http://192.168.1.2/*'] }), true);
    assert.equal(await api.permissions.request({ origins: ['https://example.com/*'] }), true);
    assert.deepEqual(await api.runtime.sendMessage({ type: 'TEST_CONNECTION' }), {
      routed: { type: 'TEST_CONNECTION' },
    });
  });

  test('the router is loaded on the first message only, and again after a failed load', async () => {
    let loads = 0;
    const api = createExtensionApi({
      ...Object.fromEntries(['openStore', 'secretGet', 'secretSet', 'secretDelete', 'deviceInstallId'].map((k) => [k, async () => null])),
      getMessage: () => '',
      getUILanguage: () => 'en',
      log: () => {},
      loadRouter: async () => {
        loads += 1;
        if (loads === 1) throw new Error('chunk missing');
        return import('../../pages/assets/engine/router.js');
      },
    });
    await assert.rejects(api.runtime.sendMessage({ type: 'RUN' }), /chunk missing/);
    for (let i = 0; i < 2; i += 1) {
      await assert.rejects(api.runtime.sendMessage({ type: 'RUN' }), /could not be handled/);
    }
    assert.equal(loads, 2);
  });
  test('a page sends its messages to the router it handed over, loaded on the first message', async () => {
    await assert.rejects(sendMessage({ type: 'TEST_CONNECTION' }), /no router/);
    const loaded = [];
    useRouterLoader(async () => {
      loaded.push('router');
      return { route: async (message) => ({ routed: message }) };
    });
    assert.deepEqual(loaded, [], 'handing the loader over loads nothing');
    assert.deepEqual(await sendMessage({ type: 'A' }), { routed: { type: 'A' } });
    assert.deepEqual(await sendMessage({ type: 'B' }), { routed: { type: 'B' } });
    assert.deepEqual(loaded, ['router']);
  });
});

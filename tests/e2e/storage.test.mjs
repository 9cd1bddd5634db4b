// The pages' storage areas over the shell's store files and the keychain,
// through the real program: the page API module is bundled here and run in
// the core and settings pages, each with its own instance, as every page has.
// Needs the unlocked test keyring (desktop-session --keyring).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, watch, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build } from 'esbuild';

import { Ortavo, busName, evalIn, exitWithin, invokeIn, repoRoot, sleep, tool, waitFor } from './lib.mjs';

const folder = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), busName);
const storeFile = (name) => join(folder, name);
const readStore = (name) => JSON.parse(readFileSync(storeFile(name), 'utf8'));
// Signal 0 only asks whether the process is there.
const alive = (pid) => {
  try {
    return process.kill(pid, 0);
  } catch {
    return false;
  }
};

const bundle = (
  await build({
    entryPoints: [join(repoRoot, 'pages/assets/lib/extension_api.js')],
    bundle: true,
    format: 'iife',
    globalName: 'ortavoExtension',
    // The engine stays out: these tests send no message, and the test hook
    // takes the script as one command-line argument, which has a size limit.
    external: ['../engine/router.js'],
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  })
).outputFiles[0].text;

/** Puts an API instance into a page, with a record of what its listeners hear. */
async function installApi(label) {
  await evalIn(
    label,
    `${bundle}
     globalThis.e2eApi = ortavoExtension.extensionApi;
     globalThis.e2eHeard = [];
     e2eApi.storage.onChanged.addListener((changes, area) => e2eHeard.push([area, changes]));
     return true;`,
  );
}

/** Runs `body` in a page with `api` bound to that page's instance. */
const inPage = (label, body) => evalIn(label, `const api = globalThis.e2eApi; ${body}`);
const heard = (label) => inPage(label, 'return e2eHeard');

describe('storage areas through the real program', () => {
  let app;
  before(async () => {
    rmSync(folder, { recursive: true, force: true });
    app = await Ortavo.start();
    await installApi('core');
    await installApi('settings');
  });
  after(async () => {
    await app?.stop();
  });

  test('two pages share one store: each write is heard once by the writer and by the other with the old value', async () => {
    await inPage('settings', `await api.storage.local.get(); return true`);
    await inPage('core', `await api.storage.local.set({ desktopSettings: { floatingButton: true, b: 1, a: 2 } })`);
    await waitFor(async () => (await heard('settings')).length === 1, 5_000, 'settings to hear the change');
    assert.deepEqual(await heard('settings'), [
      ['local', { desktopSettings: { newValue: { floatingButton: true, b: 1, a: 2 } } }],
    ]);

    await inPage('settings', `await api.storage.local.set({ desktopSettings: { floatingButton: false } })`);
    await waitFor(async () => (await heard('core')).length === 2, 5_000, 'core to hear the change');
    await sleep(300); // any late echo would have arrived by now
    assert.deepEqual(await heard('core'), [
      ['local', { desktopSettings: { newValue: { floatingButton: true, b: 1, a: 2 } } }],
      ['local', { desktopSettings: { oldValue: { floatingButton: true, b: 1, a: 2 }, newValue: { floatingButton: false } } }],
    ]);
    assert.equal((await heard('settings')).length, 2, 'settings heard its own write once');

    await waitFor(() => existsSync(storeFile('local.json')), 2_000, 'the autosave');
    assert.deepEqual(readStore('local.json'), { desktopSettings: { floatingButton: false } });
  });

  test('apiKeys go to the keychain and never into a store file', async () => {
    const keys = { openai: 'sk-e2e-secret-ü', gemini: 'g-e2e-secret' };
    await inPage('core', `await api.storage.sync.set({ apiKeys: ${JSON.stringify(keys)}, settings: { provider: 'openai' } })`);
    await inPage('core', `await api.storage.local.set({ apiKeys: { kimi: 'k-e2e-secret' } })`);
    assert.deepEqual(await inPage('settings', `return api.storage.sync.get('apiKeys')`), { apiKeys: keys });
    assert.deepEqual(await invokeIn('settings', 'secret_get', { name: 'sync.apiKeys' }), { ok: JSON.stringify(keys) });

    await waitFor(() => existsSync(storeFile('sync.json')), 2_000, 'the autosave');
    // Any later autosave, one that wrote a key among them, has happened by now.
    await sleep(300);
    for (const name of ['sync.json', 'local.json']) {
      const text = readFileSync(storeFile(name), 'utf8');
      assert.ok(!text.includes('apiKeys') && !text.includes('e2e-secret'), `${name}: ${text}`);
    }
    assert.deepEqual(readStore('sync.json'), { settings: { provider: 'openai' } });

    await inPage('core', `await api.storage.sync.remove('apiKeys'); await api.storage.local.remove('apiKeys')`);
    assert.deepEqual(await invokeIn('core', 'secret_get', { name: 'sync.apiKeys' }), { ok: null });
  });

  test('the toast page cannot use the store, and no name leaves the folder', async () => {
    assert.deepEqual(await invokeIn('toast', 'shell|store.load', { path: 'sync.json' }), {
      err: 'store.load is not allowed from this window',
    });
    for (const path of ['../escape.json', '/tmp/escape.json', 'other.json']) {
      assert.deepEqual(await invokeIn('core', 'shell|store.load', { path }), { err: `unknown store file: ${path}` });
    }
  });
});

describe('store files across starts and ends', () => {
  const startWithApi = async () => {
    const app = await Ortavo.start();
    await installApi('core');
    return app;
  };

  test('a sync.json that does not parse is moved aside at start, reported, and not overwritten', async () => {
    mkdirSync(folder, { recursive: true });
    writeFileSync(storeFile('sync.json'), '{"settings": {"provider": ');
    const app = await startWithApi();
    try {
      // Nothing of the bad file is read; the install id comes from the native side.
      const all = await inPage('core', `return api.storage.sync.get()`);
      assert.deepEqual(Object.keys(all), ['installId']);
      assert.match(all.installId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      const line = await app.waitForLog(/^native store: sync\.json is not valid JSON/);
      assert.match(line, /moved aside to sync\.json\.corrupt-\d{8}T\d{6}Z/);
      const aside = readdirSync(folder).filter((n) => n.startsWith('sync.json.corrupt-'));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(folder, aside[0]), 'utf8'), '{"settings": {"provider": ');

      await inPage('core', `await api.storage.sync.set({ settings: { provider: 'gemini' } })`);
      await waitFor(() => existsSync(storeFile('sync.json')), 2_000, 'the new file');
      assert.deepEqual(readStore('sync.json'), { settings: { provider: 'gemini' } });
      rmSync(join(folder, aside[0]));
    } finally {
      await app.stop();
    }
  });

  test('a local.json nested 100,000 deep or with a NUL before more text is moved aside whole at start', async () => {
    const deep = `{"desktopSettings":${'['.repeat(100_000)}${']'.repeat(100_000)}}`;
    const cases = [
      { text: deep, reason: 'nests deeper than 257 levels' },
      { text: '{"hotkeyError":"a"}\0{"desktopSettings":{"floatingButton":true}}', reason: 'is not valid JSON \\(at byte 20\\)' },
    ];
    for (const { text, reason } of cases) {
      rmSync(folder, { recursive: true, force: true });
      mkdirSync(folder, { recursive: true });
      writeFileSync(storeFile('local.json'), text);
      const app = await startWithApi();
      try {
        assert.deepEqual(await inPage('core', `return api.storage.local.get()`), {});
        await app.waitForLog(new RegExp(`^native store: local\\.json ${reason}; moved aside to local\\.json\\.corrupt-\\d{8}T\\d{6}Z$`));
        const aside = readdirSync(folder).filter((n) => n.startsWith('local.json.corrupt-'));
        assert.equal(aside.length, 1);
        assert.equal(readFileSync(join(folder, aside[0]), 'utf8'), text, 'every byte is kept');
      } finally {
        await app.stop();
      }
    }
  });

  test('a store value nested 100,000 deep is refused and the program goes on', async () => {
    const app = await Ortavo.start();
    try {
      const answer = await evalIn(
        'core',
        `const { rid } = await __ORTAVO__.invoke('shell|store.load', { path: 'local.json' });
         const value = '['.repeat(100_000) + ']'.repeat(100_000);
         try { await __ORTAVO__.invoke('shell|store.set', { rid, key: 'hotkeyError', value }); return null; }
         catch (e) { return [e, await __ORTAVO__.invoke('shell|store.has', { rid, key: 'hotkeyError' })]; }`,
      );
      assert.deepEqual(answer, ['invalid args for store.set: value nests deeper than 256 levels', false]);
    } finally {
      assert.deepEqual(await app.stop(), { code: 0, signal: null });
    }
  });

  test('an orderly exit saves what is not saved yet', async () => {
    const app = await Ortavo.start();
    // Opened first with a long delay, so only the exit can have saved it.
    const { ok: opened } = await invokeIn('core', 'shell|store.load', { path: 'local.json', autoSave: 60_000 });
    const value = JSON.stringify('saved on exit');
    assert.deepEqual(await invokeIn('core', 'shell|store.set', { rid: opened.rid, key: 'hotkeyError', value }), { ok: null });
    const ended = await app.stop();
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.equal(readStore('local.json').hotkeyError, 'saved on exit');
  });

  test('a kill during the save of a write leaves a whole file, the old content or the new', async () => {
    // The kill lands at the first file event in the folder after the write, so
    // inside the save; a large value keeps the save busy long enough.
    mkdirSync(folder, { recursive: true });
    writeFileSync(storeFile('local.json'), '{"hotkeyError": "old"}');
    for (const round of [0, 1, 2]) {
      const app = await startWithApi();
      const helpers = (await tool('ps', ['-o', 'pid=', '--ppid', String(app.pid)])).split(/\s+/).filter(Boolean).map(Number);
      const before = readStore('local.json').hotkeyError;
      const watcher = watch(folder, () => app.proc.child.kill('SIGKILL'));
      try {
        // The answer may not make it out before the kill.
        await inPage('core', `await api.storage.local.set({ hotkeyError: { tag: ${round}, filler: 'x'.repeat(16 << 20) } })`).catch(() => {});
        assert.deepEqual(await exitWithin(app.proc, 10_000), { code: null, signal: 'SIGKILL' });
      } finally {
        watcher.close();
        await app.stop();
      }
      await waitFor(() => helpers.every((pid) => !alive(pid)), 5_000, 'the web processes to end');
      const after = readStore('local.json').hotkeyError; // parses, or the test fails here
      assert.ok(
        JSON.stringify(after) === JSON.stringify(before) || after?.tag === round,
        `round ${round}: neither the old nor the new content`,
      );
    }
  });
});

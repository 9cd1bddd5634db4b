// The keychain commands through the real bridge and gnome-keyring's secret
// service. Needs the unlocked test keyring (desktop-session --keyring).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Ortavo, busName, invokeIn, refusal, tool } from './lib.mjs';

/** How many items the secret service holds for one account of ours, asked over D-Bus. */
async function itemsFor(account) {
  const out = await tool('dbus-send', [
    '--session',
    '--print-reply',
    '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets',
    'org.freedesktop.Secret.Service.SearchItems',
    `dict:string:string:service,${busName},account,${account}`,
  ]);
  return (out.match(/object path "/g) ?? []).length;
}

describe('keychain secrets', () => {
  let app;
  before(async () => {
    app = await Ortavo.start();
    // The keyring lives as long as the session, so earlier test files may have left items.
    for (const name of ['sync.apiKeys', 'local.apiKeys']) await invokeIn('core', 'secret_delete', { name });
  });
  after(async () => {
    await app?.stop();
  });

  test('get, set, overwrite and delete one item, with values read back byte for byte', async () => {
    const name = 'sync.apiKeys';
    const first = JSON.stringify({ openai: 'sk-first' });
    const second = JSON.stringify({ openai: 'sk-ключ-🔑-ü', note: 'ẞ "quoted" \\ back' });
    assert.deepEqual(await invokeIn('core', 'secret_get', { name }), { ok: null }, 'never written');
    assert.deepEqual(await invokeIn('settings', 'secret_set', { name, value: first }), { ok: null });
    assert.deepEqual(await invokeIn('core', 'secret_set', { name, value: second }), { ok: null });
    assert.deepEqual(await invokeIn('settings', 'secret_get', { name }), { ok: second });
    assert.equal(await itemsFor(name), 1, 'an overwrite replaces the item');
    assert.deepEqual(await invokeIn('core', 'secret_get', { name: 'local.apiKeys' }), { ok: null });

    assert.deepEqual(await invokeIn('core', 'secret_delete', { name }), { ok: null });
    assert.deepEqual(await invokeIn('core', 'secret_get', { name }), { ok: null });
    assert.equal(await itemsFor(name), 0);
    assert.deepEqual(await invokeIn('settings', 'secret_delete', { name }), { ok: null }, 'nothing to delete');
  });

  test('the toast page is refused, and an empty name is an invalid attribute', async () => {
    for (const [cmd, args] of [
      ['secret_get', { name: 'sync.apiKeys' }],
      ['secret_set', { name: 'sync.apiKeys', value: 'x' }],
      ['secret_delete', { name: 'sync.apiKeys' }],
    ]) {
      assert.deepEqual(await invokeIn('toast', cmd, args), { err: refusal }, cmd);
    }
    assert.deepEqual(await invokeIn('core', 'secret_set', { name: '', value: 'x' }), {
      err: 'invalid keychain attribute: empty account',
    });
  });

  test('no value reaches the log', async () => {
    await invokeIn('core', 'secret_set', { name: 'local.apiKeys', value: 'sk-never-logged' });
    await invokeIn('core', 'secret_delete', { name: 'local.apiKeys' });
    assert.ok(app.readLog().every((line) => !line.includes('sk-')));
  });
});

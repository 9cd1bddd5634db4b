// A desktop with no tray: no StatusNotifier host and no XEmbed tray manager at
// the start, then a watcher with a host of our own on the private session bus,
// or a panel of our own that is the screen's XEmbed tray.
// The settings window is then the way in: it opens on the first start, and on
// a later one while no provider is set up. Each start here has a store of its
// own, so "first" means what it says.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  callService,
  closeWindow,
  evalIn,
  forgetApiKeys,
  invokeIn,
  isMapped,
  startLineProbe,
  tool,
  trayRows,
  useProviderStub,
  waitFor,
  withPageModule,
  xid,
} from './lib.mjs';
import { chatAnswer, startProviderStub } from '../stub/provider-stub.mjs';

const english = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const noTrayNote =
  'This desktop has no tray, so Ortavo’s icon cannot show. The shortcuts and the Ortavo button still work, and starting Ortavo again opens this window. ' +
  'To see the icon on GNOME, install the AppIndicator extension (package gnome-shell-extension-appindicator), log in again and turn it on in Extensions.';
const shots = join(buildDir, 'screenshots', 'no-tray');
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-no-tray-'));

const settingsMapped = async () => isMapped(await xid('settings'));
const note = () => evalIn('settings', `return document.getElementById('no-tray')?.textContent ?? null`);

describe('a desktop without a tray', () => {
  const store = join(scratch, 'config');
  const env = { ...english, XDG_CONFIG_HOME: store };
  let app;
  let watcher;
  let stub;

  after(async () => {
    await app?.stop();
    await watcher?.stop();
    await stub?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('the first start says the icon cannot show and opens the settings window, which says how to get a tray', async () => {
    app = await Ortavo.start({ coreStart: true, realTray: true, env });
    await app.waitForLog(
      /^native tray: no StatusNotifier host and no XEmbed tray on this desktop, so the icon cannot show; the shortcuts, the floating button and Services still work$/,
    );
    await app.waitForLog(/^core tray: none on this desktop, so the settings window opens on this first start$/);
    await waitFor(settingsMapped, 10_000, 'the settings window');
    assert.equal(await waitFor(note, 10_000, 'the note'), noTrayNote);
    // The screen shows the whole page once its settings are read and a frame has gone out.
    await waitFor(() => evalIn('settings', `return document.getElementById('provider') !== null`), 20_000, 'the loaded page');
    await evalIn('settings', 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null');
    mkdirSync(shots, { recursive: true });
    await tool('import', ['-window', String(await xid('settings')), join(shots, 'settings.png')]);
  });

  test('Services still answer without a tray', async () => {
    stub = await startProviderStub();
    await useProviderStub(stub);
    stub.reply(chatAnswer({ text: 'They are going.', language: 'en' }));
    assert.equal((await callService('Fix', 'their going')).trim(), "('They are going.',)");
  });

  test('a host that starts later gets the icon, and the note is gone the next time the window shows', async () => {
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    const item = await watcher.send('item');
    assert.equal(item.path, '/org/ayatana/NotificationItem/ortavo');
    await app.waitForLog(/^native tray: a tray is here now and shows the icon$/);
    assert.ok(trayRows(await watcher.send('layout')).length > 0);
    assert.deepEqual(await invokeIn('settings', 'tray_shown'), { ok: true });

    await closeWindow(await xid('settings'));
    await waitFor(async () => !(await settingsMapped()), 10_000, 'the settings window to close');
    await invokeIn('core', 'show_settings');
    await waitFor(settingsMapped, 10_000, 'the settings window again');
    await waitFor(async () => (await note()) === null, 10_000, 'the note to go');

    // Back to the provider a first start leaves, which wants a key.
    await withPageModule('engine/settings.js', ['updateSettings'], `await module.updateSettings({ provider: 'openai' }); return true;`);
    await forgetApiKeys();
    await app.stop();
    app = null;
    await watcher.stop();
    watcher = null;
  });

  test('an XEmbed tray that starts later gets the icon docked', async () => {
    app = await Ortavo.start({ coreStart: true, realTray: true, env });
    await app.waitForLog(/^native tray: no StatusNotifier host and no XEmbed tray on this desktop/);
    const panel = await startLineProbe(join(buildDir, 'tray_panel'));
    try {
      await app.waitForLog(/^native tray: a tray is here now and shows the icon$/);
      await waitFor(async () => (await panel.send('docked')).icons === 1, 10_000, 'the icon docked in the panel');
      assert.deepEqual(await invokeIn('core', 'tray_shown'), { ok: true });
    } finally {
      await panel.stop();
    }
    const gone = () => app.readLog().filter((l) => l.startsWith('native tray: no StatusNotifier host')).length === 2;
    await waitFor(gone, 10_000, 'the log to say the tray went away');
    await app.stop();
    app = null;
  });

  test('a later start opens the settings window after its grace only while no provider is set up', async () => {
    app = await Ortavo.start({ coreStart: true, realTray: true, env });
    assert.ok(!app.readLog().some((l) => l.startsWith('core tray: none')), 'nothing opens before the grace');
    await app.waitForLog(/^core tray: none on this desktop and no provider set up, so the settings window opens$/, 15_000);
    await waitFor(settingsMapped, 10_000, 'the settings window');
  });
});

// A desktop with no tray: no StatusNotifier host and no XEmbed tray manager at
// the start, then a watcher with a host of our own on the private session bus.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { Ortavo, buildDir, startLineProbe, trayRows } from './lib.mjs';

describe('a desktop without a tray', () => {
  let app;
  let watcher;

  after(async () => {
    await app?.stop();
    await watcher?.stop();
  });

  test('start-up says the icon cannot show, and the icon registers once a host starts', async () => {
    app = await Ortavo.start();
    await app.waitForLog(
      /^native tray: no StatusNotifier host and no XEmbed tray on this desktop, so the icon cannot show; the shortcuts, the floating button and Services still work$/,
    );
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    const item = await watcher.send('item');
    assert.equal(item.path, '/org/ayatana/NotificationItem/ortavo');
    await app.waitForLog(/^native tray: a tray is here now and shows the icon$/);
    assert.ok(trayRows(await watcher.send('layout')).length > 0);
  });
});

// Asking for accessibility switches it on for the session, after which the
// check reports it on. Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Ortavo, invokeIn, tool } from './lib.mjs';

const setEnabled = (on) =>
  tool('gdbus', [
    'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
    '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', 'IsEnabled',
    on ? '<true>' : '<false>',
  ]);

describe('the accessibility prompt', () => {
  let app;
  before(async () => {
    app = await Ortavo.start();
  });
  after(() => app?.stop());

  test('switches accessibility on for the session, and the check then says so', async () => {
    await setEnabled(false);
    assert.deepEqual(await invokeIn('settings', 'ax_trusted'), { ok: false });
    assert.deepEqual(await invokeIn('settings', 'ax_prompt'), { ok: null });
    assert.deepEqual(await invokeIn('settings', 'ax_trusted'), { ok: true });
  });
});

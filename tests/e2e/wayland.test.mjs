// Started as in a Wayland session (XDG_SESSION_TYPE and WAYLAND_DISPLAY set,
// while DISPLAY still reaches the test X server, as XWayland's would), the
// program says at once that it needs an X11 session: in its log, in the
// settings window it opens, and in the toast of a run that can read nothing.
// Needs the accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Ortavo, buildDir, evalIn, invokeIn, isMapped, toastShows, tool, waitFor, xid } from './lib.mjs';

const x11Needed =
  'Ortavo needs an X11 session: in a Wayland session it cannot read or paste text in other apps. Log out and choose “GNOME on Xorg” at the login screen.';
const english = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const shots = join(buildDir, 'screenshots', 'wayland');

describe('started in a Wayland session', () => {
  let app;
  before(async () => {
    app = await Ortavo.start({ coreStart: true, env: { ...english, XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' } });
  });
  after(() => app?.stop());

  test('logs that an X11 session is needed, once', async () => {
    await app.waitForLog(/^native session: this is a Wayland session/);
    const lines = app.readLog().filter((l) => l.startsWith('native session:'));
    assert.deepEqual(lines, [
      'native session: this is a Wayland session, where Ortavo cannot read or paste text in other applications; ' +
        'it needs an X11 session ("GNOME on Xorg" at the login screen)',
    ]);
  });

  test('opens the settings window, which says an X11 session is needed', async () => {
    await waitFor(async () => isMapped(await xid('settings')), 10_000, 'the settings window');
    const note = await waitFor(
      () => evalIn('settings', `const n = document.getElementById('x11-session-needed'); return n && { text: n.textContent, role: n.getAttribute('role') };`),
      10_000,
      'the note',
    );
    assert.deepEqual(note, { text: x11Needed, role: 'alert' });
    mkdirSync(shots, { recursive: true });
    await tool('import', ['-window', String(await xid('settings')), join(shots, 'settings.png')]);
  });

  test('a run that can read nothing says an X11 session is needed in place of asking for a selection', async () => {
    assert.deepEqual(await invokeIn('core', 'session_kind'), { ok: 'wayland' });
    await evalIn('core', `const { orchestrator } = await import('./assets/core.js'); await orchestrator.run({ action: 'fix', source: 'hotkey' }); return null;`, {
      timeoutMs: 30_000,
    });
    const shown = await toastShows('error');
    const message = await evalIn('toast', `return document.querySelector('ortavo-toast').shadowRoot.querySelector('.toast').textContent`);
    assert.ok(message.includes(x11Needed), JSON.stringify(message));
    assert.ok(!message.includes('Select some text first.'), JSON.stringify(message));
    const p = shown.panel;
    await tool('import', ['-window', 'root', '-crop', `${p.width}x${p.height}+${p.x}+${p.y}`, '+repage', join(shots, 'toast.png')]);
  });
});

describe('started in an X11 session', () => {
  let app;
  before(async () => {
    app = await Ortavo.start({ env: { ...english, XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: '' } });
  });
  after(() => app?.stop());

  test('says nothing of the session', async () => {
    assert.deepEqual(await invokeIn('core', 'session_kind'), { ok: 'x11' });
    await app.loadSettingsPage();
    assert.equal(await evalIn('settings', `return document.getElementById('x11-session-needed') !== null`), false);
    assert.equal(app.readLog().some((l) => l.startsWith('native session:')), false);
  });
});

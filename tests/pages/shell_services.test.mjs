import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { SHORTCUT_EVENT, createShellServices } from '../../pages/assets/lib/shell_services.js';

/** The shell's primitives as a fake: calls are recorded, `refuse` names the ones it rejects. */
function fakeShell(label = 'core') {
  const fake = {
    label,
    calls: [],
    refuse: new Map(),
    answers: new Map(),
    listeners: [],
    invoke(cmd, args) {
      fake.calls.push([cmd, args]);
      if (fake.refuse.has(cmd)) return Promise.reject(fake.refuse.get(cmd));
      return Promise.resolve(fake.answers.get(cmd) ?? null);
    },
    listen(event, l, handler) {
      fake.listeners.push({ event, label: l, handler });
      return Promise.resolve(() => {});
    },
    fire(payload) {
      for (const l of fake.listeners) if (l.event === SHORTCUT_EVENT) l.handler(payload);
    },
  };
  return fake;
}

describe('shell services', () => {
  test('each call goes to its shell operation with its arguments', async () => {
    const shell = fakeShell('settings');
    shell.answers.set('shell|autostart.is_enabled', true);
    const s = createShellServices(shell);
    await s.writeClipboardText('héllo');
    await s.openUrl('https://github.com/x');
    await s.autostartEnable();
    await s.autostartDisable();
    assert.equal(await s.autostartIsEnabled(), true);
    await s.unregisterShortcut('Control+Shift+G');
    await s.unregisterAllShortcuts();
    assert.deepEqual(shell.calls, [
      ['shell|clipboard.write_text', { text: 'héllo' }],
      ['shell|opener.open_url', { url: 'https://github.com/x' }],
      ['shell|autostart.enable', {}],
      ['shell|autostart.disable', {}],
      ['shell|autostart.is_enabled', {}],
      ['shell|shortcuts.unregister', { shortcut: 'Control+Shift+G' }],
      ['shell|shortcuts.unregister_all', {}],
    ]);
  });

  test('is_enabled answers false for anything but true', async () => {
    for (const answer of [false, null, 'true', 1]) {
      const shell = fakeShell('settings');
      shell.answers.set('shell|autostart.is_enabled', answer);
      assert.equal(await createShellServices(shell).autostartIsEnabled(), false, String(answer));
    }
  });

  test('a refusal rejects with the shell text', async () => {
    const shell = fakeShell('toast');
    const text = 'clipboard.write_text is not allowed from this window';
    shell.refuse.set('shell|clipboard.write_text', text);
    await assert.rejects(createShellServices(shell).writeClipboardText('x'), (e) => e === text);
  });

  test('presses and releases reach the handler of their shortcut only', async () => {
    const shell = fakeShell();
    const s = createShellServices(shell);
    const fix = [];
    const menu = [];
    await s.registerShortcut('CommandOrControl+Shift+G', (e) => fix.push(e.state));
    await s.registerShortcut('CommandOrControl+Shift+M', (e) => menu.push(e));
    assert.equal(shell.listeners.length, 1, 'one listener serves every shortcut');
    assert.equal(shell.listeners[0].label, 'core');
    shell.fire({ shortcut: 'CommandOrControl+Shift+G', state: 'Pressed' });
    shell.fire({ shortcut: 'CommandOrControl+Shift+G', state: 'Released' });
    shell.fire({ shortcut: 'CommandOrControl+Shift+M', state: 'Pressed' });
    shell.fire({ shortcut: 'CommandOrControl+Shift+M', state: 'Held' });
    shell.fire({ shortcut: 'Control+Shift+X', state: 'Pressed' });
    shell.fire(null);
    assert.deepEqual(fix, ['Pressed', 'Released']);
    assert.deepEqual(menu, [{ shortcut: 'CommandOrControl+Shift+M', state: 'Pressed' }]);
    await s.unregisterShortcut('CommandOrControl+Shift+G');
    shell.fire({ shortcut: 'CommandOrControl+Shift+G', state: 'Pressed' });
    assert.deepEqual(fix, ['Pressed', 'Released']);
    await s.unregisterAllShortcuts();
    shell.fire({ shortcut: 'CommandOrControl+Shift+M', state: 'Pressed' });
    assert.equal(menu.length, 1);
  });

  test('a refused registration rejects and keeps the handler that was there', async () => {
    const shell = fakeShell();
    const s = createShellServices(shell);
    const first = [];
    await s.registerShortcut('Control+Shift+G', (e) => first.push(e.state));
    const taken = 'the shortcut Control+Shift+G is already registered';
    shell.refuse.set('shell|shortcuts.register', taken);
    await assert.rejects(s.registerShortcut('Control+Shift+G', () => assert.fail('replaced')), (e) => e === taken);
    await assert.rejects(s.registerShortcut('Control+Shift+K', () => assert.fail('kept')), (e) => e === taken);
    shell.fire({ shortcut: 'Control+Shift+G', state: 'Pressed' });
    shell.fire({ shortcut: 'Control+Shift+K', state: 'Pressed' });
    assert.deepEqual(first, ['Pressed']);
  });
});

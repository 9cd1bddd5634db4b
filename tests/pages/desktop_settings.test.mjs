import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createDesktopSettings } from '../../pages/assets/lib/desktop_settings.js';
import {
  builtinExclusions,
  defaultDesktopSettings,
  defaultFixHotkey,
  effectiveExclusions,
  exclusionMatcher,
  matchesExclusion,
  maxButtonDelayMs,
  parseDesktopSettings,
} from '../../pages/assets/lib/desktop_settings_schema.js';
import { normalizeShortcut, sameShortcut } from '../../pages/assets/lib/shortcut_text.js';
import { fakeExtensionApi } from '../stub/fake-extension-api.mjs';

const defaults = {
  floatingButton: true,
  buttonDelayMs: 400,
  doubleCopy: true,
  fixHotkey: 'CommandOrControl+Shift+G',
  menuHotkey: null,
  excluded: [],
  removedBuiltins: [],
  launchAtLogin: true,
};

/** The operations over a fake store holding `local`. */
function over(local = {}) {
  const api = fakeExtensionApi({ local });
  return { api, ...createDesktopSettings(api) };
}

describe('reading the stored record', () => {
  test('has the documented constants and defaults', () => {
    assert.equal(maxButtonDelayMs, 1500);
    assert.equal(defaultFixHotkey, 'CommandOrControl+Shift+G');
    assert.deepEqual({ ...defaultDesktopSettings }, defaults);
  });

  const cases = [
    ['nothing stored reads as the defaults', undefined, {}],
    ['null reads as nothing stored', null, {}],
    ['a record without launchAtLogin reads it as false', {}, { launchAtLogin: false }],
    ['a value that is not a record reads as the defaults, launchAtLogin false', 'on', { launchAtLogin: false }],
    ['a list reads as a value that is not a record', [true], { launchAtLogin: false }],
    ['launchAtLogin as a text reads false', { launchAtLogin: 'yes' }, { launchAtLogin: false }],
    ['stored fields that pass are kept', {
      floatingButton: false, doubleCopy: false, fixHotkey: 'Alt+F', menuHotkey: 'Alt+M',
      excluded: ['org.gnome.gedit'], removedBuiltins: ['kitty'], launchAtLogin: true,
    }, {
      floatingButton: false, doubleCopy: false, fixHotkey: 'Alt+F', menuHotkey: 'Alt+M',
      excluded: ['org.gnome.gedit'], removedBuiltins: ['kitty'],
    }],
    ['fields of the wrong type fall back one by one', {
      floatingButton: 'no', doubleCopy: 0, fixHotkey: 7, menuHotkey: false, launchAtLogin: true, buttonDelayMs: 100,
    }, { buttonDelayMs: 100 }],
    ['a null fixHotkey stays switched off', { fixHotkey: null, launchAtLogin: true }, { fixHotkey: null }],
    ['a fraction is not rounded', { buttonDelayMs: 250.5, launchAtLogin: true }, { buttonDelayMs: 250.5 }],
    ['a delay above the limit is clamped', { buttonDelayMs: 2000, launchAtLogin: true }, { buttonDelayMs: 1500 }],
    ['a negative delay is clamped', { buttonDelayMs: -5, launchAtLogin: true }, { buttonDelayMs: 0 }],
    ['a delay as a text reads the default', { buttonDelayMs: '300', launchAtLogin: true }, {}],
    ['a delay that is not finite reads the default', { buttonDelayMs: Infinity, launchAtLogin: true }, {}],
    ['NaN reads the default', { buttonDelayMs: NaN, launchAtLogin: true }, {}],
    ['a list with one element that is not text fails whole', {
      excluded: ['org.gnome.gedit', 3], removedBuiltins: [null], launchAtLogin: true,
    }, {}],
    ['keys that are not among the eight are dropped', { launchAtLogin: true, theme: 'dark', version: 2 }, {}],
  ];
  for (const [name, stored, expected] of cases) {
    test(name, () => {
      assert.deepEqual(parseDesktopSettings(stored), { ...defaults, ...expected });
    });
  }

  test('hands out lists of its own, never the defaults', () => {
    parseDesktopSettings(undefined).excluded.push('x');
    assert.deepEqual(parseDesktopSettings(undefined).excluded, []);
  });

  test('loads what the "local" area holds, and tells whether a record was ever stored', async () => {
    const rows = [
      [{}, false, defaults],
      [{ hotkeyError: { which: 'fix' } }, false, defaults],
      [{ desktopSettings: null }, false, defaults],
      [{ desktopSettings: {} }, true, { ...defaults, launchAtLogin: false }],
      [{ desktopSettings: { doubleCopy: false, launchAtLogin: true } }, true, { ...defaults, doubleCopy: false }],
    ];
    for (const [local, stored, loaded] of rows) {
      const d = over(local);
      assert.equal(await d.everStored(), stored, JSON.stringify(local));
      assert.deepEqual(await d.loadDesktopSettings(), loaded, JSON.stringify(local));
    }
  });
});

describe('updating the record', () => {
  test('lays the patch over the stored record, leaving out undefined members, and writes it', async () => {
    const d = over({ desktopSettings: { floatingButton: false, buttonDelayMs: 200, launchAtLogin: true } });
    const next = await d.updateDesktopSettings({ floatingButton: undefined, doubleCopy: false });
    const expected = { ...defaults, floatingButton: false, buttonDelayMs: 200, doubleCopy: false };
    assert.deepEqual(next, expected);
    assert.deepEqual(d.api.dump('local'), { desktopSettings: expected });
  });

  test('clamps a patched delay, and a member that fails its rule keeps the stored value', async () => {
    const d = over({ desktopSettings: { menuHotkey: 'Alt+M', launchAtLogin: true } });
    const next = await d.updateDesktopSettings({ buttonDelayMs: 5000, menuHotkey: 7, launchAtLogin: 'no', theme: 'dark' });
    assert.deepEqual(next, { ...defaults, buttonDelayMs: 1500, menuHotkey: 'Alt+M' });
  });

  test('the first update of a fresh install stores a whole record', async () => {
    const d = over();
    await d.updateDesktopSettings({ launchAtLogin: false });
    assert.deepEqual(d.api.dump('local'), { desktopSettings: { ...defaults, launchAtLogin: false } });
    assert.equal(await d.everStored(), true);
  });

  test('two updates at once both land', async () => {
    const d = over();
    await Promise.all([d.updateDesktopSettings({ doubleCopy: false }), d.updateDesktopSettings({ floatingButton: false })]);
    const stored = d.api.dump('local').desktopSettings;
    assert.deepEqual([stored.doubleCopy, stored.floatingButton], [false, false]);
  });

  test('a failed write rejects its own caller and the update behind it still runs', async () => {
    const d = over();
    const refused = new Error('the store is gone');
    d.api.failNext('local', 'set', refused);
    const first = d.updateDesktopSettings({ doubleCopy: false });
    const second = d.updateDesktopSettings({ floatingButton: false });
    await assert.rejects(first, refused);
    const next = await second;
    assert.deepEqual([next.doubleCopy, next.floatingButton], [true, false]);
    assert.deepEqual(d.api.dump('local').desktopSettings, next);
  });
});

describe('watching the record', () => {
  test('hears each change of the record in "local" as a parsed record, a removal as the defaults', async () => {
    const d = over();
    const heard = [];
    const stop = d.watchDesktopSettings((s) => heard.push(s));
    await d.api.storage.local.set({ desktopSettings: { buttonDelayMs: 9000, launchAtLogin: true } });
    await d.api.storage.local.set({ hotkeyError: { which: 'fix' } });
    await d.api.storage.sync.set({ desktopSettings: { doubleCopy: false } });
    await d.api.storage.local.remove('desktopSettings');
    assert.deepEqual(heard, [{ ...defaults, buttonDelayMs: 1500 }, defaults]);
    stop();
    assert.equal(d.api.listenerCount(), 0);
  });
});

describe('the exclusions in force', () => {
  const builtins = [...builtinExclusions];

  test('the built-ins match the Linux ids of terminals, code editors, spreadsheets, password managers, the keyring and Ortavo, and no macOS id', () => {
    const cases = [
      // Terminals, each id as its desktop file or window class names it.
      ['debian-xterm', true], ['lxterminal', true], ['mate-terminal', true], ['qterminal', true],
      ['org.gnome.Console', true], ['org.gnome.Terminal', true], ['rxvt-unicode', true], ['foot', true],
      ['st-256color', true], ['kitty', true], ['dev.warp.Warp', true],
      // Code editors and IDEs.
      ['code', true], ['codium', true], ['sublime_text', true], ['jetbrains-idea', true], ['jetbrains-pycharm-ce', true],
      ['com.jetbrains.PyCharm-Community', true], ['emacs', true], ['gvim', true],
      // Spreadsheets, password managers, the keyring manager, Ortavo itself.
      ['libreoffice-calc', true], ['gnumeric', true], ['org.keepassxc.KeePassXC', true], ['1password', true],
      ['bitwarden', true], ['org.gnome.seahorse.Application', true], ['app.ortavo.Ortavo', true],
      // The macOS ids of the same programs name nothing here.
      ['com.apple.Terminal', false], ['com.googlecode.iterm2', false], ['dev.warp.Warp-Stable', false],
      ['com.microsoft.VSCode', false], ['com.apple.dt.Xcode', false], ['com.sublimetext.4', false],
      ['com.1password.1password', false], ['com.apple.keychainaccess', false], ['com.microsoft.Excel', false],
      ['com.apple.iWork.Numbers', false],
      // Ordinary applications stay in reach.
      ['org.xfce.mousepad', false], ['libreoffice-writer', false], ['jetbrains', false],
    ];
    for (const [id, quiet] of cases) assert.equal(matchesExclusion(id, builtins), quiet, id);
    assert.deepEqual(effectiveExclusions(defaults), builtins);
  });

  test('a built-in the user removed and added again moves to the end', () => {
    const record = { ...defaults, removedBuiltins: ['lxterminal'], excluded: ['lxterminal'] };
    assert.deepEqual(effectiveExclusions(record), [...builtins.filter((p) => p !== 'lxterminal'), 'lxterminal']);
  });

  test('the user\'s own follow in their order, each once, and a kept built-in adds nothing', () => {
    const record = { ...defaults, removedBuiltins: ['kitty', 'not.a.builtin'], excluded: ['org.b', 'xterm', 'org.a', 'org.b'] };
    assert.deepEqual(effectiveExclusions(record), [...builtins.filter((p) => p !== 'kitty'), 'org.b', 'org.a']);
  });

  test('removed built-ins stored under ids that are no longer defaults are dropped when read', () => {
    const stored = { removedBuiltins: ['com.apple.Terminal', 'kitty', 'com.jetbrains.*', 'com.microsoft.VSCode'], launchAtLogin: true };
    assert.deepEqual(parseDesktopSettings(stored).removedBuiltins, ['kitty', 'com.jetbrains.*']);
    assert.deepEqual(parseDesktopSettings({ removedBuiltins: ['com.apple.iWork.Numbers'] }).removedBuiltins, []);
  });

  const matches = [
    ['com.jetbrains.intellij', ['com.jetbrains.*'], true],
    ['com.jetbrains.', ['com.jetbrains.*'], true],
    ['com.jetbrains', ['com.jetbrains.*'], false],
    ['com.jetbrainsfoo', ['com.jetbrains.*'], false],
    ['anything.at.all', ['*'], true],
    ['org.gnome.Terminal', ['org.gnome.Terminal'], true],
    ['org.gnome.Terminal.Preferences', ['org.gnome.Terminal'], false],
    ['org.gnome', ['org.gnome.Terminal'], false],
    ['Org.Gnome.Terminal', ['org.gnome.Terminal'], false],
    ['org.gnome.Terminal', ['', 'xterm', 'org.gnome.Terminal'], true],
    ['', [''], false],
    ['org.gnome.Terminal', [''], false],
    ['org.gnome.Terminal', [], false],
    ['', ['*'], true],
    ['org.kde.konsole', ['org.gnome.*', 'org.*', 'xterm'], true],
    ['ne', ['org.gnome.*', 'net.*'], false],
    ['net.', ['org.gnome.*', 'net.*'], true],
    ['org.xfce.mousepad', ['*mousepad'], false],
    ['org.*.mousepad', ['org.*.mousepad'], true],
    ['org.xfce.mousepad', ['org.*.mousepad'], false],
    ['dé.app.ü', ['dé.app.*'], true],
    ['org.gnome.Terminal', [42, null, 'org.gnome.Terminal'], true],
  ];
  for (const [id, patterns, expected] of matches) {
    test(`"${id}" ${expected ? 'matches' : 'does not match'} ${JSON.stringify(patterns)}`, () => {
      assert.equal(matchesExclusion(id, patterns), expected);
      assert.equal(exclusionMatcher(patterns)(id), expected, 'the prepared matcher agrees');
    });
  }

  test('a matcher prepared over a long list answers as each of its entries would', () => {
    const patterns = Array.from({ length: 10_000 }, (_, i) => [`org.example.app${i}`, `net.example.family${i}.*`]).flat();
    const quiet = exclusionMatcher(patterns);
    const probes = [
      ['org.example.app0', true], ['org.example.app9999', true], ['org.example.app10000', false], ['org.example.app', false],
      ['net.example.family0.editor', true], ['net.example.family9999.', true], ['net.example.family10000.x', false],
      ['net.example.family7', false], ['org.example.app1.*', false],
    ];
    for (const [id, expected] of probes) assert.equal(quiet(id), expected, id);
    assert.equal(quiet(undefined), false);
    assert.equal(matchesExclusion('org.example.app1', 'org.example.app1'), false, 'a list only');
  });
});

describe('the hotkey suspension flag', () => {
  test('is stored as true and removed, never stored as false, in call order', async () => {
    const d = over();
    assert.equal(await d.setHotkeysSuspended(true), undefined);
    assert.deepEqual(d.api.dump('local'), { hotkeysSuspended: true });
    await Promise.all([d.setHotkeysSuspended(false), d.setHotkeysSuspended(true), d.setHotkeysSuspended(false)]);
    assert.deepEqual(d.api.dump('local'), {});
    assert.deepEqual(d.api.log, ['local.set hotkeysSuspended', 'local.remove hotkeysSuspended', 'local.set hotkeysSuspended', 'local.remove hotkeysSuspended']);
  });

  test('a watcher hears whether the new value is exactly true, and nothing else', async () => {
    const d = over();
    const heard = [];
    const stop = d.watchHotkeysSuspended((on) => heard.push(on));
    await d.api.storage.local.set({ hotkeysSuspended: true });
    await d.api.storage.local.set({ hotkeysSuspended: 'yes' });
    await d.api.storage.local.set({ hotkeyError: { which: 'menu' } });
    await d.api.storage.sync.set({ hotkeysSuspended: true });
    await d.api.storage.local.set({ hotkeysSuspended: true });
    await d.api.storage.local.remove('hotkeysSuspended');
    assert.deepEqual(heard, [true, false, true, false]);
    stop();
    assert.equal(d.api.listenerCount(), 0);
  });
});

describe('shortcut names', () => {
  const names = [
    ['CommandOrControl+Shift+G', 'Control+Shift+G'],
    ['Ctrl+Shift+G', 'Control+Shift+G'],
    ['Control+Shift+g', 'Control+Shift+G'],
    ['cmdorctrl+SHIFT+g', 'Control+Shift+G'],
    ['Shift+Ctrl+G', 'Control+Shift+G'],
    ['Super+Shift+Alt+Control+x', 'Control+Alt+Shift+Super+X'],
    ['Option+Meta+1', 'Alt+Super+1'],
    ['Command+Q', 'Super+Q'],
    ['Cmd+Win+q', 'Super+Q'],
    ['Ctrl+Control+G', 'Control+G'],
    ['Control++', 'Control++'],
    ['Alt+;', 'Alt+;'],
    ['G', 'G'],
    ['Alt+enter', 'Alt+Return'],
    ['Alt+Return', 'Alt+Return'],
    ['ctrl+esc', 'Control+Escape'],
    ['ctrl+PageUp', 'Control+Page_Up'],
    ['ctrl+Page_Up', 'Control+Page_Up'],
    ['super+SPACE', 'Super+space'],
    ['ctrl+backspace', 'Control+BackSpace'],
    ['ctrl+right', 'Control+Right'],
    ['ctrl+f5', 'Control+F5'],
    ['Control+F35', 'Control+F35'],
    ['Control+KP_Add', 'Control+KP_Add'],
    ['', null],
    ['Control+', null],
    ['Control+Shift', null],
    ['Shift', null],
    ['Hyper+G', null],
    [' Control+G', null],
    ['Control+G ', null],
    ['Control+++', null],
    ['++', null],
    ['Control++G', null],
    ['Control+F0', null],
    ['Control+F05', null],
    ['Control+F36', null],
    ['Control+é', null],
    ['Control+\t', null],
    ['Control+Page Up', null],
    [42, null],
    [null, null],
  ];
  for (const [text, canonical] of names) {
    test(`${JSON.stringify(text)} ${canonical ? `reads as ${canonical}` : 'is not a shortcut'}`, () => {
      assert.equal(normalizeShortcut(text), canonical);
    });
  }

  test('two texts are the same shortcut only when both are one and read alike', () => {
    const pairs = [
      ['CommandOrControl+Shift+G', 'ctrl+shift+g', true],
      ['Control+Alt+G', 'Alt+Control+g', true],
      ['Control+Shift+G', 'Control+Alt+G', false],
      ['Control+G', 'Super+G', false],
      ['Hyper+G', 'Hyper+G', false],
      ['', '', false],
    ];
    for (const [a, b, same] of pairs) assert.equal(sameShortcut(a, b), same, `${a} / ${b}`);
  });
});

describe('the hotkey manager', () => {
  /**
   * A manager over a recording shortcut service: `refused` holds the texts it
   * will not take, with what it rejects with; `press` plays an event.
   */
  function harness({ local = {}, trace } = {}) {
    const d = over(local);
    const calls = [];
    const log = [];
    const fired = [];
    const refused = new Map();
    const handlers = new Map();
    let unregisterFails = false;
    const manager = d.hotkeyManager({
      register: async (shortcut, handler) => {
        calls.push(`register ${shortcut}`);
        if (refused.has(shortcut)) throw refused.get(shortcut);
        handlers.set(shortcut, handler);
      },
      unregister: async (shortcut) => {
        calls.push(`unregister ${shortcut}`);
        handlers.delete(shortcut);
        if (unregisterFails) throw new Error('not registered');
      },
      onFix: () => fired.push('fix'),
      onMenu: () => fired.push('menu'),
      trace: trace ?? ((line) => log.push(line)),
    });
    return {
      api: d.api,
      manager,
      calls,
      log,
      fired,
      refused,
      failUnregister: () => void (unregisterFails = true),
      /** @param {string} shortcut @param {string} state */
      press: (shortcut, state) => handlers.get(shortcut)({ shortcut, state }),
      /** The writes of the note, as "set {...}" or "remove". */
      notes: () => d.api.log.filter((l) => l.endsWith('hotkeyError')).map((l) => l.split(' ')[0].replace('local.', '')),
      note: () => d.api.dump('local').hotkeyError,
    };
  }

  const settings = (fixHotkey, menuHotkey) => ({ ...defaults, fixHotkey, menuHotkey });

  test('registers both shortcuts, logs each, and calls the slot\'s action on a press only', async () => {
    const h = harness({ local: { hotkeyError: { which: 'menu' } } });
    await h.manager.apply(settings('CommandOrControl+Shift+G', 'Alt+Space'));
    assert.deepEqual(h.calls, ['register CommandOrControl+Shift+G', 'register Alt+Space']);
    assert.deepEqual(h.log, ['hotkey: fix is CommandOrControl+Shift+G', 'hotkey: menu is Alt+Space']);
    assert.deepEqual([h.notes(), h.note()], [['remove'], undefined]);
    h.press('CommandOrControl+Shift+G', 'Released');
    h.press('Alt+Space', 'Released');
    assert.deepEqual(h.fired, []);
    h.press('CommandOrControl+Shift+G', 'Pressed');
    h.press('Alt+Space', 'Pressed');
    assert.deepEqual(h.fired, ['fix', 'menu']);
  });

  test('leaves a shortcut alone when the new settings name it again, however spelled', async () => {
    const h = harness();
    await h.manager.apply(settings('CommandOrControl+Shift+G', null));
    for (const spelling of ['CommandOrControl+Shift+G', 'Ctrl+Shift+G', '  control+shift+g  ']) {
      await h.manager.apply(settings(spelling, null));
    }
    assert.deepEqual(h.calls, ['register CommandOrControl+Shift+G']);
    assert.deepEqual(h.notes(), ['remove']);
  });

  test('swaps a changed shortcut, and switches a cleared one off, even when letting go fails', async () => {
    const h = harness();
    await h.manager.apply(settings('Ctrl+Shift+G', 'Alt+M'));
    h.failUnregister();
    await h.manager.apply(settings('Ctrl+Alt+G', null));
    assert.deepEqual(h.calls.slice(2), ['unregister Ctrl+Shift+G', 'register Ctrl+Alt+G', 'unregister Alt+M']);
    assert.deepEqual(h.log.slice(2), ['hotkey: fix is Ctrl+Alt+G', 'hotkey: menu is switched off']);
  });

  const blanks = [
    ['blanks only', '   '],
    ['nothing', ''],
    ['null', null],
  ];
  for (const [name, fixHotkey] of blanks) {
    test(`a fix shortcut of ${name} registers nothing for that slot`, async () => {
      const h = harness();
      await h.manager.apply(settings(fixHotkey, ' Alt+M\t'));
      assert.deepEqual(h.calls, ['register Alt+M']);
      assert.deepEqual(h.notes(), ['remove']);
    });
  }

  const failures = [
    { name: 'a refused fix shortcut is noted as fix', fix: '?', menu: null, which: 'fix', lines: ['hotkey: could not register fix (?)', 'hotkey: menu is Alt+M'] },
    { name: 'a refused menu shortcut alone is noted as menu', fix: null, menu: 'TypeError', which: 'menu', lines: ['hotkey: fix is Ctrl+G', 'hotkey: could not register menu (TypeError)'] },
    { name: 'both refused are noted as fix', fix: '?', menu: '?', which: 'fix', lines: ['hotkey: could not register fix (?)', 'hotkey: could not register menu (?)'] },
  ];
  for (const { name, fix, menu, which, lines } of failures) {
    test(name, async () => {
      const h = harness();
      const rejection = (kind) => (kind === '?' ? 'the shortcut is already taken' : new TypeError('bad'));
      if (fix) h.refused.set('Ctrl+G', rejection(fix));
      if (menu) h.refused.set('Alt+M', rejection(menu));
      await h.manager.apply(settings('Ctrl+G', 'Alt+M'));
      assert.deepEqual(h.log, lines);
      assert.deepEqual(h.note(), { which });
    });
  }

  test('notes a failure once, writes nothing while it stays, and removes the note once the shortcut is had', async () => {
    const h = harness();
    h.refused.set('Ctrl+G', 'taken');
    await h.manager.apply(settings('Ctrl+G', null));
    await h.manager.apply(settings('Ctrl+G', null));
    assert.deepEqual(h.calls, ['register Ctrl+G', 'register Ctrl+G']);
    assert.deepEqual([h.notes(), h.note()], [['set'], { which: 'fix' }]);
    h.refused.clear();
    await h.manager.apply(settings('Ctrl+G', null));
    assert.deepEqual([h.notes(), h.note()], [['set', 'remove'], undefined]);
  });

  test('a note that cannot be written is tried again only when the failing slot changes', async () => {
    const h = harness();
    h.api.failNext('local', 'remove', new Error('store gone'));
    await h.manager.apply(settings('Ctrl+G', null));
    await h.manager.apply(settings('Ctrl+G', null));
    h.refused.set('Alt+M', 'taken');
    await h.manager.apply(settings('Ctrl+G', 'Alt+M'));
    assert.deepEqual([h.notes(), h.note()], [['remove', 'set'], { which: 'menu' }]);
  });

  test('holding while recording lets go of both without touching the note; releasing takes them and reports', async () => {
    const h = harness();
    h.refused.set('Alt+M', 'taken');
    await h.manager.apply(settings('Ctrl+G', 'Alt+M'));
    assert.deepEqual(h.notes(), ['set']);
    await h.manager.hold('recording', true);
    assert.deepEqual(h.calls.slice(2), ['unregister Ctrl+G']);
    assert.deepEqual(h.log.slice(2), ['hotkey: fix is switched off']);
    await h.manager.apply(settings('Ctrl+Shift+G', 'Alt+M'));
    assert.deepEqual(h.calls.slice(3), []);
    assert.deepEqual(h.notes(), ['set']);
    h.refused.clear();
    await h.manager.hold('recording', false);
    assert.deepEqual(h.calls.slice(3), ['register Ctrl+Shift+G', 'register Alt+M']);
    assert.deepEqual([h.notes(), h.note()], [['set', 'remove'], undefined]);
  });

  test('two hold reasons need two releases', async () => {
    const h = harness();
    await h.manager.apply(settings('Ctrl+G', null));
    await h.manager.hold('recording', true);
    await h.manager.hold('paused', true);
    await h.manager.hold('recording', false);
    assert.deepEqual(h.calls, ['register Ctrl+G', 'unregister Ctrl+G']);
    await h.manager.hold('paused', false);
    assert.deepEqual(h.calls.slice(2), ['register Ctrl+G']);
  });

  test('registers nothing before settings are applied', async () => {
    const h = harness();
    await h.manager.hold('paused', true);
    await h.manager.hold('paused', false);
    assert.deepEqual(h.calls, []);
  });

  test('runs its steps one after another, in call order', async () => {
    const d = over();
    const calls = [];
    let finish = () => {};
    const manager = d.hotkeyManager({
      register: (shortcut) => {
        calls.push(`register ${shortcut}`);
        return new Promise((resolve) => (finish = resolve));
      },
      unregister: async (shortcut) => void calls.push(`unregister ${shortcut}`),
      onFix: () => {},
      onMenu: () => {},
      trace: () => {},
    });
    const applied = manager.apply(settings('Ctrl+G', null));
    const held = manager.hold('paused', true);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(calls, ['register Ctrl+G']);
    finish();
    await Promise.all([applied, held]);
    assert.deepEqual(calls, ['register Ctrl+G', 'unregister Ctrl+G']);
  });

  test('a failing step rejects its own caller and the steps behind it still run', async () => {
    let broken = true;
    const log = [];
    const h = harness({
      trace: (line) => {
        if (broken) {
          broken = false;
          throw new Error('log gone');
        }
        log.push(line);
      },
    });
    const failing = h.manager.apply(settings('Ctrl+G', null));
    const next = h.manager.hold('paused', true);
    await assert.rejects(failing, /log gone/);
    await next;
    assert.deepEqual(h.calls, ['register Ctrl+G', 'unregister Ctrl+G']);
    assert.deepEqual(log, ['hotkey: fix is switched off']);
  });
});

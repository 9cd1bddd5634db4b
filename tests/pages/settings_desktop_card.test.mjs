import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createDesktopSettings } from '../../pages/assets/lib/desktop_settings.js';
import { builtinExclusions, maxOwnExclusions } from '../../pages/assets/lib/desktop_settings_schema.js';
import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { createDelayOverride, delayCommitMs, delayOverrideMaxMs } from '../../pages/assets/settings/delay_slider.js';
import { createDesktopCard, diagnosticsEveryMs } from '../../pages/assets/settings/desktop_card_state.js';
import { addition, excludedView, idsToName, pickableApps } from '../../pages/assets/settings/excluded_apps.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';
import { fakeClock } from '../stub/fake-clock.mjs';
import { fakeExtensionApi } from '../stub/fake-extension-api.mjs';
import { deferred, settle } from '../stub/promises.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

describe('the delay slider holds the value moved to', () => {
  /** The override over a fake clock; each save waits until the test answers it. */
  function slider(setting = 400) {
    const clock = fakeClock();
    const saves = [];
    const delay = createDelayOverride({
      save: (ms) => {
        const answer = deferred();
        saves.push({ ms, answer });
        return answer.promise;
      },
      onChange: () => {},
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
    });
    delay.settled(setting);
    return { clock, saves, delay, shown: () => delay.shown(setting) };
  }

  test('saves once the slider has rested for the commit time, and only the last value', () => {
    const { clock, saves, delay, shown } = slider();
    delay.move(500);
    clock.advance(delayCommitMs - 50);
    delay.move(650);
    clock.advance(delayCommitMs - 1);
    assert.deepEqual(saves, []);
    assert.equal(shown(), 650);
    clock.advance(1);
    assert.deepEqual(saves.map((s) => s.ms), [650]);
  });

  test('saves at once on release, and the timer saves nothing more', () => {
    const { clock, saves, delay } = slider();
    delay.move(900);
    delay.commit();
    assert.deepEqual(saves.map((s) => s.ms), [900]);
    clock.advance(delayOverrideMaxMs * 2);
    delay.commit();
    assert.equal(saves.length, 1);
  });

  // shown(-1) reads -1 once nothing is held.
  const endings = [
    ['the stored setting reaches it', (s) => s.delay.settled(900)],
    ['the save fails', (s) => s.saves[0].answer.resolve(false)],
    ['the save rejects', (s) => s.saves[0].answer.reject(new Error('store gone'))],
    ['the setting has not caught up in time', (s) => {
      s.clock.advance(delayOverrideMaxMs - 1);
      assert.equal(s.delay.shown(-1), 900, 'held up to the limit');
      s.clock.advance(1);
    }],
  ];
  for (const [when, act] of endings) {
    test(`lets the held value go when ${when}`, async () => {
      const s = slider();
      s.delay.move(900);
      s.delay.commit();
      assert.equal(s.delay.shown(-1), 900, 'held while the save is on its way');
      act(s);
      await settle();
      assert.equal(s.delay.shown(-1), -1);
    });
  }

  test('a move after a commit keeps its own value past the older commit', async () => {
    const { clock, saves, delay, shown } = slider();
    delay.move(600);
    delay.commit();
    clock.advance(delayOverrideMaxMs - 100);
    delay.move(800);
    saves[0].answer.resolve(false);
    await settle();
    clock.advance(150);
    assert.equal(shown(), 800);
    clock.advance(delayCommitMs);
    assert.deepEqual(saves.map((s) => s.ms), [600, 800]);
    assert.equal(shown(), 800);
  });

  test('a value still pending when the slider goes away is saved', () => {
    const { saves, delay } = slider();
    delay.move(300);
    delay.dispose();
    assert.deepEqual(saves.map((s) => s.ms), [300]);
  });
});

/** `count` own entries of the quiet list, "org.example.app0" on. */
const ownApps = (count) => Array.from({ length: count }, (_, i) => `org.example.app${i}`);

/** The native side names no more ids in one call. */
const maxNamedAtOnce = 200;

describe('the quiet apps list', () => {
  const lists = (excluded = [], removedBuiltins = []) => ({ excluded, removedBuiltins });
  const excludedRows = (l, names) => {
    const view = excludedView(l, names);
    return [...view.own, ...view.defaults];
  };

  test('lists the own entries, then the kept defaults as one group with their count, with titles and Remove names', () => {
    const names = { 'sublime_text': 'Sublime Text', 'org.gnome.gedit': 'Text Editor' };
    const view = excludedView(lists(['org.gnome.gedit', 'org.example.*', 'org.example.tool']), names);
    assert.deepEqual(view.defaults.map((r) => r.pattern), [...builtinExclusions]);
    assert.ok(view.defaults.every((r) => r.builtin));
    assert.equal(view.defaultsLabel, `Default entries (${builtinExclusions.length})`);
    assert.equal(excludedView(lists([], ['kitty', 'xterm']), {}).defaultsLabel, `Default entries (${builtinExclusions.length - 2})`);
    const rows = excludedRows(lists(['org.gnome.gedit', 'org.example.*', 'org.example.tool']), names);
    const byPattern = Object.fromEntries(rows.map((r) => [r.pattern, r]));
    assert.deepEqual(byPattern['com.jetbrains.*'], {
      pattern: 'com.jetbrains.*',
      builtin: true,
      title: 'All apps starting with com.jetbrains.',
      bundleId: null,
      removeName: 'Remove All apps starting with com.jetbrains.',
    });
    assert.deepEqual(
      view.own.map(({ title, bundleId, builtin, removeName }) => ({ title, bundleId, builtin, removeName })),
      [
        { title: 'Text Editor', bundleId: 'org.gnome.gedit', builtin: false, removeName: 'Remove Text Editor' },
        { title: 'All apps starting with org.example.', bundleId: null, builtin: false, removeName: 'Remove All apps starting with org.example.' },
        { title: 'org.example.tool', bundleId: null, builtin: false, removeName: 'Remove org.example.tool' },
      ],
    );
    assert.equal(byPattern['sublime_text'].title, 'Sublime Text');
  });

  test('leaves removed defaults out and asks names for every listed id but prefixes', () => {
    const rows = excludedRows(lists([], ['com.jetbrains.*', 'kitty']), {});
    assert.ok(!rows.some((r) => r.pattern === 'com.jetbrains.*' || r.pattern === 'kitty'));
    const ids = idsToName(lists(['org.example.*', 'org.gnome.gedit', 'kitty']));
    assert.ok(ids.includes('org.gnome.gedit') && ids.includes('kitty'));
    assert.ok(!ids.some((id) => id.endsWith('*')));
    assert.equal(new Set(ids).size, ids.length);
  });

  test('the picker hides every app a pattern in force covers', () => {
    const running = [
      { bundleId: 'com.jetbrains.pycharm', name: 'PyCharm' },
      { bundleId: 'com.jetbrainsx', name: 'Not JetBrains' },
      { bundleId: 'org.gnome.gedit', name: 'Text Editor' },
      { bundleId: 'org.mozilla.firefox', name: '' },
      { bundleId: 'org.mozilla.firefox', name: 'Firefox' },
      { bundleId: 'xterm', name: 'XTerm' },
      { name: 'no id' },
    ];
    const offered = (l) => pickableApps(running, l).map((a) => `${a.bundleId}=${a.name}`);
    assert.deepEqual(offered(lists(['org.gnome.gedit'])), ['com.jetbrainsx=Not JetBrains', 'org.mozilla.firefox=org.mozilla.firefox']);
    assert.deepEqual(offered(lists([], ['com.jetbrains.*', 'xterm'])), [
      'com.jetbrains.pycharm=PyCharm',
      'com.jetbrainsx=Not JetBrains',
      'org.gnome.gedit=Text Editor',
      'org.mozilla.firefox=org.mozilla.firefox',
      'xterm=XTerm',
    ]);
    assert.deepEqual(pickableApps('not a list', lists()), []);
  });

  test('draws the first entries of a longer list stored before, names no more than the desktop takes, and adds none', () => {
    const view = excludedView(lists(ownApps(10_000)), {});
    assert.equal(view.own.length, maxOwnExclusions);
    assert.deepEqual([view.own[0].pattern, view.own.at(-1).pattern], ['org.example.app0', `org.example.app${maxOwnExclusions - 1}`]);
    assert.equal(view.ownCount, 10_000);
    assert.equal(view.shownNote, 'Showing 150 of your 10000 apps. Ortavo stays quiet in all of them.');
    assert.equal(view.full, true);
    const ids = idsToName(lists(ownApps(10_000)));
    assert.ok(ids.length <= maxNamedAtOnce, `${ids.length} ids`);
    for (const row of [...view.defaults, ...view.own].filter((r) => !r.pattern.endsWith('*'))) {
      assert.ok(ids.includes(row.pattern), row.pattern);
    }
    assert.equal(addition(lists(ownApps(10_000)), 'org.gnome.gedit'), null);
  });

  test('stops at its limit with a note, and says nothing before', () => {
    const under = excludedView(lists(ownApps(maxOwnExclusions - 1)), {});
    assert.deepEqual([under.full, under.limitNote, under.shownNote], [false, null, null]);
    assert.deepEqual(addition(lists(ownApps(maxOwnExclusions - 1)), 'org.gnome.gedit')?.excluded.length, maxOwnExclusions);
    const full = excludedView(lists(ownApps(maxOwnExclusions)), {});
    assert.deepEqual([full.full, full.limitNote, full.shownNote], [
      true,
      'You can add up to 150 apps of your own. Remove some to add more.',
      null,
    ]);
    assert.equal(addition(lists(ownApps(maxOwnExclusions)), 'org.gnome.gedit'), null);
  });
});

describe('the Desktop card', () => {
  /**
   * The card over the real desktop settings on a fake store, with fake
   * commands: `answers` scripts what each command answers (a function is
   * called; an Error rejects).
   */
  function harness({ local = {}, answers = {}, visible = true, failGet = false } = {}) {
    const clock = fakeClock();
    const api = fakeExtensionApi({ local });
    // The settings are read first, the hotkey note second.
    if (failGet === true) api.failNext('local', 'get', new Error('store unreadable'));
    if (failGet === 2) {
      const get = api.storage.local.get;
      api.storage.local.get = async (keys) => {
        if (keys === 'hotkeyError') throw new Error('store unreadable');
        return get(keys);
      };
    }
    const ops = createDesktopSettings(api);
    const lines = [];
    const calls = [];
    const command = (name, fallback) => async (...args) => {
      calls.push([name, ...args]);
      const answer = name in answers ? answers[name] : fallback;
      const value = typeof answer === 'function' ? await answer(...args) : answer;
      if (value instanceof Error) throw value;
      return value;
    };
    const card = createDesktopCard({
      ...ops,
      storage: api.storage,
      axTrusted: command('axTrusted', true),
      secureInputEnabled: command('secureInputEnabled', false),
      runningApps: command('runningApps', []),
      appNames: command('appNames', {}),
      autostartIsEnabled: command('autostartIsEnabled', true),
      autostartEnable: command('autostartEnable'),
      autostartDisable: command('autostartDisable'),
      trace: (line) => lines.push(line),
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      setInterval: clock.setInterval,
      clearInterval: clock.clearInterval,
    });
    card.start(visible);
    const stored = () => api.dump('local').desktopSettings;
    return { clock, api, card, lines, calls, stored, state: card.state };
  }

  const key = (code, mods = '') => ({
    code,
    ctrlKey: mods.includes('c'),
    altKey: mods.includes('a'),
    shiftKey: mods.includes('s'),
    metaKey: false,
  });

  test('starts by releasing the shortcuts, then shows the stored settings, the note and the login item', async () => {
    const h = harness({ local: { hotkeysSuspended: true, hotkeyError: { which: 'menu' }, desktopSettings: { doubleCopy: false } } });
    assert.equal(h.state().settings, null, 'nothing until loaded');
    await settle();
    assert.equal(h.api.dump('local').hotkeysSuspended, undefined);
    assert.equal(h.state().settings?.doubleCopy, false);
    assert.equal(h.state().hotkeyError, 'menu');
    assert.equal(h.state().launchAtLogin, true);
    assert.deepEqual(h.state().diagnostics, { granted: true, secureInput: false });
    assert.deepEqual(h.lines, []);
  });

  const startFailures = [
    ['the settings cannot be read', { failGet: true }, 'settings: the desktop settings could not be read'],
    ['the hotkey note cannot be read', { failGet: 2 }, 'settings: the hotkey note could not be read'],
    ['the login item cannot be asked', { answers: { autostartIsEnabled: new Error('no desktop') } }, 'settings: could not ask whether Ortavo opens at login'],
    ['the apps cannot be named', { answers: { appNames: new Error('the native call failed') } }, 'settings: the desktop could not name the excluded apps'],
  ];
  for (const [when, options, line] of startFailures) {
    test(`logs when ${when}`, async () => {
      const h = harness(options);
      await settle();
      assert.deepEqual(h.lines, [line]);
      if (options.failGet === true) assert.equal(h.state().settings, null, 'no card');
    });
  }

  test('records a shortcut with the core page\'s shortcuts let go meanwhile', async () => {
    const h = harness();
    await settle();
    h.card.startRecording('menu');
    await settle();
    assert.equal(h.api.dump('local').hotkeysSuspended, true);
    h.card.recordKey('menu', key('KeyA', 's'));
    assert.equal(h.state().recording, 'menu', 'Shift+A is ignored and recording goes on');
    h.card.recordKey('menu', key('Space', 'a'));
    await settle();
    assert.equal(h.state().recording, null);
    assert.equal(h.api.dump('local').hotkeysSuspended, undefined);
    assert.equal(h.stored().menuHotkey, 'Alt+Space');
    assert.equal(h.state().settings?.menuHotkey, 'Alt+Space');
  });

  test('refuses the other slot\'s shortcut however it is spelled, and saves nothing', async () => {
    const h = harness({ local: { desktopSettings: { fixHotkey: 'Ctrl+Shift+G', launchAtLogin: true } } });
    await settle();
    const before = h.api.log.length;
    h.card.startRecording('menu');
    h.card.recordKey('menu', key('KeyG', 'cs'));
    await settle();
    assert.equal(h.state().sameError, 'menu');
    assert.equal(h.state().settings?.menuHotkey, null);
    assert.ok(!h.api.log.slice(before).includes('local.set desktopSettings'));
    h.card.startRecording('menu');
    assert.equal(h.state().sameError, null, 'starting again clears the error');
  });

  const stops = [
    ['Escape', (h) => h.card.recordKey('fix', key('Escape'))],
    ['losing focus', (h) => h.card.cancelRecording('fix')],
    ['the page being hidden', (h) => h.card.setVisible(false)],
    ['the page-hide event', (h) => h.card.pageHide()],
    ['the card going away', (h) => h.card.dispose()],
  ];
  for (const [what, stop] of stops) {
    test(`${what} ends recording without a change and gives the shortcuts back`, async () => {
      const h = harness();
      await settle();
      h.card.startRecording('fix');
      await settle();
      stop(h);
      await settle();
      assert.equal(h.card.state().recording, null);
      assert.equal(h.api.dump('local').hotkeysSuspended, undefined);
      assert.equal(h.stored(), undefined, 'nothing saved');
    });
  }

  test('follows the hotkey note; a note of no known slot is none', async () => {
    const h = harness();
    await settle();
    const notes = [[{ which: 'fix' }, 'fix'], [{ which: 'both' }, null], [{ which: 'menu' }, 'menu'], ['fix', null]];
    for (const [note, slot] of notes) {
      await h.api.storage.local.set({ hotkeyError: note });
      assert.equal(h.state().hotkeyError, slot, JSON.stringify(note));
    }
    await h.api.storage.local.remove('hotkeyError');
    assert.equal(h.state().hotkeyError, null);
  });

  test('a failed save logs, keeps the stored value and draws the control again', async () => {
    const h = harness();
    await settle();
    const drawn = [];
    h.card.subscribe((s) => drawn.push(s));
    h.api.failNext('local', 'set', new Error('disk full'));
    h.card.setFloatingButton(false);
    await settle();
    assert.ok(h.lines.includes('settings: the desktop settings could not be written'));
    assert.equal(h.state().settings?.floatingButton, true);
    assert.ok(drawn.length > 0);
  });

  const logins = [
    ['turning it on saves it', true, {}, true, true],
    ['turning it off saves it', false, {}, false, false],
    ['a failure to turn it on puts it back and saves nothing', true, { autostartEnable: new Error('no autostart folder') }, false, undefined],
  ];
  for (const [what, on, answers, shown, saved] of logins) {
    test(`launch at login: ${what}`, async () => {
      const h = harness({ answers: { autostartIsEnabled: !on, ...answers } });
      await settle();
      const flip = h.card.setLaunchAtLogin(on);
      assert.equal(h.state().launchAtLogin, on, 'shown at once');
      await flip;
      await settle();
      assert.equal(h.state().launchAtLogin, shown);
      assert.equal(h.stored()?.launchAtLogin, saved);
      assert.equal(h.lines.includes('settings: the login item could not be changed'), saved === undefined);
    });
  }

  test('removing every default offers the reset, which brings them all back', async () => {
    const h = harness();
    await settle();
    for (const row of h.state().excluded.defaults) {
      h.card.removeExcluded(row);
    }
    await settle();
    assert.deepEqual(h.state().settings?.removedBuiltins, [...builtinExclusions]);
    assert.deepEqual(h.state().excluded.defaults, []);
    h.card.resetBuiltins();
    await settle();
    assert.deepEqual(h.state().settings?.removedBuiltins, []);
    assert.equal(h.state().excluded.defaults.length, builtinExclusions.length);
  });

  test('at the limit Add app opens nothing and a pick saves nothing; a removal opens it again', async () => {
    const h = harness({ local: { desktopSettings: { excluded: ownApps(maxOwnExclusions - 1) } } });
    await settle();
    h.card.pick('org.gnome.gedit');
    await settle();
    assert.equal(h.stored().excluded.length, maxOwnExclusions);
    assert.equal(h.state().excluded.full, true);
    h.card.openPicker();
    await settle();
    assert.equal(h.state().pickerOpen, false);
    assert.ok(!h.calls.some(([name]) => name === 'runningApps'), 'the running apps are not even asked');
    h.card.pick('org.mozilla.firefox');
    await settle();
    assert.equal(h.stored().excluded.length, maxOwnExclusions);
    h.card.removeExcluded(h.state().excluded.own[0]);
    await settle();
    assert.equal(h.state().excluded.full, false);
    h.card.openPicker();
    assert.equal(h.state().pickerOpen, true);
  });

  test('a longer list stored before stays whole through other changes, and only its first rows are drawn', async () => {
    const h = harness({ local: { desktopSettings: { excluded: ownApps(10_000) } } });
    await settle();
    assert.equal(h.state().excluded.own.length, maxOwnExclusions);
    assert.ok(h.calls.filter(([name]) => name === 'appNames').every(([, ids]) => ids.length <= maxNamedAtOnce));
    h.card.setFloatingButton(false);
    h.card.removeExcluded(h.state().excluded.own[0]);
    await settle();
    assert.deepEqual(h.stored().excluded, ownApps(10_000).slice(1));
    assert.equal(h.state().excluded.shownNote, 'Showing 150 of your 9999 apps. Ortavo stays quiet in all of them.');
  });

  test('keeps the defaults one closed group that opens and closes on request, whatever is saved meanwhile', async () => {
    const h = harness();
    await settle();
    assert.equal(h.state().defaultsOpen, false, 'closed at first');
    h.card.toggleDefaults();
    assert.equal(h.state().defaultsOpen, true);
    h.card.removeExcluded(h.state().excluded.defaults[0]);
    h.card.pick('org.gnome.gedit');
    await settle();
    assert.equal(h.state().defaultsOpen, true, 'a save leaves it open');
    assert.equal(h.state().excluded.defaultsLabel, `Default entries (${builtinExclusions.length - 1})`);
    assert.deepEqual(h.state().excluded.own.map((r) => r.pattern), ['org.gnome.gedit']);
    h.card.toggleDefaults();
    assert.equal(h.state().defaultsOpen, false);
  });

  test('draws the rows again only when the lists or the names change', async () => {
    const names = deferred();
    const h = harness({ answers: { appNames: () => names.promise } });
    await settle();
    const first = h.state().excluded;
    h.card.setFloatingButton(false);
    h.card.startRecording('fix');
    h.card.toggleDefaults();
    await settle();
    assert.equal(h.state().excluded, first, 'a switch, a recorder and the group leave the rows as they were');
    names.resolve({ 'org.gnome.Terminal': { name: 'Terminal' } });
    await settle();
    const named = h.state().excluded;
    assert.notEqual(named, first);
    assert.equal(named.defaults.find((r) => r.pattern === 'org.gnome.Terminal').title, 'Terminal');
    h.card.pick('org.gnome.gedit');
    await settle();
    assert.notEqual(h.state().excluded, named);
    assert.deepEqual(h.state().excluded.own.map((r) => r.pattern), ['org.gnome.gedit']);
  });

  test('names the listed apps again when the list changes, dropping an answer overtaken', async () => {
    const answers = [];
    const h = harness({
      answers: {
        appNames: () => {
          const answer = deferred();
          answers.push(answer);
          return answer.promise;
        },
      },
    });
    await settle();
    h.card.pick('org.gnome.gedit');
    await settle();
    assert.equal(answers.length, 2);
    assert.ok(h.calls.at(-1)[1].includes('org.gnome.gedit'));
    answers[1].resolve({ 'org.gnome.gedit': { name: 'Text Editor' }, kitty: null });
    answers[0].resolve({ 'org.gnome.gedit': { name: 'stale' } });
    await settle();
    assert.deepEqual(h.state().names, { 'org.gnome.gedit': 'Text Editor' });
  });

  test('the picker lists the running apps, a failure leaves it empty, a pick adds the app once', async () => {
    const running = [{ bundleId: 'org.gnome.gedit', name: 'Text Editor' }];
    let fail = true;
    const h = harness({ answers: { runningApps: () => (fail ? new Error('no workspace') : running) } });
    await settle();
    h.card.openPicker();
    await settle();
    assert.equal(h.state().pickerOpen, true);
    assert.deepEqual(h.state().running, []);
    assert.ok(h.lines.includes('settings: could not list the running apps'));
    fail = false;
    h.card.openPicker();
    await settle();
    assert.deepEqual(h.state().running, running);
    h.card.pick('org.gnome.gedit');
    await settle();
    h.card.pick('org.gnome.gedit');
    await settle();
    assert.equal(h.state().pickerOpen, false);
    assert.deepEqual(h.stored().excluded, ['org.gnome.gedit']);
  });

  test('asks for the diagnostics every few seconds while visible and not recording, failures reading false', async () => {
    let secure = new Error('the native call failed');
    const h = harness({ answers: { axTrusted: new Error('no bus'), secureInputEnabled: () => secure } });
    await settle();
    assert.deepEqual(h.state().diagnostics, { granted: false, secureInput: false });
    const asked = () => h.calls.filter(([name]) => name === 'axTrusted').length;
    secure = true;
    h.clock.advance(diagnosticsEveryMs);
    await settle();
    assert.equal(asked(), 2);
    assert.deepEqual(h.state().diagnostics, { granted: false, secureInput: true });
    h.card.startRecording('fix');
    h.clock.advance(diagnosticsEveryMs);
    assert.equal(asked(), 2, 'nothing asked while a shortcut is recorded');
    h.card.cancelRecording('fix');
    h.clock.advance(diagnosticsEveryMs);
    assert.equal(asked(), 3);
    h.card.setVisible(false);
    h.clock.advance(diagnosticsEveryMs * 3);
    assert.equal(asked(), 3, 'a hidden page stops asking');
    h.card.setVisible(true);
    assert.equal(asked(), 4, 'asked again at once when shown');
    h.card.dispose();
    assert.equal(h.clock.pending(), 0);
  });
});

// The tray icon through the real program: a watcher of our own on the private
// session bus takes the StatusNotifier item's registration, reads its
// properties and its menu over dbusmenu and clicks rows as a tray host would.
// Then the icon as panels show it: on a light and a dark panel of our own,
// docked over XEmbed and drawn by name as a StatusNotifier host draws it, in
// PNGs under build/screenshots/tray/.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  busName,
  callService,
  closeWindow,
  evalIn,
  exitWithin,
  invokeIn,
  isMapped,
  recordCoreEvents,
  repoRoot,
  startLineProbe,
  tool,
  waitFor,
  xid,
  trayRowId,
  trayRows,
} from './lib.mjs';

const storeFolder = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), busName);

const startMenu = [['Pause for 1 hour', true], ['Pause until I resume', true], '-', ['Settings', true], ['Quit Ortavo', true]];

const iconName = 'app.ortavo.Ortavo-symbolic';
const pausedIconName = 'app.ortavo.Ortavo-paused-symbolic';
const iconSource = (name) => readFileSync(join(repoRoot, 'icons', `${name}.svg`), 'utf8');

describe('the tray icon', () => {
  let watcher;
  let app;
  let item;
  const layout = () => watcher.send('layout');
  const heard = () => evalIn('core', 'return window.trayHeard.map((e) => e.payload)');

  before(async () => {
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    app = await Ortavo.start();
    item = await watcher.send('item');
    await recordCoreEvents('trayHeard', ['ortavo://tray']);
  });

  after(async () => {
    await app?.stop();
    await watcher?.stop();
  });

  test('registers as a StatusNotifier item with both symbolic icons in a private folder, and the English menu', async () => {
    assert.equal(item.path, '/org/ayatana/NotificationItem/ortavo');
    const props = await watcher.send('props');
    assert.equal(props.Id, 'ortavo');
    assert.equal(props.Title, 'Ortavo');
    assert.equal(props.Status, 'Active');
    assert.equal(props.IconName, iconName);
    const folder = props.IconThemePath;
    assert.ok(folder.startsWith(`${process.env.XDG_RUNTIME_DIR}/`), folder);
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    for (const name of [iconName, pausedIconName]) assert.equal(readFileSync(join(folder, `${name}.svg`), 'utf8'), iconSource(name));
    assert.deepEqual(trayRows(await layout()), startMenu);
  });

  test('a click on "Pause for 1 hour" reaches the core page without an id', async () => {
    await evalIn('core', 'window.trayHeard.length = 0; return true');
    const menu = await layout();
    assert.deepEqual(await watcher.send('click', trayRowId(menu, 'Pause for 1 hour')), { ok: true });
    await waitFor(async () => (await heard()).length === 1, 5_000, 'the pick');
    const [pick] = await heard();
    assert.deepEqual(pick, { item: 'pause-1h' });
    assert.ok(!('id' in pick));
  });

  test('labels, status line and action rows from the core page; the same labels twice rebuild nothing', async () => {
    const labels = { settings: 'Réglages', pauseHour: 'Une heure', pause: 'Pause', resume: 'Reprendre', quit: 'Quitter', paused: 'En pause' };
    assert.deepEqual(await invokeIn('core', 'set_tray_labels', { labels }), { ok: null });
    assert.deepEqual(await invokeIn('core', 'set_tray_status', { line: 'Prêt' }), { ok: null });
    const items = [
      { id: 'action:fix', title: 'Fix grammar', key: '1' },
      { id: 'action:tone', title: 'Tone', key: 'not a key' },
      { separator: true },
      { id: 'translate-pick', title: 'Translate', children: [{ id: 'translate:de', title: 'German' }] },
    ];
    assert.deepEqual(await invokeIn('core', 'set_tray_actions', { items }), { ok: null });
    const expected = [
      ['Prêt', false], '-',
      ['Fix grammar', true], ['Tone', true], '-', ['Translate', true, [['German', true]]], '-',
      ['Une heure', true], ['Pause', true], '-', ['Réglages', true], ['Quitter', true],
    ];
    const built = await waitFor(async () => {
      const menu = await layout();
      return JSON.stringify(trayRows(menu)) === JSON.stringify(expected) ? menu : null;
    }, 5_000, 'the new menu');
    const props = (label) => built.children.find((c) => c.props.label === label).props;
    assert.deepEqual(props('Fix grammar').shortcut, [['1']]);
    assert.ok(!('shortcut' in props('Tone')), 'a key that is no accelerator costs only the accelerator');
    // The same labels again leave the exported menu exactly as it is.
    assert.deepEqual(await invokeIn('core', 'set_tray_labels', { labels }), { ok: null });
    // A rebuild of the menu would have been exported by now.
    await evalIn('core', 'await new Promise((r) => setTimeout(r, 300)); return true');
    assert.deepEqual(await layout(), built);

    await evalIn('core', 'window.trayHeard.length = 0; return true');
    await watcher.send('click', trayRowId(built, 'German'));
    await waitFor(async () => (await heard()).length === 1, 5_000, 'the pick');
    assert.deepEqual(await heard(), [{ item: 'action', id: 'translate:de' }]);

    assert.deepEqual(await invokeIn('settings', 'set_tray_actions', { items: [] }), {
      err: 'that command is not available from this window',
    });
    assert.deepEqual(await invokeIn('core', 'set_tray_labels', { labels: { ...labels, paused: undefined } }), {
      err: 'invalid args `labels` for command `set_tray_labels`: missing field `paused`',
    });
    assert.equal(trayRowId(await layout(), 'Réglages'), trayRowId(built, 'Réglages'), 'a refused call changes nothing');
  });

  test('set_paused "forever" shows the paused menu and the faded icon; null brings the menu back', async () => {
    assert.deepEqual(await invokeIn('core', 'set_paused', { until: 'forever' }), { ok: null });
    const expected = [
      ['En pause', false], '-',
      ['Fix grammar', false], ['Tone', false], '-', ['Translate', false, [['German', false]]], '-',
      ['Une heure', true], ['Reprendre', true], '-', ['Réglages', true], ['Quitter', true],
    ];
    await waitFor(async () => JSON.stringify(trayRows(await layout())) === JSON.stringify(expected), 5_000, 'the paused menu');
    assert.equal((await watcher.send('props')).IconName, pausedIconName);

    await evalIn('core', 'window.trayHeard.length = 0; return true');
    await watcher.send('click', trayRowId(await layout(), 'Reprendre'));
    await waitFor(async () => (await heard()).length === 1, 5_000, 'the pick');
    assert.deepEqual(await heard(), [{ item: 'resume' }]);

    assert.deepEqual(await invokeIn('core', 'set_paused', { until: null }), { ok: null });
    await waitFor(async () => (await watcher.send('props')).IconName === iconName, 5_000, 'the normal icon');
    assert.deepEqual(trayRows(await layout())[2], ['Fix grammar', true]);
  });

  test('while a Services call waits the icon carries no menu, and the middle click still brings the settings window forward', async () => {
    const settings = await xid('settings');
    await closeWindow(settings);
    await waitFor(async () => !(await isMapped(settings)), 5_000, 'the settings window hidden');
    assert.deepEqual(await invokeIn('core', 'services_ready'), { ok: null });
    await recordCoreEvents('serviceHeard', ['ortavo://service']);
    const call = callService('Fix', 'teh text');
    const request = await waitFor(
      () => evalIn('core', 'return window.serviceHeard.find((e) => e.event === "ortavo://service") ?? null'),
      10_000,
      'the request in the core page',
    );
    await waitFor(async () => trayRows(await layout()).length === 0, 5_000, 'no menu');
    assert.deepEqual(await watcher.send('secondary'), { ok: true });
    await waitFor(() => isMapped(settings), 5_000, 'the settings window');
    assert.deepEqual(await invokeIn('core', 'service_result', { id: request.payload.id, text: 'the text' }), { ok: true });
    assert.equal((await call).trim(), "('the text',)");
    await waitFor(async () => trayRows(await layout()).length > 0, 5_000, 'the menu back');
  });

  test('the middle click and "Settings" bring the settings window forward', async () => {
    const settings = await xid('settings');
    for (const open of [() => watcher.send('secondary'), async () => watcher.send('click', trayRowId(await layout(), 'Réglages'))]) {
      await closeWindow(settings);
      await waitFor(async () => !(await isMapped(settings)), 5_000, 'the settings window hidden');
      assert.deepEqual(await open(), { ok: true });
      await waitFor(() => isMapped(settings), 5_000, 'the settings window');
    }
  });

  test('"Quit" stores what the store still holds and exits 0', async () => {
    const value = `written ${Date.now()}`;
    const { IconThemePath: folder } = await watcher.send('props');
    const menu = await layout();
    await evalIn(
      'core',
      `const { rid } = await __ORTAVO__.invoke('shell|store.load', { path: 'local.json' });
       await __ORTAVO__.invoke('shell|store.set', { rid, key: 'trayTest', value: ${JSON.stringify(JSON.stringify(value))} });
       return true`,
    );
    await watcher.send('click', trayRowId(menu, 'Quitter'));
    assert.deepEqual(await exitWithin(app.proc, 10_000), { code: 0, signal: null });
    const file = join(storeFolder, 'local.json');
    assert.ok(existsSync(file));
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).trayTest, value);
    assert.ok(!existsSync(folder), 'the icon folder goes with the program');
  });
});

// Panel colours as GNOME's light and dark styles have them: ground, foreground.
const panels = { light: ['#f6f5f4', '#2e3436'], dark: ['#241f31', '#f6f5f4'] };
const trayShots = join(buildDir, 'screenshots/tray');
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

/**
 * Each colour of a PNG with its pixel count, placed against a panel: `t`, how
 * far it lies from the ground toward the foreground (0 ground, 1 foreground),
 * and `off`, how far it lies from that line (a colour of its own).
 */
async function tints(file, [ground, fore]) {
  const g = rgb(ground);
  const d = rgb(fore).map((v, i) => v - g[i]);
  const dd = d.reduce((s, v) => s + v * v, 0);
  const out = await tool('convert', [file, '-depth', '8', '-format', '%c', 'histogram:info:-']);
  return [...out.matchAll(/^\s*(\d+):\s*\(\s*([\d.]+),\s*([\d.]+),\s*([\d.]+)/gm)].map((m) => {
    const c = [m[2], m[3], m[4]].map(Number);
    const t = c.reduce((s, v, i) => s + (v - g[i]) * d[i], 0) / dd;
    return { count: Number(m[1]), t, off: Math.hypot(...c.map((v, i) => v - (g[i] + t * d[i]))) };
  });
}

describe('the tray icon on a light and a dark panel', () => {
  let panel;
  let app;
  let watcher;
  const themes = Object.keys(panels);

  /** A new panel in `theme`'s colours in place of the last one; an icon docked over XEmbed docks anew. */
  async function openPanel(theme) {
    await panel?.stop();
    panel = await startLineProbe(join(buildDir, 'tray_panel'));
    assert.deepEqual(await panel.send('colours', ...panels[theme]), { ok: true });
  }

  before(async () => {
    mkdirSync(trayShots, { recursive: true });
    await openPanel(themes[0]);
    app = await Ortavo.start();
  });

  after(async () => {
    await app?.stop();
    await watcher?.stop();
    await panel?.stop();
  });

  /**
   * Writes the panel to `name`-`theme`.png once the icon on it is drawn at
   * `strength` (1 the foreground itself, 90/255 faded); checks that the ground
   * stays the panel's and that every pixel is the ground, the foreground or a
   * blend of the two: one colour, the panel's, never a picture of its own.
   */
  async function shoot(name, theme, strength) {
    const { xid: window } = await panel.send('xid');
    const file = join(trayShots, `${name}-${theme}.png`);
    const colours = await waitFor(async () => {
      await tool('import', ['-window', String(window), file]);
      const found = await tints(file, panels[theme]);
      return Math.abs(Math.max(...found.map((c) => c.t)) - strength) < 0.06 ? found : null;
    }, 5_000, `the icon drawn at ${strength.toFixed(2)} of the ${theme} panel's foreground`);
    const ground = colours.reduce((a, b) => (b.count > a.count ? b : a));
    assert.ok(Math.abs(ground.t) < 0.02, `the ground stays the panel's: ${JSON.stringify(ground)}`);
    assert.deepEqual(colours.filter((c) => c.off > 12), [], "no colour but the panel's own");
    const inked = colours.filter((c) => c.t > strength / 2).reduce((s, c) => s + c.count, 0);
    assert.ok(inked >= 25, `the icon is drawn, not a dot: ${inked} pixels`);
  }

  const pause = async (until) => assert.deepEqual(await invokeIn('core', 'set_paused', { until }), { ok: null });

  test("docked over XEmbed, the icon draws itself in the panel's foreground, faded while paused", async () => {
    for (const theme of themes) {
      if (theme !== themes[0]) await openPanel(theme);
      await waitFor(async () => (await panel.send('docked')).icons > 0, 10_000, 'the icon docked');
      // GTK draws the icon in the tray's colours of the moment it draws it,
      // and only then: pausing and resuming draw it anew on this panel.
      await pause('forever');
      await shoot('xembed-paused', theme, 90 / 255);
      await pause(null);
      await shoot('xembed', theme, 1);
    }
  });

  test("as a StatusNotifier item, a GTK host finds the icon by name and draws it in the panel's foreground", async () => {
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    await watcher.send('item');
    for (const theme of themes) {
      await openPanel(theme);
      for (const [name, until, shot, strength] of [[iconName, null, 'sni', 1], [pausedIconName, 'forever', 'sni-paused', 90 / 255]]) {
        await pause(until);
        const props = await waitFor(async () => {
          const now = await watcher.send('props');
          return now.IconName === name ? now : null;
        }, 5_000, name);
        assert.deepEqual(await panel.send('item', props.IconName, props.IconThemePath), { symbolic: true });
        await shoot(shot, theme, strength);
      }
      assert.equal((await panel.send('docked')).icons, 0, 'with a StatusNotifier host the XEmbed icon stays away');
      await pause(null);
    }
  });
});

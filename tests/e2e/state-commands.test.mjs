// The state and application commands through the real bridge: the desktop
// configuration the core page pushes, the front and running applications,
// the install identifier and secure input, with mousepad on the desktop.
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  closeWindow,
  e2eProgram,
  invokeIn,
  launch,
  refusal,
  searchWindows,
  stopProcess,
  waitFor,
  repoRoot,
  windowInfo,
  xdotool,
  xid,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-state-'));
const mousepadApp = { bundleId: 'org.xfce.mousepad', name: 'Mousepad' };
const ownEntry = join(repoRoot, 'packaging', 'app.ortavo.Ortavo.desktop.in');
const v4Shaped = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const config = (excluded) => ({
  config: { floatingButton: false, buttonDelayMs: 0, doubleCopy: false, excluded },
});

describe('state and application commands', () => {
  let app;
  let mousepad;
  let windows;

  before(async () => {
    const files = ['one.txt', 'two.txt'].map((name) => join(scratch, name));
    for (const file of files) writeFileSync(file, 'some words\n');
    // The program sees its own desktop entry, as where its package is
    // installed, in front of any the machine has: its answers for its own
    // windows then do not depend on what this machine installed.
    const data = join(scratch, 'data');
    mkdirSync(join(data, 'applications'), { recursive: true });
    // GIO lists an entry only when its Exec names a program that is there.
    const entry = readFileSync(ownEntry, 'utf8').replace(/^Exec=.*$/m, `Exec=${e2eProgram}`);
    writeFileSync(join(data, 'applications', 'app.ortavo.Ortavo.desktop'), entry);
    const dataDirs = process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share';
    app = await Ortavo.start({ env: { XDG_DATA_DIRS: `${data}:${dataDirs}` } });
    mousepad = launch('mousepad', ['--opening-mode=window', ...files]);
    windows = await waitFor(
      async () => {
        if (!mousepad.alive()) throw new Error(`mousepad ended: ${mousepad.stderr()}`);
        const found = await searchWindows(['--all', '--onlyvisible', '--pid', String(mousepad.pid)]);
        return found.length === 2 ? found : null;
      },
      15_000,
      'two mousepad windows',
    );
  });

  after(async () => {
    if (mousepad) await stopProcess(mousepad);
    await app?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  const mousepadInFront = () => xdotool('windowactivate', '--sync', windows[0]);

  test('front_app_excluded follows the configuration the core page sets', async () => {
    await mousepadInFront();
    const cases = [
      // [excluded, answer with mousepad in front]
      [['org.xfce.*'], true],
      [[], false],
      [['org.xfce.mousepad'], true],
      [['org.xfce.mouse'], false],
    ];
    for (const [excluded, expected] of cases) {
      assert.deepEqual(await invokeIn('core', 'set_desktop_config', config(excluded)), { ok: null });
      assert.deepEqual(await invokeIn('core', 'front_app_excluded'), { ok: expected },
        JSON.stringify(excluded));
    }
  });

  test('set_desktop_config from settings is refused, unless its config is malformed', async () => {
    assert.deepEqual(await invokeIn('settings', 'set_desktop_config', config([])), { err: refusal });
    const malformed = await invokeIn('settings', 'set_desktop_config', { config: { excluded: 1 } });
    assert.notEqual(malformed.err, refusal);
    assert.match(malformed.err ?? '', /set_desktop_config/);
  });

  test('running_apps lists mousepad once though it has two windows', async () => {
    const answer = await invokeIn('settings', 'running_apps');
    assert.ok(Array.isArray(answer.ok), JSON.stringify(answer));
    const found = answer.ok.filter((a) => a.bundleId === mousepadApp.bundleId);
    assert.deepEqual(found, [mousepadApp]);
  });

  test('app_names names installed apps from their desktop files, null for the rest, settings only', async () => {
    const ids = ['org.xfce.mousepad', 'debian-xterm', 'org.example.missing', 'org.xfce.*', '', 'debian-xterm'];
    assert.deepEqual(await invokeIn('settings', 'app_names', { bundleIds: ids }), {
      ok: {
        'org.xfce.mousepad': { name: 'Mousepad' },
        'debian-xterm': { name: 'XTerm' },
        'org.example.missing': null,
      },
    });
    assert.deepEqual(await invokeIn('core', 'app_names', { bundleIds: ids }), {
      err: 'that command is not available from this window',
    });
  });

  test('frontmost_app names mousepad while it is active', async () => {
    await mousepadInFront();
    for (const page of ['core', 'settings', 'toast'])
      assert.deepEqual(await invokeIn(page, 'frontmost_app'), { ok: mousepadApp }, page);
  });

  test('device_install_id answers one v4-shaped id to core and settings, nonce or not', async () => {
    const first = await invokeIn('core', 'device_install_id');
    assert.match(first.ok ?? '', v4Shaped, JSON.stringify(first));
    for (const [page, args] of [
      ['core', { nonce: 'n1' }],
      ['settings', {}],
      ['settings', { nonce: 'another' }],
    ])
      assert.deepEqual(await invokeIn(page, 'device_install_id', args), first, page);
    assert.deepEqual(await invokeIn('toast', 'device_install_id'), { err: refusal });
  });

  test('secure_input_enabled answers settings only: false with a plain text field focused', async () => {
    await mousepadInFront();
    assert.deepEqual(await invokeIn('core', 'secure_input_enabled'), { err: refusal });
    assert.deepEqual(await invokeIn('settings', 'secure_input_enabled'), { ok: false });
  });

  test('with its own settings window in front, frontmost_app answers the program itself and front_app_excluded false', async () => {
    const settings = await xid('settings');
    assert.deepEqual(await invokeIn('core', 'set_desktop_config', config(['*'])), { ok: null });
    assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
    await waitFor(
      async () => Number((await xdotool('getactivewindow', 'getwindowpid')).trim()) === app.pid,
      10_000,
      'the settings window active',
    );
    const wmClass = readFileSync(ownEntry, 'utf8').match(/^StartupWMClass=(.*)$/m)[1];
    assert.equal((await windowInfo(settings)).wmClass[1], wmClass);
    assert.deepEqual(await invokeIn('core', 'frontmost_app'), { ok: { bundleId: 'app.ortavo.Ortavo', name: 'Ortavo' } });
    assert.deepEqual(await invokeIn('core', 'front_app_excluded'), { ok: false });
    await closeWindow(settings);
    await mousepadInFront();
    assert.deepEqual(await invokeIn('core', 'front_app_excluded'), { ok: true });
  });
});

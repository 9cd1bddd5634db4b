// The single-instance guard without a session bus: GApplication then lets
// every launch be first, so the program falls back to a socket in the user's
// runtime folder. The test hook needs the bus, so this file reads X and the
// log directly.

import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  closeWindow,
  e2eProgram,
  exitWithin,
  launch,
  logPath,
  readLogLines,
  searchWindows,
  stopProcess,
  waitFor,
  windowInfo,
} from './lib.mjs';

describe('the single-instance guard without a session bus', () => {
  const runtimeDir = mkdtempSync(join(tmpdir(), 'ortavo-runtime-'));
  const socketDir = join(runtimeDir, 'app.ortavo.Ortavo');
  const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', XDG_RUNTIME_DIR: runtimeDir };
  let first;
  let logFrom;

  // xdotool ORs its conditions unless told --all. The toast's window has the
  // same name, and is drawn once off screen after the start as a window no
  // window manager manages: the settings window is the managed one.
  const visibleSettings = async () => {
    const named = await searchWindows(['--all', '--onlyvisible', '--pid', String(first.pid), '--name', '^Ortavo$']);
    const managed = [];
    for (const id of named) {
      const info = await windowInfo(id).catch(() => null);
      if (info && !info.overrideRedirect) managed.push(id);
    }
    return managed;
  };

  before(async () => {
    chmodSync(runtimeDir, 0o700);
    logFrom = statSync(logPath(), { throwIfNoEntry: false })?.size ?? 0;
    first = launch(e2eProgram, [], { env });
    await waitFor(
      () => {
        if (!first.alive()) throw new Error(`the first launch ended: ${first.stderr()}`);
        // The settings page waits for its window's first show.
        return ['core', 'toast'].every((l) =>
          readLogLines(logFrom).includes(`${l} page started`),
        );
      },
      30_000,
      'the first launch to start its pages',
    );
    // Without a session bus there is no accessibility either, so the first run
    // opens the settings window for it: closed, it is the second launch's to show.
    await waitFor(async () => (await visibleSettings()).length > 0, 30_000, 'the first-run settings window');
    for (const id of await visibleSettings()) await closeWindow(id);
    await waitFor(async () => (await visibleSettings()).length === 0, 10_000, 'the settings window to hide');
  });

  after(async () => {
    if (first) await stopProcess(first);
    rmSync(runtimeDir, { recursive: true, force: true });
  });

  test('the socket lives in a folder that only this user may enter', () => {
    const dir = statSync(socketDir);
    assert.ok(dir.isDirectory());
    assert.equal(dir.mode & 0o777, 0o700);
    assert.equal(dir.uid, process.getuid());
    const socket = statSync(join(socketDir, 'instance'));
    assert.ok(socket.isSocket());
    assert.equal(socket.mode & 0o077, 0, 'others may reach the socket');
  });

  test('a second launch exits at once and the first one shows its settings window', async () => {
    assert.deepEqual(await visibleSettings(), [], 'settings is shown before the second launch');
    const second = launch(e2eProgram, ['--some-arg'], { env });
    try {
      const ended = await exitWithin(second, 10_000);
      assert.deepEqual(ended, { code: 0, signal: null }, `second launch: ${second.stderr()}`);
    } finally {
      await stopProcess(second);
    }

    const [settings] = await waitFor(
      async () => {
        const found = await visibleSettings();
        return found.length > 0 && found;
      },
      10_000,
      'the settings window of the first launch',
    );
    assert.equal((await windowInfo(settings)).width, 760);
    assert.ok(first.alive(), `the first launch ended: ${first.stderr()}`);
    const started = readLogLines(logFrom).filter((l) => l === 'core page started');
    assert.equal(started.length, 1, 'the second launch started a page');
  });
});

// A Services call while the program is not running: the session bus starts it
// from a service file, and the call that started it gets the new text.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startProviderStub, chatAnswer } from '../stub/provider-stub.mjs';
import { Ortavo, busName, callService, e2eProgram, forgetApiKeys, tool, useProviderStub, waitFor } from './lib.mjs';

const onBus = async (method, ...args) =>
  tool('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', `org.freedesktop.DBus.${method}`, ...args]);

test('a call to the bus name starts the program, which answers it once its core page listens', async () => {
  const stub = await startProviderStub();
  // The settings a user left behind: every rewrite goes to the stub.
  const setup = await Ortavo.start({ coreStart: true });
  await useProviderStub(stub);
  await setup.stop();

  // The session bus reads the service files of the user's data folder.
  const services = join(process.env.XDG_DATA_HOME, 'dbus-1/services');
  const file = join(services, `${busName}.service`);
  mkdirSync(services, { recursive: true });
  writeFileSync(file, `[D-BUS Service]\nName=${busName}\nExec=${e2eProgram}\n`);
  let pid;
  try {
    await onBus('ReloadConfig');
    assert.match(await onBus('NameHasOwner', busName), /false/);
    stub.reset();
    stub.reply(chatAnswer({ text: 'They are going.', language: 'en' }));
    const answer = await callService('Fix', 'their going', 40);
    assert.equal(answer.trim(), "('They are going.',)");
    pid = Number((await onBus('GetConnectionUnixProcessID', busName)).match(/uint32 (\d+)/)[1]);
  } finally {
    rmSync(file, { force: true });
    await onBus('ReloadConfig').catch(() => {});
    if (!pid) pid = Number((await onBus('GetConnectionUnixProcessID', busName).catch(() => '')).match(/uint32 (\d+)/)?.[1]);
    if (pid) {
      await forgetApiKeys();
      process.kill(pid, 'SIGTERM');
      await waitFor(async () => /false/.test(await onBus('NameHasOwner', busName)), 10_000, 'the program to end');
    }
    await stub.close();
  }
});

// The login item follows the program: a start from another folder mends an
// entry that names the old one, and an entry written after the running binary
// was replaced or removed names the program's file, not the deleted one.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { Ortavo, busName, e2eProgram, evalIn } from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-login-item-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
const configHome = process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config');
const autostartFile = join(configHome, 'autostart', `${busName}.desktop`);

/** The keys of the entry's main group. */
const entry = () =>
  Object.fromEntries(
    readFileSync(autostartFile, 'utf8')
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );

const toggle = () =>
  evalIn('settings', `await __ORTAVO__.invoke('shell|autostart.disable', {});
                      await __ORTAVO__.invoke('shell|autostart.enable', {});
                      return true`);

test('the login item is mended after a start from another folder and names no deleted binary', async () => {
  const folder = join(scratch, 'My Apps');
  mkdirSync(folder);
  const copy = join(folder, 'ortavo-e2e');
  copyFileSync(e2eProgram, copy);
  // An entry left by a start from the build folder.
  mkdirSync(join(configHome, 'autostart'), { recursive: true });
  writeFileSync(autostartFile, `[Desktop Entry]\nType=Application\nName=Ortavo\nExec="${e2eProgram}"\n`);
  const app = await Ortavo.start({ program: copy, env: { PATH: `${folder}:${process.env.PATH}` } });
  try {
    await app.waitForLog(/^native login item: the entry started /);
    await app.loadSettingsPage();
    assert.equal(entry().Exec, '"ortavo-e2e"');
    assert.equal(entry().TryExec, 'ortavo-e2e');
    assert.equal(entry().Icon, busName);

    // A package upgrade: a new file under the same name while the old one runs.
    rmSync(copy);
    copyFileSync(e2eProgram, copy);
    assert.equal(await toggle(), true);
    assert.equal(entry().Exec, '"ortavo-e2e"');

    // Removed while it runs: PATH finds nothing, the entry names the file without the mark.
    rmSync(copy);
    assert.equal(await toggle(), true);
    assert.equal(entry().Exec, `"${copy}"`);
    assert.equal(entry().TryExec, copy);
  } finally {
    await app.stop();
    rmSync(autostartFile, { force: true });
  }
});

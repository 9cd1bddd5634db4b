// What a user installs: `cmake --install` puts the program, its desktop file,
// its icons in the hicolor theme and its metainfo where the desktop looks for
// them, each valid for the desktop's own checkers, and a session-bus service
// file that starts it; `cpack -G DEB` makes a
// Debian package of exactly those files that asks only for runtime libraries.

import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { buildDir, tool } from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-install-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const id = 'app.ortavo.Ortavo';
const icons = [
  ['32x32', 32],
  ['128x128', 128],
  ['256x256', 256],
];

/** The keys of a desktop file's main group. */
function desktopEntry(text) {
  const group = text.split(/^\[/m).find((g) => g.startsWith('Desktop Entry]')) ?? '';
  return Object.fromEntries(
    group
      .split('\n')
      .slice(1)
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

describe('installing the program', () => {
  test('cmake --install puts the program, its desktop file, icons and metainfo where the desktop looks', async () => {
    const prefix = join(scratch, 'prefix');
    await tool('cmake', ['--install', buildDir, '--prefix', prefix], { timeoutMs: 60_000 });
    const program = join(prefix, 'bin/ortavo');
    assert.ok(statSync(program).mode & 0o111, 'the program is executable');

    const desktopFile = join(prefix, `share/applications/${id}.desktop`);
    await tool('desktop-file-validate', [desktopFile]);
    const entry = desktopEntry(readFileSync(desktopFile, 'utf8'));
    assert.equal(entry.Exec, 'ortavo');
    assert.equal(entry.NoDisplay, 'false');
    assert.deepEqual(entry.Categories.split(';').filter(Boolean), ['Utility', 'TextTools']);
    assert.equal(entry.Icon, id);
    // The desktop names the program's windows by this class, and so by its id.
    assert.equal(entry.StartupWMClass, 'Ortavo');

    for (const [folder, size] of icons) {
      const file = join(prefix, `share/icons/hicolor/${folder}/apps/${id}.png`);
      const out = await tool('identify', ['-format', '%w %h', file]);
      assert.equal(out.trim(), `${size} ${size}`, folder);
    }

    // The session bus starts the installed program for a call to its name.
    const service = readFileSync(join(prefix, `share/dbus-1/services/${id}.service`), 'utf8');
    assert.match(service, /^\[D-BUS Service\]$/m);
    assert.match(service, new RegExp(`^Name=${id.replaceAll('.', '\\.')}$`, 'm'));
    assert.ok(service.includes(`\nExec=${program}\n`), service);

    const metainfo = join(prefix, `share/metainfo/${id}.metainfo.xml`);
    await tool('appstreamcli', ['validate', '--no-net', metainfo]);
    assert.match(readFileSync(metainfo, 'utf8'), new RegExp(`<launchable type="desktop-id">${id}\\.desktop</launchable>`));
  });

  test('cpack -G DEB makes a package of those files that depends on runtime libraries only', async () => {
    const out = join(scratch, 'deb');
    await tool('cpack', ['--config', join(buildDir, 'CPackConfig.cmake'), '-G', 'DEB', '-B', out], { timeoutMs: 120_000 });
    const [deb] = readdirSync(out).filter((f) => f.endsWith('.deb'));
    assert.ok(deb, `no package in ${readdirSync(out)}`);
    const file = join(out, deb);
    const field = async (name) => (await tool('dpkg-deb', ['-f', file, name])).trim();
    assert.equal(await field('Package'), 'ortavo');
    const depends = (await field('Depends')).split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const needed of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsecret-1-0', 'libsoup-3.0-0', 'libayatana-appindicator3-1', 'libxtst6', 'libxi6'])
      assert.ok(depends.includes(needed), `${needed} in ${depends}`);
    for (const dep of depends) assert.doesNotMatch(dep, /-dev$|^(gcc|g\+\+|cmake|ninja-build|nodejs|npm|clang.*)$/, dep);
    const contents = (await tool('dpkg-deb', ['-c', file])).split('\n').filter((l) => l && !l.endsWith('/'));
    const paths = contents.map((l) => l.split(/\s+/).pop()).sort();
    const unpacked = join(scratch, 'unpacked');
    await tool('dpkg-deb', ['-x', file, unpacked]);
    assert.match(readFileSync(join(unpacked, `usr/share/dbus-1/services/${id}.service`), 'utf8'), /^Exec=\/usr\/bin\/ortavo$/m);
    assert.deepEqual(paths, [
      './usr/bin/ortavo',
      `./usr/share/applications/${id}.desktop`,
      `./usr/share/dbus-1/services/${id}.service`,
      `./usr/share/icons/hicolor/128x128/apps/${id}.png`,
      `./usr/share/icons/hicolor/256x256/apps/${id}.png`,
      `./usr/share/icons/hicolor/32x32/apps/${id}.png`,
      `./usr/share/metainfo/${id}.metainfo.xml`,
    ]);
  });
});

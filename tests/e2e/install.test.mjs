// What a user installs: `cmake --install` puts the program, its desktop file,
// its icons in the hicolor theme, its metainfo and its manual page where the
// desktop looks for them, each valid for the desktop's own checkers, and a
// session-bus service file that starts it; `dpkg-buildpackage` makes a
// hardened Debian package of exactly those files that lintian passes and that
// asks only for runtime libraries.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { buildDir, repoRoot, tool, waitFor } from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-install-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const id = 'app.ortavo.Ortavo';
const icons = [
  ['32x32', 32],
  ['128x128', 128],
  ['256x256', 256],
];
// The sizes a panel, a menu and a software centre ask the theme for.
const packageIconSizes = ['16x16', '22x22', '24x24', '32x32', '48x48', '128x128', '256x256', 'scalable'];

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
  test('cmake --install puts the program, its desktop file, icons, metainfo and manual page where the desktop looks', async () => {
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

    assert.ok(statSync(join(prefix, 'share/man/man1/ortavo.1')).isFile(), 'the manual page');
  });
});

/** A tool's stdout, stderr and exit status, whatever the status. */
async function outputs(file, args, { timeoutMs = 60_000, cwd, env } = {}) {
  try {
    const { stdout, stderr } = await promisify(execFile)(file, args, { timeout: timeoutMs, cwd, env, maxBuffer: 64 << 20 });
    return { stdout, stderr, status: 0 };
  } catch (e) {
    if (typeof e.code !== 'number') throw e;
    return { stdout: e.stdout, stderr: e.stderr, status: e.code };
  }
}

describe('the Debian package', () => {
  // The test command builds the package ahead, beside the other tests, and
  // names its folder; run alone, the suite builds it here.
  const ahead = process.env.ORTAVO_PACKAGE_DIR;
  const out = ahead ?? join(scratch, 'package');
  let deb;
  let changes;
  let unpacked;
  let paths;

  before(async () => {
    const started = Date.now();
    if (!ahead) await outputs(join(repoRoot, 'tests/e2e/build-package'), [out], { timeoutMs: 30 * 60_000 });
    const status = join(out, 'status');
    const log = () => (existsSync(join(out, 'build.log')) ? readFileSync(join(out, 'build.log'), 'utf8') : '(no log)');
    await waitFor(() => existsSync(status), 30 * 60_000, 'the package build');
    assert.equal(readFileSync(status, 'utf8').trim(), '0', `dpkg-buildpackage failed:\n${log().slice(-4000)}`);
    console.log(`the package was there ${Math.round((Date.now() - started) / 1000)} s after the suite asked`);

    const built = readdirSync(out);
    deb = join(out, built.find((f) => /^ortavo_.*\.deb$/.test(f)) ?? assert.fail(`no package in ${built}`));
    changes = join(out, built.find((f) => f.endsWith('.changes')) ?? assert.fail(`no .changes in ${built}`));
    unpacked = join(out, 'unpacked');
    await tool('dpkg-deb', ['-x', deb, unpacked]);
    paths = (await tool('dpkg-deb', ['-c', deb]))
      .split('\n')
      .filter((l) => l && !l.endsWith('/'))
      .map((l) => l.split(/\s+/).pop().replace(/^\.\//, ''))
      .sort();
  });

  test('lintian passes it with no error or warning, and the program is built hardened', async () => {
    const { stdout } = await outputs('lintian', ['--display-info', '--pedantic', changes], { timeoutMs: 5 * 60_000 });
    const tags = stdout.split('\n').filter(Boolean);
    assert.deepEqual(tags.filter((l) => /^[EW]: /.test(l)), [], stdout);
    assert.deepEqual(tags.filter((l) => /hardening-|binary-has-unneeded-section/.test(l)), [], stdout);
    // Stack protector, fortified functions, RELRO, BIND_NOW and PIE: what
    // Debian's build flags give. Control-flow protection is not among them.
    await tool('hardening-check', ['--nocfprotection', join(unpacked, 'usr/bin/ortavo')]);
  });

  test('it holds the program, its desktop file, metainfo, manual page, service file and icons at every size', async () => {
    assert.deepEqual(
      paths.filter((p) => !p.startsWith('usr/share/icons/')),
      [
        'usr/bin/ortavo',
        `usr/share/applications/${id}.desktop`,
        `usr/share/dbus-1/services/${id}.service`,
        'usr/share/doc/ortavo/changelog.gz',
        'usr/share/doc/ortavo/copyright',
        'usr/share/man/man1/ortavo.1.gz',
        `usr/share/metainfo/${id}.metainfo.xml`,
      ],
    );
    assert.match(readFileSync(join(unpacked, `usr/share/dbus-1/services/${id}.service`), 'utf8'), /^Exec=\/usr\/bin\/ortavo$/m);

    const man = await outputs('man', ['--warnings', '-E', 'UTF-8', '-l', '-Tutf8', '-Z', join(unpacked, 'usr/share/man/man1/ortavo.1.gz')]);
    assert.equal(man.stderr, '', 'the manual page renders without a warning');
    assert.equal(man.status, 0);

    // Every icon in the theme, at the size its folder names.
    const sizes = new Set();
    for (const path of paths.filter((p) => p.startsWith('usr/share/icons/'))) {
      const [, size, name] = path.match(/^usr\/share\/icons\/hicolor\/([^/]+)\/apps\/([^/]+)$/) ?? assert.fail(path);
      assert.ok(name.startsWith(id), path);
      if (name === `${id}.png` || name === `${id}.svg`) sizes.add(size);
      if (name.endsWith('.png')) {
        // "NxN", or "NxN@S" for a screen scaled S times.
        const [, n, scale = '1'] = size.match(/^(\d+)x\1(?:@(\d+))?$/) ?? assert.fail(path);
        const side = Number(n) * Number(scale);
        assert.equal((await tool('identify', ['-format', '%w %h', join(unpacked, path)])).trim(), `${side} ${side}`, path);
      } else {
        assert.ok(name.endsWith('.svg') && (size === 'scalable' || size === 'symbolic'), path);
      }
    }
    for (const size of packageIconSizes) assert.ok(sizes.has(size), `the icon at ${size} in ${[...sizes]}`);
  });

  test('it depends on runtime libraries only, and on the SVG loader that draws the tray icon, and recommends the accessibility bus and a keyring', async () => {
    const field = async (name) => (await tool('dpkg-deb', ['-f', deb, name])).trim();
    assert.equal(await field('Package'), 'ortavo');
    const names = (list) => list.split(/,\s*/).map((alternatives) => alternatives.split(/\s*\|\s*/).map((d) => d.split(' ')[0]));
    const depends = names(await field('Depends')).flat();
    for (const needed of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsecret-1-0', 'libsoup-3.0-0', 'libayatana-appindicator3-1', 'libxtst6', 'libxi6', 'librsvg2-common'])
      assert.ok(depends.includes(needed), `${needed} in ${depends}`);
    for (const dep of depends) assert.doesNotMatch(dep, /-dev$|^(gcc|g\+\+|cmake|ninja-build|nodejs|npm|clang.*)$/, dep);
    const recommends = names(await field('Recommends'));
    assert.ok(recommends.some((group) => group.includes('at-spi2-core')), `${recommends}`);
    assert.ok(recommends.some((group) => group.includes('gnome-keyring') && group.length > 1), `${recommends}`);
    assert.deepEqual(names(await field('Suggests')), [['gnome-shell-extension-appindicator']]);
  });
});

// The shell services through the real program, called from the
// pages through the page-side wrapper: global shortcuts grabbed on the root
// window and pressed with xdotool, a shortcut another client holds, the
// clipboard read back with xclip, the URL opener launching a recording
// stand-in browser, and launch at login as the autostart file.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build } from 'esbuild';

import { Ortavo, buildDir, busName, e2eProgram, evalIn, repoRoot, sleep, startLineProbe, tool, waitFor } from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-shell-services-'));
const opened = join(scratch, 'opened.txt');
const browserEnvironment = join(scratch, 'browser-environment.txt');
// Set as the user's own before the start: it reaches the browser as the user set it.
const usersEngineSetting = { JSC_numberOfGCMarkers: '2' };
const dataHome = process.env.XDG_DATA_HOME ?? join(process.env.HOME, '.local/share');
const applications = join(dataHome, 'applications');
const configHome = process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config');
const autostartFile = join(configHome, 'autostart', `${busName}.desktop`);

const bundle = (
  await build({
    entryPoints: [join(repoRoot, 'pages/assets/lib/shell_services.js')],
    bundle: true,
    format: 'iife',
    globalName: 'ortavoShell',
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  })
).outputFiles[0].text;

/** Runs `body` in a page with `shell` bound to that page's wrapper; a rejection answers { err }. */
const inPage = (label, body) =>
  evalIn(
    label,
    `const shell = globalThis.e2eShell;
     try { return { ok: await (async () => { ${body} })() ?? null }; }
     catch (e) { return { err: typeof e === 'string' ? e : 'not a string: ' + String(e) }; }`,
  );

/** Puts a wrapper instance into a page, with an empty record of shortcut events. */
const installWrapper = (label) =>
  evalIn(
    label,
    `${bundle}
     globalThis.e2eShell = ortavoShell.createShellServices(__ORTAVO__);
     globalThis.e2eHeard = [];
     return true;`,
  );

const heard = () => evalIn('core', 'return globalThis.e2eHeard');
const refusedFrom = (op) => ({ err: `${op} is not allowed from this window` });

describe('shell services through the real program', () => {
  let app;

  before(async () => {
    // A stand-in browser, the desktop's default for https, that notes what it was given.
    const recorder = join(scratch, 'browser.sh');
    writeFileSync(recorder, `#!/bin/sh\nenv > '${browserEnvironment}'\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(recorder, 0o755);
    mkdirSync(applications, { recursive: true });
    writeFileSync(
      join(applications, 'ortavo-test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test Browser\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    writeFileSync(
      join(applications, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/https=ortavo-test-browser.desktop\n',
    );
    rmSync(autostartFile, { force: true });
    app = await Ortavo.start({ env: usersEngineSetting });
    for (const label of ['core', 'settings', 'toast']) await installWrapper(label);
    // Whatever the core page registered itself goes, so the tests own the keys.
    assert.deepEqual(await inPage('core', 'await shell.unregisterAllShortcuts()'), { ok: null });
  });

  after(async () => {
    await app?.stop();
    rmSync(join(applications, 'ortavo-test-browser.desktop'), { force: true });
    rmSync(join(applications, 'mimeapps.list'), { force: true });
    rmSync(autostartFile, { force: true });
    rmSync(scratch, { recursive: true, force: true });
  });

  test('a shortcut from the core page fires on each press and release, NumLock on or off', async () => {
    assert.deepEqual(
      await inPage('core', `await shell.registerShortcut('CommandOrControl+Shift+G', (e) => e2eHeard.push(e.shortcut + ' ' + e.state))`),
      { ok: null },
    );
    await tool('xdotool', ['key', 'ctrl+shift+g']);
    const once = ['CommandOrControl+Shift+G Pressed', 'CommandOrControl+Shift+G Released'];
    await waitFor(async () => (await heard()).length >= 2, 5_000, 'the first press and release');
    assert.deepEqual(await heard(), once);
    await tool('xdotool', ['key', 'Num_Lock']);
    try {
      await tool('xdotool', ['key', 'ctrl+shift+g']);
      await waitFor(async () => (await heard()).length >= 4, 5_000, 'the press with NumLock on');
    } finally {
      await tool('xdotool', ['key', 'Num_Lock']);
    }
    assert.deepEqual(await heard(), [...once, ...once]);

    assert.deepEqual(await inPage('core', `await shell.unregisterShortcut('Control+Shift+G')`), { ok: null });
    await tool('xdotool', ['key', 'ctrl+shift+g']);
    // A press still heard would have reached the page by now.
    await sleep(300);
    assert.equal((await heard()).length, 4, 'nothing after unregistering');
  });

  test('a shortcut another program holds is refused, and one we let go another program can take', async () => {
    const grabber = await startLineProbe(join(buildDir, 'grab_probe'));
    try {
      // Control and Shift are the X modifier bits 4 and 1.
      assert.deepEqual(await grabber.send('grab', 'k', 5), { grabbed: true });
      assert.deepEqual(await inPage('core', `await shell.registerShortcut('Control+Shift+K', () => {})`), {
        err: 'the shortcut Control+Shift+K is taken by another program',
      });
      // A page that reloads lets its shortcuts go.
      assert.deepEqual(await inPage('core', `await shell.registerShortcut('Control+Alt+J', () => {})`), { ok: null });
      assert.deepEqual(await grabber.send('grab', 'j', 12), { grabbed: false });
      await evalIn('core', 'setTimeout(() => location.reload(), 50); return true');
      await waitFor(
        async () => (await evalIn('core', 'return document.readyState + !!globalThis.e2eShell').catch(() => '')) === 'completefalse',
        15_000,
        'the reloaded core page',
      );
      await installWrapper('core');
      assert.deepEqual(await grabber.send('grab', 'j', 12), { grabbed: true });
    } finally {
      await grabber.stop();
    }
  });

  test('only the core page may register shortcuts', async () => {
    for (const label of ['settings', 'toast'])
      assert.deepEqual(
        await inPage(label, `await shell.registerShortcut('Control+Shift+Y', () => {})`),
        refusedFrom('shortcuts.register'),
        label,
      );
  });

  test('the clipboard write is served after the call returned', async () => {
    const text = 'grüße from the toast\nline two';
    assert.deepEqual(await inPage('core', `await shell.writeClipboardText(${JSON.stringify(text)})`), { ok: null });
    await waitFor(async () => (await tool('xclip', ['-o', '-selection', 'clipboard'])) === text, 5_000, 'the text served');
    for (const label of ['settings', 'toast'])
      assert.deepEqual(await inPage(label, `await shell.writeClipboardText('x')`), refusedFrom('clipboard.write_text'));
    assert.equal(await tool('xclip', ['-o', '-selection', 'clipboard']), text);
  });

  test('the opener launches the default browser only for URLs in the window scope', async () => {
    const url = 'https://github.com/ortavo/ortavo';
    assert.deepEqual(await inPage('settings', `await shell.openUrl(${JSON.stringify(url)})`), { ok: null });
    await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').includes(url), 10_000, 'the browser');
    // Our own tuning of the web engine stays ours; what the user set before the start goes along.
    const environment = readFileSync(browserEnvironment, 'utf8').split('\n');
    assert.deepEqual(
      environment.filter((l) => /^(JSC_|WEBKIT_DISABLE_DMABUF_RENDERER=)/.test(l)),
      ['JSC_numberOfGCMarkers=2'],
    );
    assert.ok(environment.includes(`DISPLAY=${process.env.DISPLAY}`), 'the rest of the environment goes along');
    const refused = [
      ['settings', 'https://example.com/'],
      ['settings', 'http://github.com/'],
      ['settings', 'https://evil.com\\@github.com/'],
      ['settings', 'https://github.com@evil.com/'],
      ['core', url],
    ];
    for (const [label, bad] of refused)
      assert.deepEqual(
        await inPage(label, `await shell.openUrl(${JSON.stringify(bad)})`),
        { err: `the URL ${bad} may not be opened from this window` },
        `${label} ${bad}`,
      );
    assert.deepEqual(await inPage('toast', `await shell.openUrl(${JSON.stringify(url)})`), refusedFrom('opener.open_url'));
    // A refused URL that was opened after all would be in the file by now.
    await sleep(500);
    assert.deepEqual(readFileSync(opened, 'utf8').split('\n').filter(Boolean), [url]);
  });

  test('launch at login is enabled, read back and disabled from settings as the autostart file', async () => {
    assert.deepEqual(await inPage('settings', 'return await shell.autostartIsEnabled()'), { ok: false });
    assert.deepEqual(await inPage('settings', 'await shell.autostartEnable()'), { ok: null });
    const entry = readFileSync(autostartFile, 'utf8');
    assert.match(entry, /^\[Desktop Entry\]$/m);
    assert.match(entry, /^Type=Application$/m);
    assert.ok(entry.includes(`\nExec="${e2eProgram}"\n`), entry);
    assert.deepEqual(await inPage('settings', 'return await shell.autostartIsEnabled()'), { ok: true });
    // The user's own "hidden" switch reads as off.
    writeFileSync(autostartFile, `${entry}Hidden=true\n`);
    assert.deepEqual(await inPage('settings', 'return await shell.autostartIsEnabled()'), { ok: false });
    assert.deepEqual(await inPage('settings', 'await shell.autostartDisable()'), { ok: null });
    assert.equal(existsSync(autostartFile), false);
    assert.deepEqual(await inPage('settings', 'return await shell.autostartIsEnabled()'), { ok: false });

    // Calls sent together, as a quick toggle sends them, land in their order.
    const together = (first, second) =>
      inPage('settings', `await Promise.all([shell.autostart${first}(), shell.autostart${second}()]);
                          return await shell.autostartIsEnabled()`);
    for (let round = 0; round < 5; round++) {
      assert.deepEqual(await together('Enable', 'Disable'), { ok: false });
      assert.deepEqual(await together('Disable', 'Enable'), { ok: true });
    }
    assert.deepEqual(await inPage('settings', 'await shell.autostartDisable()'), { ok: null });

    // The core page may only turn it on; the toast may do nothing.
    assert.deepEqual(await inPage('core', 'await shell.autostartEnable()'), { ok: null });
    assert.equal(existsSync(autostartFile), true);
    assert.deepEqual(await inPage('core', 'await shell.autostartDisable()'), refusedFrom('autostart.disable'));
    assert.deepEqual(await inPage('core', 'return await shell.autostartIsEnabled()'), refusedFrom('autostart.is_enabled'));
    for (const op of ['Enable', 'Disable', 'IsEnabled'])
      assert.deepEqual(
        await inPage('toast', `return await shell.autostart${op}()`),
        refusedFrom(`autostart.${op === 'IsEnabled' ? 'is_enabled' : op.toLowerCase()}`),
      );
    assert.equal(existsSync(autostartFile), true);
  });
});

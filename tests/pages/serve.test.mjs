// The development server gives a development build the same pages the build
// embeds, each page's script bundled from the sources as they are now, and
// nothing outside pages/; only this computer can reach it.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

const root = new URL('../../', import.meta.url).pathname;

describe('node pages/serve.mjs', () => {
  let server;
  let base;
  const built = mkdtempSync(join(tmpdir(), 'ortavo-pages-'));

  before(async () => {
    server = spawn(process.execPath, [join(root, 'pages/serve.mjs'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = await once(server.stdout, 'data');
    base = String(line).match(/http:\/\/localhost:\d+\//)?.[0];
    assert.ok(base, String(line));
    await promisify(execFile)(process.execPath, [join(root, 'pages/build.mjs'), built]);
  });
  after(() => {
    server?.kill();
    rmSync(built, { recursive: true, force: true });
  });

  test('serves each page, its bundled script, its styles and the catalogues as the build embeds them', async () => {
    for (const file of ['core.html', 'settings.html', 'toast.html', 'assets/core.js', 'assets/settings.js', 'assets/toast.js',
      'assets/settings.css', 'assets/_locales/ja/messages.json', 'assets/_locales/ar/desktop.json']) {
      const response = await fetch(new URL(file, base));
      assert.equal(response.status, 200, file);
      assert.equal(response.headers.get('cache-control'), 'no-store', file);
      assert.ok(Buffer.from(await response.arrayBuffer()).equals(readFileSync(join(built, file))), `${file} as the build has it`);
    }
  });

  test('answers nothing outside pages/, nothing it has no type for, and only GET', async () => {
    for (const path of ['/assets/..%2f..%2fpackage.json', '/..%2fCMakeLists.txt', '/bundle.mjs', '/assets/nope.js'])
      assert.equal((await fetch(new URL(path, base))).status, 404, path);
    assert.equal((await fetch(new URL('core.html', base), { method: 'POST' })).status, 404);
  });

  test('listens on the loopback address only', async () => {
    const port = new URL(base).port;
    assert.equal((await fetch(`http://127.0.0.1:${port}/core.html`)).status, 200);
    await assert.rejects(fetch(`http://[::1]:${port}/core.html`));
  });
});

// Native HTTP through the real program: the core page's fetch goes through the
// http_request command to a server on 127.0.0.1 that this test runs.

import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Ortavo, closeWindow, evalIn, invokeIn, isMapped, logPath, refusal, waitFor, xid } from './lib.mjs';

// Longer than WebKit keeps an idle message context (about 10 s): a reply made
// in that context after this long crashed the program.
const HOLD_MS = 11_500;

describe('native HTTP for the pages', () => {
  let app;
  let server;
  let base;
  const received = [];
  /** Answers held until a test lets them go. */
  const hung = [];

  before(async () => {
    server = createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        received.push({ method: req.method, url: req.url, headers: req.headers, body });
        if (req.url === '/missing') {
          res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"no such model"}');
        } else if (req.url === '/hang') {
          hung.push(res);
        } else if (req.url === '/hold') {
          setTimeout(() => res.writeHead(200).end('held back'), HOLD_MS);
        } else if (req.url === '/late') {
          setTimeout(() => res.writeHead(200).end('late'), 600);
        } else {
          res.writeHead(200, { 'content-type': 'application/json', 'x-answer': 'yes' });
          res.end(JSON.stringify({ echo: body }));
        }
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}`;
    app = await Ortavo.start();
  });

  after(async () => {
    await app?.stop();
    server?.closeAllConnections();
    await new Promise((resolve) => server?.close(resolve));
  });

  test('the core page fetch reaches a loopback server natively and answers as fetch does', async () => {
    received.length = 0;
    const answer = await evalIn(
      'core',
      `const r = await fetch(${JSON.stringify(`${base}/v1/chat`)}, {
         method: 'POST',
         headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
         body: JSON.stringify({ q: 'caf\\u00e9' }),
       });
       const missing = await fetch(${JSON.stringify(`${base}/missing`)});
       return { status: r.status, answer: r.headers.get('x-answer'), body: await r.json(),
                missing: [missing.status, await missing.text()] };`,
    );
    assert.deepEqual(answer, {
      status: 200,
      answer: 'yes',
      body: { echo: '{"q":"café"}' },
      missing: [404, '{"error":"no such model"}'],
    });
    assert.equal(received[0].method, 'POST');
    assert.equal(received[0].headers['user-agent'], 'Ortavo/0.1.0');
    assert.equal(received[0].headers.authorization, 'Bearer k');
    assert.equal(received[0].body, '{"q":"café"}');

    const port = server.address().port;
    await app.waitForLog(/^core http: GET 127\.0\.0\.1:\d+ 404 in \d+ ms$/);
    const lines = app.readLog().filter((l) => / http: /.test(l));
    const expected = [
      `core http: POST 127.0.0.1:${port} sent`,
      /^native http: POST 127\.0\.0\.1 sending$/,
      /^native http: POST 127\.0\.0\.1 200 in \d+ ms, 28 bytes$/,
      /^core http: POST 127\.0\.0\.1:\d+ 200 in \d+ ms$/,
      `core http: GET 127.0.0.1:${port} sent`,
      /^native http: GET 127\.0\.0\.1 sending$/,
      /^native http: GET 127\.0\.0\.1 404 in \d+ ms, 25 bytes$/,
      /^core http: GET 127\.0\.0\.1:\d+ 404 in \d+ ms$/,
    ];
    assert.equal(lines.length, expected.length, lines.join('\n'));
    expected.forEach((e, i) => (typeof e === 'string' ? assert.equal(lines[i], e) : assert.match(lines[i], e)));
  });

  test('the core and settings pages route their fetch natively; the toast page keeps its own', async () => {
    const routed = (label) =>
      evalIn(label, `return fetch[Symbol.for('ortavo.httpFetch.installed')] === true`);
    await waitFor(() => routed('settings'), 10_000, 'the settings page to route its fetch');
    assert.equal(await routed('toast'), false);
  });

  test('a native refusal reaches the caller as a TypeError with its text', async () => {
    const failure = await evalIn(
      'core',
      `try { await fetch('http://192.0.2.1:8080/'); return null; }
       catch (e) { return { type: e instanceof TypeError, name: e.name, message: e.message }; }`,
    );
    assert.deepEqual(failure, { type: true, name: 'TypeError', message: 'url not allowed' });
  });

  test('an abort rejects at once with AbortError, and the native side still logs the outcome', async () => {
    const failure = await evalIn(
      'core',
      `const controller = new AbortController();
       setTimeout(() => controller.abort(), 100);
       const started = Date.now();
       try { await fetch(${JSON.stringify(`${base}/late`)}, { signal: controller.signal }); return null; }
       catch (e) { return { name: e.name, early: Date.now() - started < 500 }; }`,
    );
    assert.deepEqual(failure, { name: 'AbortError', early: true });
    await app.waitForLog(/^native http: GET 127\.0\.0\.1 200 in \d+ ms, 4 bytes$/);
  });

  test('the native answer carries status, headers and body in this order', async () => {
    // Read in the page: the test hook's own JSON sorts object keys.
    const request = { method: 'GET', url: `${base}/order`, headers: [] };
    const keys = await evalIn(
      'core',
      `return Object.keys(await __ORTAVO__.invoke('http_request', { request: ${JSON.stringify(request)} }));`,
    );
    assert.deepEqual(keys, ['status', 'headers', 'body']);
  });

  test('a page-chosen method of a million bytes is logged cut, so the log is not flooded', async () => {
    const sizeBefore = statSync(logPath()).size;
    // Port 1 on the loopback refuses at once; the log lines are what counts.
    const failure = await evalIn(
      'core',
      `try {
         await __ORTAVO__.invoke('http_request', {
           request: { method: 'M'.repeat(1_000_000), url: 'http://127.0.0.1:1/', headers: [] },
         });
         return null;
       } catch (e) { return e; }`,
    );
    assert.equal(failure, 'request could not connect');
    const cut = `native http: ${'M'.repeat(256)} 127.0.0.1`;
    await app.waitForLog(new RegExp(`^${cut} could not connect after \\d+ ms$`));
    assert.ok(app.readLog().includes(`${cut} sending`));
    const grown = statSync(logPath()).size - sizeBefore;
    assert.ok(grown > 0 && grown < 4_096, `the log grew by ${grown} bytes`);
  });

  test('http_request is refused to the toast window and reads its request before the call is made', async () => {
    received.length = 0;
    const request = { method: 'GET', url: `${base}/toast`, headers: [] };
    assert.deepEqual(await invokeIn('toast', 'http_request', { request }), { err: refusal });
    // A bad argument wins over the refusal: it is read before the window is checked.
    const missing = await invokeIn('toast', 'http_request', { request: { method: 'GET', url: base } });
    assert.match(missing.err, /^invalid args `request` for command `http_request`: .*missing field `headers`/);
    assert.deepEqual(received, []);
  });
  test(
    'late replies reach their pages, or are dropped safely when the page gave up, reloaded or was hidden',
    { timeout: 120_000 },
    async () => {
      const hold = JSON.stringify(`${base}/hold`);
      const settings = await xid('settings');
      const heldLine = /^native http: GET 127\.0\.0\.1 200 in \d+ ms, 9 bytes$/;
      const held = () => app.readLog().filter((l) => heldLine.test(l)).length;
      // Twice, so that each late reply follows another one, and a give-up follows a give-up.
      for (const [round, away] of ['reload', 'hide'].entries()) {
        assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
        await waitFor(() => isMapped(settings), 10_000, 'the settings window');
        await waitFor(
          () => evalIn('settings', `return fetch[Symbol.for('ortavo.httpFetch.installed')] === true`),
          10_000,
          'the settings page to route its fetch',
        );
        await evalIn('settings', `window.__late = fetch(${hold}).then((r) => r.text()); return null;`);
        if (away === 'reload') await evalIn('settings', 'setTimeout(() => location.reload(), 0)');
        else await closeWindow(settings);
        const core = await evalIn(
          'core',
          `const controller = new AbortController();
           setTimeout(() => controller.abort(), 200);
           const given = fetch(${hold}, { signal: controller.signal }).then(() => 'answered', (e) => e.name);
           const waited = fetch(${hold}).then((r) => r.text());
           return await Promise.all([waited, given]);`,
          { timeoutMs: 30_000 },
        );
        assert.deepEqual(core, ['held back', 'AbortError'], away);
        await waitFor(() => held() === 3 * (round + 1), 10_000, 'every held request to end');
        if (away === 'hide') {
          assert.equal(await isMapped(settings), false);
          assert.equal(await evalIn('settings', 'return await window.__late'), 'held back');
        }
      }
      // Whatever order the replies took, every page is still answered.
      for (const label of ['core', 'settings', 'toast'])
        assert.deepEqual(await invokeIn(label, 'diag_log', { label: 'test', line: 'still here' }), { ok: null });
      assert.ok(app.proc.alive(), 'the program ended');
    },
  );
  test('hung requests hold up neither a quick request nor the selection commands', async () => {
    const hang = JSON.stringify(`${base}/hang`);
    await evalIn(
      'core',
      `window.__hung = Promise.allSettled(Array.from({ length: 40 }, () => fetch(${hang})));
       window.__hungDone = false;
       window.__hung.then(() => (window.__hungDone = true));
       return null;`,
    );
    try {
      await waitFor(() => hung.length === 40, 15_000, 'all 40 requests to hang at the server');
      const [quick, menu] = await Promise.all([
        evalIn('core', `const r = await fetch(${JSON.stringify(`${base}/quick`)}); return r.status;`),
        invokeIn('core', 'copy_menu_enabled'),
      ]);
      assert.equal(quick, 200);
      assert.equal(typeof menu.ok, 'boolean', JSON.stringify(menu));
      assert.equal(await evalIn('core', 'return window.__hungDone'), false, 'the hung requests ended first');
    } finally {
      for (const res of hung.splice(0)) res.writeHead(200).end('let go');
      await evalIn('core', 'await window.__hung; return null;', { timeoutMs: 30_000 });
    }
  });
});

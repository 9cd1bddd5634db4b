import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import * as bridge from '../../pages/assets/lib/bridge.js';
import { answeredInPage, fetchOverNative, inPageHost, installFetchShim } from '../../pages/assets/lib/fetch.js';
import { warmUpRewrite } from '../../pages/assets/core/rewrite_warm_up.js';

const PAGE = 'http://localhost:1430/core.html';

/**
 * The shell's primitives as a fake: log lines are kept, every http_request is
 * recorded and answered by `answer` (a promise, so a test can hold it open).
 */
function fakeShell() {
  const fake = {
    lines: [],
    requests: [],
    answer: () => Promise.resolve({ status: 200, headers: [], body: '' }),
    invoke(cmd, args) {
      if (cmd === 'diag_log') {
        fake.lines.push(args.line);
        return Promise.resolve(null);
      }
      fake.requests.push(args.request);
      return fake.answer(args.request);
    },
    listen: () => Promise.resolve(() => {}),
    emitTo: () => Promise.resolve(),
  };
  return fake;
}

/** A scope with its own fetch that records what reached it. */
function pageScope() {
  const own = [];
  const scope = {
    own,
    fetch(input, init) {
      own.push({ input, init, self: this });
      return Promise.resolve(new Response('own'));
    },
  };
  return scope;
}

let shell;
beforeEach(() => {
  shell = fakeShell();
  bridge.usePrimitives(shell);
});
afterEach(() => bridge.usePrimitives(null));

describe('installFetchShim', () => {
  test('routes only cross-origin http and https requests to the native transport, silently leaving the rest', async () => {
    const cases = [
      // [input, goes native]
      ['https://api.example.com/v1/chat/completions', true],
      ['http://127.0.0.1:11434/api/chat', true],
      ['http://localhost:9999/', true],
      [new Request('https://api.example.com/v1/messages'), true],
      [new URL('https://api.example.com/x'), true],
      ['/_locales/en/messages.json', false],
      ['http://localhost:1430/settings.html', false],
      ['data:text/plain,hi', false],
      ['ortavo://localhost/core.js', false],
      ['http://[not-a-host/', false],
    ];
    for (const [input, native] of cases) {
      shell.lines.length = 0;
      const scope = pageScope();
      const plugin = [];
      installFetchShim({ scope, pageUrl: PAGE, pluginFetch: async (i) => (plugin.push(i), new Response('native')) });
      const response = await scope.fetch(input);
      assert.equal(await response.text(), native ? 'native' : 'own', String(input));
      assert.equal(plugin.length, native ? 1 : 0);
      if (!native) {
        assert.equal(scope.own[0].input, input);
        assert.equal(scope.own[0].self, scope, 'the own fetch stays bound to its scope');
        assert.deepEqual(shell.lines, [], 'nothing logged for the own fetch');
      }
    }
  });

  test('installed twice on one scope leaves one replacement, marked as installed', async () => {
    const scope = pageScope();
    let sent = 0;
    const pluginFetch = async () => (sent++, new Response(''));
    installFetchShim({ scope, pageUrl: PAGE, pluginFetch });
    const first = scope.fetch;
    installFetchShim({ scope, pageUrl: PAGE, pluginFetch });
    assert.equal(scope.fetch, first);
    assert.equal(first[Symbol.for('ortavo.httpFetch.installed')], true);
    await scope.fetch('https://api.example.com/');
    assert.equal(sent, 1);
    assert.equal(shell.lines.filter((l) => l.endsWith(' sent')).length, 1);
  });

  test('logs the method given in init (GET without one) and the host with its port', async () => {
    const scope = pageScope();
    let fail = false;
    installFetchShim({
      scope,
      pageUrl: PAGE,
      pluginFetch: async () => {
        if (fail) throw 'request timed out';
        return new Response('', { status: 429 });
      },
    });
    await scope.fetch('https://api.example.com:8443/v1', { method: 'POST' });
    await scope.fetch(new Request('https://api.example.com/', { method: 'PUT' }));
    fail = true;
    await assert.rejects(scope.fetch('https://api.example.com/'), TypeError);
    assert.equal(shell.lines.length, 6);
    const patterns = [
      /^http: POST api\.example\.com:8443 sent$/,
      /^http: POST api\.example\.com:8443 429 in \d+ ms$/,
      /^http: GET api\.example\.com sent$/,
      /^http: GET api\.example\.com 429 in \d+ ms$/,
      /^http: GET api\.example\.com sent$/,
      /^http: GET api\.example\.com failed in \d+ ms$/,
    ];
    patterns.forEach((p, i) => assert.match(shell.lines[i], p));
  });

  test('hands the transport the caller signal, from init or from the Request', async () => {
    const scope = pageScope();
    const seen = [];
    installFetchShim({ scope, pageUrl: PAGE, pluginFetch: async (input, init) => (seen.push(init), new Response('')) });
    const fromInit = new AbortController();
    const fromRequest = new AbortController();
    await scope.fetch('https://x.example/', { method: 'POST', signal: fromInit.signal });
    const request = new Request('https://x.example/', { signal: fromRequest.signal });
    await scope.fetch(request);
    await scope.fetch('https://x.example/');
    assert.equal(seen[0].signal, fromInit.signal);
    assert.equal(seen[0].method, 'POST');
    assert.equal(seen[1].signal, request.signal);
    assert.equal(seen[2], undefined);
  });

  test('turns transport failures into what fetch callers expect', async () => {
    const typeError = new TypeError('already typed');
    const cases = [
      // [what the transport throws, abort first, expected name, expected message]
      ['url not allowed', false, 'TypeError', 'url not allowed'],
      ['that command is not available from this window', false, 'TypeError', 'that command is not available from this window'],
      [new Error('boom'), false, 'TypeError', 'boom'],
      [typeError, false, 'TypeError', 'already typed'],
      [new DOMException('aborted', 'AbortError'), false, 'AbortError', 'aborted'],
      ['request timed out', true, 'AbortError', 'request timed out'],
    ];
    for (const [thrown, abortFirst, name, message] of cases) {
      const scope = pageScope();
      const controller = new AbortController();
      installFetchShim({
        scope,
        pageUrl: PAGE,
        pluginFetch: async () => {
          if (abortFirst) controller.abort();
          throw thrown;
        },
      });
      await assert.rejects(scope.fetch('https://x.example/', { signal: controller.signal }), (e) => {
        assert.equal(e.name, name, String(thrown));
        assert.equal(e.message, message);
        if (thrown === typeError) assert.equal(e, typeError, 'a TypeError passes unchanged');
        return true;
      });
    }
  });
});

describe('fetchOverNative', () => {
  test('sends method, URL, header pairs and a text body, and answers a Response of the native answer', async () => {
    shell.answer = () =>
      Promise.resolve({
        status: 404,
        headers: [['content-type', 'application/json'], ['x-two', 'a'], ['x-two', 'b']],
        body: '{"error":"no such model"}',
      });
    const response = await fetchOverNative('https://api.example.com/v1/chat', {
      method: 'POST',
      headers: { Authorization: 'Bearer k', 'Content-Type': 'application/json' },
      body: '{"q":1}',
    });
    assert.deepEqual(shell.requests, [
      {
        method: 'POST',
        url: 'https://api.example.com/v1/chat',
        headers: [['authorization', 'Bearer k'], ['content-type', 'application/json']],
        body: '{"q":1}',
      },
    ]);
    assert.equal(response.status, 404);
    assert.equal(response.ok, false);
    assert.equal(response.headers.get('x-two'), 'a, b');
    assert.deepEqual(await response.json(), { error: 'no such model' });
  });

  test('sends no body for GET and HEAD and an empty one for other methods without one', async () => {
    for (const [method, body] of [['GET', undefined], ['HEAD', undefined], ['DELETE', ''], ['POST', '']]) {
      shell.requests.length = 0;
      await fetchOverNative('https://x.example/', { method });
      assert.equal(shell.requests[0].body, body, method);
    }
  });

  test('answers a no-content status with an empty body instead of failing', async () => {
    shell.answer = () => Promise.resolve({ status: 204, headers: [], body: '' });
    const response = await fetchOverNative('https://x.example/', { method: 'DELETE' });
    assert.equal(response.status, 204);
    assert.equal(await response.text(), '');
  });

  test('a native error text becomes a TypeError carrying it', async () => {
    shell.answer = () => Promise.reject('request could not connect');
    await assert.rejects(fetchOverNative('https://x.example/'), { name: 'TypeError', message: 'request could not connect' });
  });

  test('an already aborted signal rejects with AbortError and sends nothing', async () => {
    const controller = new AbortController();
    controller.abort();
    await assert.rejects(fetchOverNative('https://x.example/', { signal: controller.signal }), (e) => {
      assert.ok(e instanceof DOMException);
      assert.equal(e.name, 'AbortError');
      assert.equal(e.message, 'aborted');
      return true;
    });
    assert.deepEqual(shell.requests, []);
  });

  test('an abort while the native call runs rejects at once; the late answer is dropped', async () => {
    let settle;
    shell.answer = () => new Promise((resolve) => (settle = resolve));
    const controller = new AbortController();
    const pending = fetchOverNative(new Request('https://x.example/', { signal: controller.signal }));
    await new Promise((r) => setImmediate(r));
    assert.equal(shell.requests.length, 1);
    controller.abort();
    await assert.rejects(pending, { name: 'AbortError', message: 'aborted' });
    settle({ status: 200, headers: [], body: 'late' });
  });

  test('stops listening to the signal once the native call settles', async () => {
    const controller = new AbortController();
    const added = [];
    const removed = [];
    const signal = controller.signal;
    const add = signal.addEventListener.bind(signal);
    const remove = signal.removeEventListener.bind(signal);
    signal.addEventListener = (type, fn, opts) => (added.push(fn), add(type, fn, opts));
    signal.removeEventListener = (type, fn, opts) => (removed.push(fn), remove(type, fn, opts));
    await fetchOverNative('https://x.example/', { signal });
    // The Request made inside adds a listener of its own, which it keeps.
    assert.equal(removed.length, 1);
    assert.ok(added.includes(removed[0]));
  });
});

describe('requests answered inside the page', () => {
  const inPage = `https://${inPageHost}/v1/chat/completions`;
  const canned = { status: 200, headers: [['content-type', 'application/json']], body: '{"ok":true}' };

  test('while the answer is set, one to the in-page host gets it unsent and unlogged, and others still go native', async () => {
    const scope = pageScope();
    installFetchShim({ scope, pageUrl: PAGE });
    await answeredInPage(canned, async () => {
      const response = await scope.fetch(inPage, { method: 'POST', body: '{}' });
      assert.deepEqual(await response.json(), { ok: true });
      await scope.fetch('https://api.example.com/v1/chat/completions', { method: 'POST', body: '{}' });
    });
    assert.deepEqual(shell.requests.map((r) => r.url), ['https://api.example.com/v1/chat/completions']);
    assert.ok(shell.lines.every((line) => !line.includes(inPageHost)), shell.lines.join('\n'));
    assert.equal(shell.lines.length, 2);
  });

  test('outside that, a request to it fails as unreachable and still sends nothing', async () => {
    await assert.rejects(fetchOverNative(inPage, { method: 'POST', body: '{}' }), { name: 'TypeError' });
    assert.deepEqual(shell.requests, []);
  });

  test('the core page\'s warm-up goes the whole rewrite through the shim, and nothing reaches the native side', async () => {
    const saved = globalThis.fetch;
    installFetchShim({ scope: globalThis, pageUrl: PAGE });
    try {
      assert.equal(await warmUpRewrite(), true);
      // A second time, as after a reload of the page.
      assert.equal(await warmUpRewrite(), true);
    } finally {
      globalThis.fetch = saved;
    }
    assert.deepEqual(shell.requests, []);
    assert.deepEqual(shell.lines, []);
  });
});

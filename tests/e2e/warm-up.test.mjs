// With a local provider the program reaches no other host: the hosted
// service's warm-up stays off at start and 20 s later, and comes once the
// user switches to the hosted service. The hosted service's address is built
// in, so every request to a host other than this machine goes through a
// recording proxy (the program's HTTP client honours https_proxy), which
// sees the host of each one and lets none through.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { secondWarmUpAfterMs } from '../../pages/assets/core/start.js';
import { hostedServiceUrl } from '../../pages/assets/engine/providers.js';
import { startProviderStub } from '../stub/provider-stub.mjs';
import { Ortavo, forgetApiKeys, sleep, useProviderStub, waitFor, withPageModule } from './lib.mjs';


/** An HTTP proxy that records the target of every request and refuses it. */
async function startRecordingProxy() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url ?? '');
    res.writeHead(502).end();
  });
  server.on('connect', (req, socket) => {
    seen.push(req.url ?? '');
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const setProvider = (provider) =>
  withPageModule('engine/settings.js', ['updateSettings'], `await module.updateSettings({ provider: ${JSON.stringify(provider)} }); return true;`);

describe('the hosted service warm-up', () => {
  let stub;
  let proxy;
  let app;
  let env;
  const hostedTarget = `${new URL(hostedServiceUrl).hostname}:443`;
  const warmUpLines = () => app.readLog().filter((l) => l.startsWith('core warm-up: '));

  before(async () => {
    stub = await startProviderStub();
    proxy = await startRecordingProxy();
    env = {
      LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '',
      http_proxy: proxy.url, https_proxy: proxy.url, HTTPS_PROXY: proxy.url, no_proxy: '127.0.0.1,localhost',
    };
    // The local provider is stored by one run and found by the next at its start.
    app = await Ortavo.start({ coreStart: true, env });
    await useProviderStub(stub);
    await app.stop();
    app = await Ortavo.start({ coreStart: true, env });
  });

  after(async () => {
    if (app) await forgetApiKeys();
    await app?.stop();
    await stub?.close();
    await proxy?.close();
  });

  test('with a local provider nothing reaches another host at start or 20 s later; a switch to the hosted service warms it', async () => {
    // Past the second warm-up's moment: no request goes out in all that time.
    await sleep(secondWarmUpAfterMs + 2_000);
    assert.deepEqual(proxy.seen, [], 'no request left this machine');
    assert.deepEqual(warmUpLines(), []);
    assert.ok(!stub.requests.some((r) => r.path.endsWith('/v1/health')), 'nor reached the local provider');

    await setProvider('cloud');
    await waitFor(() => proxy.seen.includes(hostedTarget), 10_000, 'the warm-up request to the hosted service');
    await waitFor(() => warmUpLines().includes('core warm-up: health check failed'), 10_000, 'the warm-up ends');
    assert.equal(warmUpLines()[0], 'core warm-up: health check');
    assert.ok(proxy.seen.every((target) => target === hostedTarget), proxy.seen.join(', '));
    await setProvider('custom');
  });
});

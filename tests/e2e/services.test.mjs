// The Services provider on the session bus: a gdbus call carries a text to
// the core page as "ortavo://service" and answers what the page sends back;
// the fixed error texts come back as D-Bus errors.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { chatAnswer } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  busName,
  callService,
  evalIn,
  invokeIn,
  recordCoreEvents,
  refusal,
  onProviderStub,
  toastShows,
  tool,
  waitFor,
} from './lib.mjs';

const path = '/app/ortavo/Ortavo/Services';

const failure = async (promise) => {
  try {
    return { ok: await promise };
  } catch (e) {
    return { err: e.message };
  }
};

/** Calls a Services method with a text too large for gdbus's command line; answers {text} or {error}, and ms. */
function callServiceWith(method, text) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(buildDir, 'service_caller'), [method], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`service_caller ended with ${code}`))));
    child.stdin.end(text);
  });
}

describe('services over the session bus', () => {
  let app;

  before(async () => {
    app = await Ortavo.start();
  });

  after(async () => {
    await app?.stop();
  });

  test('the provider offers the five actions on the bus', async () => {
    const xml = await tool('gdbus', ['introspect', '--session', '--dest', busName, '--object-path', path]);
    for (const method of ['Fix', 'Professional', 'Friendly', 'Concise', 'Translate'])
      assert.match(xml, new RegExp(`${method}\\(in  s text,\\s+out s result\\)`));
    assert.ok(app.readLog().some((l) => l.startsWith('native service: registered Ortavo: Fix grammar (ortavoFix')));
  });

  test('a call while the core page does not listen answers not ready after the budget', async () => {
    const started = Date.now();
    const answer = await failure(callService('Fix', 'some text'));
    assert.match(answer.err ?? '', /GDBus\.Error:app\.ortavo\.Ortavo\.Services\.Error: Ortavo is not ready yet\. Try again in a moment\./);
    assert.ok(Date.now() - started >= 24_000, `answered after ${Date.now() - started} ms`);
    await app.waitForLog(/native service service-\d+: the core window never came up/);
  });

  test('a call reaches the core page and answers the page\'s text', async () => {
    assert.deepEqual(await invokeIn('settings', 'services_ready'), { err: refusal });
    const listening = () => app.readLog().filter((l) => l === 'native service: core is listening').length;
    assert.equal(listening(), 0);
    assert.deepEqual(await invokeIn('core', 'services_ready'), { ok: null });
    assert.deepEqual(await invokeIn('core', 'services_ready'), { ok: null });
    await waitFor(() => listening() === 2, 5_000, 'two listening lines');
    await recordCoreEvents('heard', ['ortavo://service', 'ortavo://dismiss']);

    const call = callService('Professional', 'hey, send it over');
    const request = await waitFor(
      () => evalIn('core', 'return window.heard.find((e) => e.event === "ortavo://service") ?? null'),
      10_000,
      'the request in the core page',
    );
    assert.match(request.payload.id, /^service-\d+$/);
    // The hook's reply sorts keys: ask the page for the order it received.
    const keys = await evalIn('core', 'return Object.keys(window.heard.find((e) => e.event === "ortavo://service").payload).join()');
    assert.equal(keys, 'id,action,text');
    assert.equal(request.payload.action, 'professional');
    assert.equal(request.payload.text, 'hey, send it over');
    const dismiss = await evalIn('core', 'return window.heard.filter((e) => e.event === "ortavo://dismiss")');
    assert.deepEqual(dismiss.map((e) => e.payload), [{ reason: 'service' }]);

    const id = request.payload.id;
    assert.deepEqual(await invokeIn('core', 'service_result', { id, text: 'Could you send it over, please?' }), { ok: true });
    assert.equal((await call).trim(), "('Could you send it over, please?',)");
    assert.deepEqual(await invokeIn('core', 'service_result', { id, text: 'again' }), { ok: false });
    await app.waitForLog(new RegExp(`native service ${id}: nothing is waiting for this any more`));
    const lines = app.readLog();
    // This call's quiet mode: the last of each line so far.
    const quietFrom = lines.lastIndexOf('native service: no button and no menu while this call waits');
    const quietTo = lines.lastIndexOf('native service: the button and the menus may come back');
    const written = lines.indexOf('native service professional: wrote 31 characters back');
    assert.ok(quietFrom >= 0 && quietFrom < quietTo && quietTo < written, lines.join('\n'));
  });

  test('the page\'s own error text comes back as the D-Bus error', async () => {
    await evalIn('core', 'window.heard.length = 0; return true');
    const call = failure(callService('Translate', 'bonjour'));
    const request = await waitFor(
      () => evalIn('core', 'return window.heard.find((e) => e.event === "ortavo://service") ?? null'),
      10_000,
      'the request in the core page',
    );
    assert.deepEqual(await invokeIn('core', 'service_result', { id: request.payload.id, error: 'Ortavo is paused.' }), {
      ok: true,
    });
    assert.match((await call).err ?? '', /Services\.Error: Ortavo is paused\.$/);
  });

  test('after a reload of the core page a call waits until the page says it listens again', async () => {
    const notListening = () => app.readLog().filter((l) => l === 'native service: core is not listening').length;
    const before = notListening();
    await evalIn('core', 'setTimeout(() => location.reload(), 0); return true');
    await waitFor(() => notListening() > before, 10_000, 'the not-listening line');
    await waitFor(async () => (await evalIn('core', 'return document.readyState')) === 'complete', 15_000, 'the reload');

    const from = app.readLog().length;
    const call = callService('Friendly', 'send the report');
    const waiting = await waitFor(
      () => app.readLog().slice(from).find((l) => /^native service service-\d+: waiting for the core window to come up$/.test(l)),
      10_000,
      'the call to wait for the core page',
    );
    const id = waiting.split(' ')[2].replace(/:$/, '');
    await recordCoreEvents('heard', ['ortavo://service']);
    assert.deepEqual(await invokeIn('core', 'services_ready'), { ok: null });
    const request = await waitFor(
      () => evalIn('core', 'return window.heard.find((e) => e.event === "ortavo://service") ?? null'),
      10_000,
      'the request in the core page',
    );
    assert.equal(request.payload.id, id);
    assert.deepEqual(await invokeIn('core', 'service_result', { id, text: 'Could you send the report?' }), { ok: true });
    assert.equal((await call).trim(), "('Could you send the report?',)");
  });

  test('a call with blank text gets the fixed error at once', async () => {
    await evalIn('core', 'window.heard.length = 0; return true');
    const answer = await failure(callService('Concise', ' \n\t '));
    assert.match(answer.err ?? '', /Services\.Error: Ortavo could not read the selected text\.$/);
    assert.deepEqual(await evalIn('core', 'return window.heard'), []);
    await app.waitForLog(/^native service concise: the pasteboard carries no text$/);
  });

  test('a text of 20 MB is refused at once with the length limit and never reaches the page', async () => {
    await evalIn('core', 'window.heard.length = 0; return true');
    const from = app.readLog().length;
    const lastNumber = Math.max(...app.readLog().flatMap((l) => l.match(/^native service service-(\d+) /)?.[1] ?? []).map(Number));
    const answer = await callServiceWith('Fix', 'x'.repeat(20_000_000));
    assert.equal(answer.error, 'Selection is too long (max 8,000 characters).');
    assert.equal(answer.name, `${busName}.Services.Error`);
    assert.deepEqual(await evalIn('core', 'return window.heard'), []);
    const lines = app.readLog().slice(from);
    assert.ok(lines.includes('native service fix: the text is longer than 8000 characters'), lines.join('\n'));
    assert.ok(!lines.some((l) => /^native service: no button and no menu/.test(l)), lines.join('\n'));
    // The program goes on answering, and the refused call took no number.
    const next = failure(callService('Concise', 'one more'));
    const request = await waitFor(
      () => evalIn('core', 'return window.heard.find((e) => e.event === "ortavo://service") ?? null'),
      10_000,
      'the next request in the core page',
    );
    assert.equal(request.payload.id, `service-${lastNumber + 1}`);
    assert.deepEqual(await invokeIn('core', 'service_result', { id: request.payload.id, text: 'One more.' }), { ok: true });
    assert.equal((await next).ok?.trim(), "('One more.',)");
  });
});

/**
 * Calls answered by the core page as a user's program meets them, with the
 * provider stub behind it; each case is judged by what the gdbus caller
 * printed, the log and the toast.
 */
const answered = [
  {
    name: 'an answer holding NUL characters comes back whole, without them',
    reply: chatAnswer({ text: 'before\0after\0end', language: 'en' }),
    caller: (answer) => assert.equal(answer.ok?.trim(), "('beforeafterend',)"),
    line: /^native service fix: wrote 14 characters back$/,
    toast: 'replaced',
  },
  {
    // gdbus gives up after a second and leaves the bus; the answer comes at 4 s.
    name: 'a caller that leaves before the answer gets nothing written, and the toast shows the text to copy',
    reply: { ...chatAnswer({ text: 'They are going.', language: 'en' }), delayMs: 4_000 },
    timeoutS: 1,
    caller: (answer) => assert.match(answer.err ?? '', /Timeout was reached|Timed out/i),
    line: /^native service service-\d+: the caller has gone, nothing will be written back$/,
    toast: 'result',
    note: 'The program that asked for this text is no longer waiting for it, so the text was not put in place. Copy it from here.',
  },
];

describe('services answered by the core page', () => {
  const suite = onProviderStub();

  for (const c of answered) {
    test(c.name, async () => {
      const { app, stub } = suite;
      stub.reset();
      stub.reply(c.reply);
      const from = app.readLog().length;
      c.caller(await failure(callService('Fix', 'their going', c.timeoutS)));
      const lines = () => app.readLog().slice(from);
      await waitFor(() => lines().some((l) => c.line.test(l)), 10_000, `log ${c.line}`);
      await toastShows(c.toast);
      const note = await evalIn('toast', "return document.querySelector('ortavo-toast')?.shadowRoot?.querySelector('.toast [data-role=result-text] + .muted')?.textContent ?? null");
      assert.equal(note, c.note ?? null);
      assert.equal(lines().some((l) => /characters back$/.test(l)), c.toast === 'replaced', lines().join('\n'));
    });
  }
});

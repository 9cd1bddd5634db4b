// The core page's own run orchestrator and toast controller in the real
// program: a run with its text in hand goes to the provider stub and back, its
// toast states are numbered and sent, and the toast page's events reach the
// controller. Needs the unlocked test keyring (desktop-session --keyring).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { chatAnswer } from '../stub/provider-stub.mjs';
import { evalIn, onProviderStub, tool } from './lib.mjs';


/** Runs `body` in the core page with its own orchestrator and toast controller in scope. */
const inCore = (body) =>
  evalIn('core', `const { orchestrator, toastController } = await import('./assets/core.js');\n${body}`, {
    timeoutMs: 30_000,
  });

describe("the core page's run orchestrator and toast controller", () => {
  const suite = onProviderStub();

  test('a run with its text in hand goes to the provider, and with no place to paste into shows the result', async () => {
    suite.stub.reset();
    suite.stub.reply(chatAnswer({ text: 'The cat sat.', language: 'en' }));
    const from = suite.app.readLog().length;
    assert.equal(await inCore(`await orchestrator.run({ action: 'fix', source: 'menu', text: 'teh cat sat' }); return orchestrator.isRunning();`), false);
    assert.equal(suite.stub.requests.length, 1);
    assert.ok(JSON.stringify(suite.stub.requests[0].json.messages).includes('teh cat sat'));
    const lines = suite.app.readLog().slice(from).filter((l) => l.startsWith('core '));
    const expected = [
      'core menu fix: 11 characters',
      'core toast: loading',
      'core rewrite: asking (fix, 11 characters)',
      'core replaced 12 characters: copied',
      'core toast: result',
    ];
    for (const line of expected) assert.ok(lines.includes(line), `${JSON.stringify(lines)} lacks ${line}`);
    assert.ok(lines.some((l) => /^core rewrite: answered in \d+ ms \(ok\)$/.test(l)));
  });

  test("the toast page's ready and actions reach the controller", async () => {
    const from = suite.app.readLog().length;
    await evalIn('toast', `await __ORTAVO__.emitTo('core', 'ortavo://toast-ready', {}); return true;`);
    await suite.app.waitForLog(/^core toast: the window is listening, sending what it should be showing$/);
    await evalIn('toast', `await __ORTAVO__.emitTo('core', 'ortavo://toast-action', { kind: 'copy' }); return true;`);
    await suite.app.waitForLog(/^core forget: the text and the result are gone$/);
    const lines = suite.app.readLog().slice(from).filter((l) => l.startsWith('core '));
    for (const line of ['core toast action: copy', 'core copy: 12 characters']) {
      assert.ok(lines.includes(line), `${JSON.stringify(lines)} lacks ${line}`);
    }
    assert.ok(!lines.includes('core copy: the clipboard refused'), 'the clipboard writer took the text');
    assert.equal(await tool('xclip', ['-o', '-selection', 'clipboard']), 'The cat sat.', 'Copy puts the result on the clipboard');
    assert.ok(!lines.includes('core toast: could not hide the panel'));
    assert.equal(await inCore(`await orchestrator.retry(); return true;`), true);
    await suite.app.waitForLog(/^core nothing to rerun yet$/);
  });
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createAxPoller } from '../../pages/assets/settings/ax_poller.js';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

/**
 * The poller over a fake clock and a scripted `ax_trusted`: each question
 * takes the next answer; an answer that is a function is called for the
 * promise to answer with. `asked` counts the questions, `states` the states.
 */
function harness(answers = []) {
  const clock = fakeClock();
  const states = [];
  let visible = true;
  let asked = 0;
  const poller = createAxPoller({
    axTrusted: () => {
      asked += 1;
      const answer = answers.length ? answers.shift() : false;
      if (typeof answer === 'function') return answer();
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    isVisible: () => visible,
    onState: (state) => states.push(state),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return {
    poller,
    states,
    asked: () => asked,
    advance: async (ms) => {
      clock.advance(ms);
      await settle();
    },
    setVisible: async (v) => {
      visible = v;
      poller.visibilityChanged();
      await settle();
    },
    pending: () => clock.pending(),
  };
}

describe('the Accessibility question', () => {
  const answers = [
    [true, 'granted'],
    [false, 'missing'],
    [new Error('ax_trusted is not available from this window'), 'missing'],
  ];
  for (const [answer, state] of answers) {
    test(`an answer of ${answer instanceof Error ? 'a failure' : JSON.stringify(answer)} reads ${state}`, async () => {
      const h = harness([answer]);
      h.poller.start();
      await settle();
      assert.deepEqual(h.states, [state]);
    });
  }

  test('while missing and visible, is asked again 2,000 ms after each answer, and no more once granted', async () => {
    const h = harness([false, false, true]);
    h.poller.start();
    await settle();
    await h.advance(1_999);
    assert.equal(h.asked(), 1);
    await h.advance(1);
    assert.equal(h.asked(), 2);
    await h.advance(2_000);
    assert.equal(h.asked(), 3);
    await h.advance(60_000);
    assert.equal(h.asked(), 3);
    assert.deepEqual(h.states, ['missing', 'missing', 'granted']);
  });

  test('counts the 2,000 ms from the answer, not from the question', async () => {
    const slow = deferred();
    const h = harness([() => slow.promise]);
    h.poller.start();
    await h.advance(700);
    slow.resolve(false);
    await settle();
    await h.advance(1_999);
    assert.equal(h.asked(), 1);
    await h.advance(1);
    assert.equal(h.asked(), 2);
  });

  test('stops while the page is hidden and is asked at once when it shows again', async () => {
    const h = harness([false, false]);
    h.poller.start();
    await settle();
    await h.advance(1_000);
    await h.setVisible(false);
    await h.advance(30_000);
    assert.equal(h.asked(), 1);
    assert.equal(h.pending(), 0);
    await h.setVisible(true);
    assert.equal(h.asked(), 2);
    assert.deepEqual(h.states, ['missing', 'missing']);
  });

  test('an answer that lands while the page is hidden is shown but asks nothing more', async () => {
    const slow = deferred();
    const h = harness([() => slow.promise]);
    h.poller.start();
    await h.setVisible(false);
    slow.resolve(false);
    await settle();
    assert.deepEqual(h.states, ['missing']);
    await h.advance(10_000);
    assert.equal(h.asked(), 1);
  });

  test('once granted, is asked again only when the page shows again', async () => {
    const h = harness([true, false]);
    h.poller.start();
    await h.advance(10_000);
    assert.equal(h.asked(), 1);
    await h.setVisible(false);
    await h.setVisible(true);
    assert.equal(h.asked(), 2);
    assert.deepEqual(h.states, ['granted', 'missing']);
  });

  test('drops the answer to an older question once a newer one was asked', async () => {
    const older = deferred();
    const h = harness([() => older.promise, false]);
    h.poller.start();
    await h.setVisible(false);
    await h.setVisible(true);
    assert.deepEqual(h.states, ['missing']);
    older.resolve(true);
    await settle();
    assert.deepEqual(h.states, ['missing']);
    // The dropped answer started no second round of questions.
    await h.advance(2_000);
    assert.equal(h.asked(), 3);
  });

  test('after stop asks nothing and drops what is still out', async () => {
    const out = deferred();
    const h = harness([() => out.promise]);
    h.poller.start();
    h.poller.stop();
    out.resolve(false);
    await h.advance(10_000);
    await h.setVisible(true);
    assert.deepEqual(h.states, []);
    assert.equal(h.asked(), 1);
  });
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { buttonPoint, createButtonController, takeAwayMs } from '../../pages/assets/core/button_controller.js';
import { fakeClock } from '../stub/fake-clock.mjs';
import { deferred, settle } from '../stub/promises.mjs';

const rect = { x: 100, y: 200, width: 50, height: 20 };
const selection = { text: 'this are bad', rect, app: 'Mousepad', sourceId: 7 };
const copied = { text: 'copied words', sourceId: 9 };

/**
 * The controller over fakes that answer as an editor holding `selection`.
 * An override is an answer, an Error to reject with, or a function of the
 * call's arguments (which may hand back a deferred promise to hold the call).
 * `calls` holds every native call and menu request in order.
 */
function harness(overrides = {}) {
  const clock = fakeClock();
  const calls = [];
  const log = [];
  const answers = {
    readSelection: selection,
    copyMenuEnabled: true,
    copySelection: copied,
    clipboardText: copied,
    showButton: undefined,
    hideButton: undefined,
    openMenu: undefined,
    ...overrides,
  };
  const fake = (name) => async (...args) => {
    calls.push([name, ...args]);
    const answer = answers[name];
    if (answer instanceof Error) throw answer;
    return typeof answer === 'function' ? answer(...args) : answer;
  };
  const state = { busy: false, rtl: false };
  const controller = createButtonController({
    readSelection: fake('readSelection'),
    copyMenuEnabled: fake('copyMenuEnabled'),
    copySelection: fake('copySelection'),
    clipboardText: fake('clipboardText'),
    showButton: fake('showButton'),
    hideButton: fake('hideButton'),
    openMenu: fake('openMenu'),
    showEmptySelection: () => void calls.push(['showEmptySelection']),
    isRtl: () => state.rtl,
    isBusy: () => state.busy,
    trace: (line) => log.push(line),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  const names = () => calls.map((c) => c[0]);
  return { controller, clock, calls, names, log, state };
}

/** A harness with the button up after a gesture at (120, 210), its point in `shown`. */
async function withButtonUp(overrides = {}) {
  const h = harness(overrides);
  await h.controller.handleGesture({ x: 120, y: 210 });
  const [name, shown] = h.calls.at(-1);
  assert.equal(name, 'showButton');
  h.shown = shown;
  h.calls.length = 0;
  h.log.length = 0;
  return h;
}

describe('where the button goes', () => {
  const cases = [
    { name: 'below and past the right edge of the bounds', rect, at: { x: 0, y: 0 }, rtl: false, point: { x: 156, y: 226 } },
    { name: 'below and before the left edge in a right-to-left UI', rect, at: { x: 0, y: 0 }, rtl: true, point: { x: 66, y: 226 } },
    { name: 'below and right of the mouse without bounds', rect: null, at: { x: 300, y: 400 }, rtl: false, point: { x: 312, y: 412 } },
    { name: 'right of the mouse without bounds in a right-to-left UI too', rect: null, at: { x: 300, y: 400 }, rtl: true, point: { x: 312, y: 412 } },
    { name: 'at the mouse when the bounds are not numbers', rect: { x: 1, y: 2, width: 'wide' }, at: { x: 300, y: 400 }, rtl: false, point: { x: 312, y: 412 } },
  ];
  for (const c of cases) {
    test(`the button sits ${c.name}`, () => {
      assert.deepEqual(buttonPoint(c.rect, c.at, c.rtl), c.point);
    });
  }
});

describe('a selection gesture', () => {
  const cases = [
    {
      name: 'with text and bounds offers the button beside the bounds, holding the text',
      overrides: {},
      shown: { x: 156, y: 226 },
      menu: { text: selection.text, sourceId: 7 },
    },
    {
      name: 'with text only offers the button beside the mouse, holding the text',
      overrides: { readSelection: { ...selection, rect: null } },
      shown: { x: 312, y: 412 },
      menu: { text: selection.text, sourceId: 7 },
    },
    {
      name: 'with nothing readable but Copy enabled offers a button that copies on click',
      overrides: { readSelection: null },
      shown: { x: 312, y: 412 },
      menu: { text: copied.text, sourceId: 9 },
      copies: true,
    },
    {
      name: 'whose read fails falls back to the Copy menu',
      overrides: { readSelection: new Error('the native call failed') },
      shown: { x: 312, y: 412 },
      menu: { text: copied.text, sourceId: 9 },
      copies: true,
    },
    {
      name: 'with a blank text falls back to the Copy menu',
      overrides: { readSelection: { ...selection, text: ' \n\t' } },
      shown: { x: 312, y: 412 },
      menu: { text: copied.text, sourceId: 9 },
      copies: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = harness(c.overrides);
      await h.controller.handleGesture({ x: 300, y: 400 });
      assert.deepEqual(h.calls.filter(([name]) => name === 'showButton'), [['showButton', c.shown]]);
      assert.deepEqual(h.log, []);
      h.calls.length = 0;
      await h.controller.handleClick();
      assert.deepEqual(h.names(), c.copies ? ['copySelection', 'openMenu'] : ['openMenu']);
      assert.deepEqual(h.calls.at(-1), ['openMenu', { ...c.menu, at: c.shown }]);
    });
  }

  for (const [name, copyMenuEnabled] of [
    ['with nothing at all', false],
    ['whose Copy question fails', new Error('the native call failed')],
  ]) {
    test(`${name} offers no button and only logs`, async () => {
      const h = harness({ readSelection: null, copyMenuEnabled });
      await h.controller.handleGesture({ x: 300, y: 400 });
      assert.deepEqual(h.names(), ['readSelection', 'copyMenuEnabled']);
      assert.deepEqual(h.log, ['button: no selection to offer anything for']);
      assert.equal(h.clock.pending(), 0);
    });
  }

  test('while a run is in flight the selection is not read at all', async () => {
    const h = harness();
    h.state.busy = true;
    await h.controller.handleGesture({ x: 1, y: 2 });
    assert.deepEqual(h.calls, []);
    assert.deepEqual(h.log, ['button: a run is in flight, this gesture is not read at all']);
  });

  const overtakers = [
    { name: 'a dismiss', act: (c) => c.handleDismiss('scroll') },
    { name: 'a loading toast', act: (c) => c.hide() },
    { name: 'a newer gesture', act: (c) => c.handleGesture({ x: 500, y: 500 }), newer: true },
  ];
  for (const { name, act, newer } of overtakers) {
    test(`${name} while the selection is being read overtakes the gesture`, async () => {
      const reads = [deferred(), deferred()];
      const queue = [...reads];
      const h = harness({ readSelection: () => queue.shift().promise });
      const first = h.controller.handleGesture({ x: 0, y: 0 });
      await settle();
      const second = act(h.controller);
      await settle();
      reads[0].resolve(selection);
      reads[1].resolve({ ...selection, rect: null });
      await Promise.all([first, second]);
      assert.deepEqual(h.log, ['button: this gesture was overtaken while it was reading']);
      assert.deepEqual(
        h.calls.filter(([n]) => n === 'showButton'),
        newer ? [['showButton', { x: 512, y: 512 }]] : [],
      );
    });
  }

  test('a dismiss while the Copy menu is asked overtakes the gesture', async () => {
    const asked = deferred();
    const h = harness({ readSelection: null, copyMenuEnabled: () => asked.promise });
    const gesture = h.controller.handleGesture({ x: 0, y: 0 });
    await settle();
    await h.controller.handleDismiss('key');
    asked.resolve(true);
    await gesture;
    assert.deepEqual(h.log, ['button: this gesture was overtaken while it asked the menu bar']);
    assert.ok(!h.names().includes('showButton'));
  });
});

describe('a button that is up', () => {
  test(`is taken away after ${takeAwayMs} ms when nobody clicks it`, async () => {
    const h = await withButtonUp();
    h.clock.advance(takeAwayMs - 1);
    assert.deepEqual(h.calls, []);
    h.clock.advance(1);
    await settle();
    assert.deepEqual(h.calls, [['hideButton']]);
    assert.deepEqual(h.log, ['button: nobody wanted it, taking it away']);
    await h.controller.handleClick();
    assert.deepEqual(h.log.at(-1), 'button: a click with no button up');
  });

  test('a second gesture moves it, holds the new text and restarts the timer', async () => {
    const answers = [selection, { text: 'other words', rect: null, sourceId: 3 }];
    const h = await withButtonUp({ readSelection: () => answers.shift() });
    h.clock.advance(5_000);
    await h.controller.handleGesture({ x: 10, y: 20 });
    assert.deepEqual(h.calls.at(-1), ['showButton', { x: 22, y: 32 }]);
    h.clock.advance(takeAwayMs - 1);
    assert.ok(!h.names().includes('hideButton'));
    await h.controller.handleClick();
    assert.deepEqual(h.calls.at(-1), ['openMenu', { text: 'other words', sourceId: 3, at: { x: 22, y: 32 } }]);
    assert.equal(h.clock.pending(), 0);
  });

  test('stays where it is, with its timer, when a later gesture finds nothing', async () => {
    const answers = [selection, null];
    const h = harness({ readSelection: () => answers.shift(), copyMenuEnabled: false });
    await h.controller.handleGesture({ x: 0, y: 0 });
    h.clock.advance(4_000);
    await h.controller.handleGesture({ x: 900, y: 900 });
    assert.deepEqual(h.log, ['button: no selection to offer anything for']);
    assert.equal(h.names().filter((n) => n === 'showButton').length, 1);
    h.clock.advance(4_000);
    await settle();
    assert.deepEqual(h.names().at(-1), 'hideButton');
  });

  test('that could not be shown is forgotten at once', async () => {
    const h = harness({ showButton: new Error('no screen') });
    await h.controller.handleGesture({ x: 0, y: 0 });
    assert.deepEqual(h.log, ['button: could not be shown']);
    assert.equal(h.clock.pending(), 0);
    await h.controller.handleClick();
    assert.deepEqual(h.log.at(-1), 'button: a click with no button up');
  });

  test('a show that fails after a newer gesture began leaves the newer one alone', async () => {
    const shows = [deferred(), deferred()];
    const queue = [...shows];
    const h = harness({ showButton: () => queue.shift().promise });
    const first = h.controller.handleGesture({ x: 0, y: 0 });
    await settle();
    const second = h.controller.handleGesture({ x: 0, y: 0 });
    shows[0].reject(new Error('slow screen'));
    await first;
    await settle();
    shows[1].resolve();
    await second;
    assert.deepEqual(h.log, ['button: could not be shown']);
    await h.controller.handleClick();
    assert.deepEqual(h.names().at(-1), 'openMenu');
  });

  test('that cannot be taken away is only logged', async () => {
    const h = await withButtonUp({ hideButton: new Error('gone') });
    await h.controller.hide();
    assert.deepEqual(h.log, ['button: could not be taken away']);
    assert.equal(h.clock.pending(), 0);
  });

  test('a dismiss takes it away and names the reason', async () => {
    const h = await withButtonUp();
    await h.controller.handleDismiss('scroll');
    assert.deepEqual(h.calls, [['hideButton']]);
    assert.deepEqual(h.log, ['button: dismissed (scroll)']);
  });

  test('taking away with no button up neither logs nor calls the native side', async () => {
    const h = harness();
    await h.controller.hide();
    await h.controller.handleDismiss('key');
    assert.deepEqual(h.calls, []);
    assert.deepEqual(h.log, []);
  });
});

describe('a double copy', () => {
  const event = { x: 40, y: 50, changeCount: 12 };

  test('takes the button away first, then opens the menu at its point on the copied text', async () => {
    const h = await withButtonUp();
    await h.controller.handleDoubleCopy(event);
    assert.deepEqual(h.calls, [
      ['hideButton'],
      ['clipboardText', 12],
      ['openMenu', { text: copied.text, sourceId: 9, at: { x: 40, y: 50 } }],
    ]);
    assert.equal(h.clock.pending(), 0);
    await h.controller.handleClick();
    assert.deepEqual(h.log, ['button: a click with no button up']);
  });

  test('while a run is in flight the clipboard is not read at all and the button stays', async () => {
    const h = await withButtonUp();
    h.state.busy = true;
    await h.controller.handleDoubleCopy(event);
    assert.deepEqual(h.calls, []);
    assert.deepEqual(h.log, ['double copy: a run is in flight, the clipboard is not read at all']);
    assert.equal(h.clock.pending(), 1);
  });

  for (const [name, answer] of [
    ['no text', null],
    ['a blank text', { text: '  ', sourceId: 4 }],
    ['a failed read', new Error('the native call failed')],
  ]) {
    test(`with ${name} on the clipboard opens nothing`, async () => {
      const h = harness({ clipboardText: answer });
      await h.controller.handleDoubleCopy(event);
      assert.deepEqual(h.names(), ['clipboardText']);
      assert.deepEqual(h.log, ['double copy: the clipboard holds no text']);
    });
  }

  test('overtaken while the clipboard is read opens nothing', async () => {
    const read = deferred();
    const h = harness({ clipboardText: () => read.promise });
    const copy = h.controller.handleDoubleCopy(event);
    await settle();
    await h.controller.handleGesture({ x: 0, y: 0 });
    read.resolve(copied);
    await copy;
    assert.deepEqual(h.log, ['double copy: something else happened while the clipboard was read']);
    assert.ok(!h.names().includes('openMenu'));
    assert.deepEqual(h.names().at(-1), 'showButton');
  });

  test('passes a menu that fails on to its caller', async () => {
    const h = harness({ openMenu: new Error('menu broke') });
    await assert.rejects(h.controller.handleDoubleCopy(event), /menu broke/);
  });
});

describe('a click on the button', () => {
  test('while a run is in flight is dropped and forgets the button', async () => {
    const h = await withButtonUp();
    h.state.busy = true;
    await h.controller.handleClick();
    assert.deepEqual(h.calls, []);
    assert.equal(h.clock.pending(), 0);
    h.state.busy = false;
    await h.controller.handleClick();
    assert.deepEqual(h.log, ['button: a run is in flight, this click is dropped', 'button: a click with no button up']);
  });

  test('does not ask the native side to hide a button it has already hidden', async () => {
    const h = await withButtonUp();
    await h.controller.handleClick();
    assert.deepEqual(h.names(), ['openMenu']);
    assert.equal(h.clock.pending(), 0);
  });

  for (const [name, answer] of [
    ['nothing', null],
    ['a blank text', { text: '\n', sourceId: 2 }],
    ['a failed copy', new Error('the native call failed')],
  ]) {
    test(`on a copying button that copies ${name} shows the empty-selection error`, async () => {
      const h = await withButtonUp({ readSelection: null, copySelection: answer });
      await h.controller.handleClick();
      assert.deepEqual(h.names(), ['copySelection', 'showEmptySelection']);
      assert.deepEqual(h.log, ['button: nothing to work on after all']);
    });
  }

  test('overtaken while it copies opens nothing', async () => {
    const copy = deferred();
    const h = await withButtonUp({ readSelection: null, copySelection: () => copy.promise });
    const click = h.controller.handleClick();
    await settle();
    await h.controller.handleDismiss('key');
    copy.resolve(copied);
    await click;
    assert.deepEqual(h.log, ['button: the click was overtaken while it was copying']);
    assert.deepEqual(h.names(), ['copySelection']);
  });

  test('passes a menu that fails on to its caller', async () => {
    const h = await withButtonUp({ openMenu: new Error('menu broke') });
    await assert.rejects(h.controller.handleClick(), /menu broke/);
  });
});

// The toast window as a panel on a real X desktop: placed at the bottom corner
// of the work area, floating above the others, never taking the focus, hidden
// on request, and kept alive through a close request.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  cardinals,
  closeWindow,
  evalIn,
  invokeIn,
  isMapped,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  windowInfo,
  xid,
} from './lib.mjs';

let app;
let toast;
let mousepad;
let workArea;

const activeWindow = async () => Number((await tool('xdotool', ['getactivewindow'])).trim());

async function show(rtl, height = 120) {
  assert.deepEqual(await invokeIn('toast', 'show_panel', { label: 'toast', height, rtl }), {
    ok: null,
  });
}

async function hidden() {
  await waitFor(async () => !(await isMapped(toast)), 10_000, 'the toast to be unmapped');
}

// The frame a request gets: at least 48 plus 40 for the box's margins, at
// most the work area's height.
const expectedFrame = (rtl, box) => {
  const [x, y, width, height] = workArea;
  const tall = Math.min(Math.max(box, 48) + 40, height);
  return { x: rtl ? x : x + width - 420, y: y + height - tall, width: 420, height: tall };
};

async function placedAt(rtl, box = 120) {
  const want = expectedFrame(rtl, box);
  return waitFor(
    async () => {
      const w = await windowInfo(toast);
      const at = { x: w.x, y: w.y, width: w.width, height: w.height };
      return w.mapState === 'IsViewable' && JSON.stringify(at) === JSON.stringify(want) ? w : null;
    },
    10_000,
    `the toast at ${JSON.stringify(want)}`,
  );
}

before(async () => {
  app = await Ortavo.start();
  toast = await xid('toast');
  workArea = (await cardinals(null, '_NET_WORKAREA')).slice(0, 4);
  mousepad = await startWithWindow('mousepad', []);
  await tool('xdotool', ['mousemove', '200', '200']);
});

after(async () => {
  if (mousepad) await stopProcess(mousepad.proc);
  await app?.stop();
});

describe('the toast panel', () => {
  test('is hidden until the first show_panel', async () => {
    assert.equal(await isMapped(toast), false);
  });

  test('shows at the bottom right of the work area, above the others, without taking the focus', async () => {
    await tool('xdotool', ['windowactivate', '--sync', String(mousepad.window)]);
    await waitFor(async () => (await activeWindow()) === mousepad.window, 10_000, 'mousepad active');
    await show(false);
    const w = await placedAt(false);
    for (const atom of ['ABOVE', 'SKIP_TASKBAR', 'SKIP_PAGER'].map((a) => `_NET_WM_STATE_${a}`))
      assert.ok(w.state.includes(atom), `the toast lacks ${atom}: ${w.state}`);
    assert.equal(w.desktop, 0xffffffff, 'the toast is on every desktop');
    // Give the window manager a moment in which a wrong focus would show.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await activeWindow(), mousepad.window);
  });

  test('its first click reaches the page while the editor keeps the focus', async () => {
    assert.equal(await activeWindow(), mousepad.window);
    await evalIn(
      'toast',
      `window.__clicks = 0;
       window.addEventListener('mousedown', () => window.__clicks++, { capture: true });`,
    );
    const w = await placedAt(false);
    await tool('xdotool', ['mousemove', String(w.x + 10), String(w.y + w.height - 10), 'click', '1']);
    await waitFor(async () => (await evalIn('toast', 'return window.__clicks')) === 1, 10_000, 'the click');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await activeWindow(), mousepad.window);
    await tool('xdotool', ['mousemove', '200', '200']);
  });

  test('hides on request, and hiding a hidden panel is no error', async () => {
    assert.deepEqual(await invokeIn('toast', 'hide_panel', { label: 'toast' }), { ok: null });
    await hidden();
    assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
  });

  test('refuses another label and moves nothing', async () => {
    for (const [cmd, args] of [
      ['show_panel', { label: 'settings', height: 120, rtl: false }],
      ['hide_panel', { label: 'settings' }],
    ])
      assert.deepEqual(await invokeIn('core', cmd, args), { err: 'there is no panel called settings' });
    assert.equal(await isMapped(toast), false);
  });

  test('a close request hides it without destroying it, and it shows again', async () => {
    await show(false);
    await placedAt(false);
    await closeWindow(toast);
    await hidden();
    assert.equal(await xid('toast'), toast);
    await show(false);
    await placedAt(false);
  });

  test('every show places it afresh, growing and shrinking with the box', async () => {
    for (const box of [0, 5000, 120]) {
      await show(false, box);
      await placedAt(false, box);
    }
  });

  test('with rtl it sits at the bottom left of the work area', async () => {
    await show(true);
    await placedAt(true);
    assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
    await hidden();
  });
});

// The floating button in the real program over mousepad: it shows where the
// core page asks, clamped into the screen, above every window and on every
// workspace, with no black corners; a click on it leaves mousepad focused
// with its selection, reaches the core page and hides the button; hide_button
// hides it; other windows may not show or hide it. Needs the accessibility
// bus (desktop-session --a11y): the selection is read through it, and the tap
// that shows whether the program thinks the button is visible waits for it.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  evalIn,
  invokeIn,
  launch,
  refusal,
  searchWindows,
  sleep,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  ancestors,
  recordCoreEvents,
  windowFrame,
  windowInfo,
  buttonWindows,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-button-'));
const shots = join(buildDir, 'screenshots', 'button');
const size = 28;
const events = ['ortavo://button-click', 'ortavo://dismiss'];

/** The colour of one pixel of a PNG file, as ImageMagick names it. */
const pixel = async (file, x, y) => (await tool('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:'])).trim();


/** Shows the button at (x, y) from the core page; answers its window once it is on screen. */
async function showAt(app, x, y) {
  assert.deepEqual(await invokeIn('core', 'show_button', { x, y }), { ok: null });
  return waitFor(async () => {
    const [found] = await buttonWindows(app.pid);
    return found && (await windowInfo(found)).mapState === 'IsViewable' ? found : null;
  }, 5_000, 'the button on screen');
}

/**
 * Shows the button at `at` over a plain part of a window, writes the screen
 * around it to `name`.png and checks that its cut-away corners show what lies
 * behind (black where they did not).
 */
async function checkCornersOnScreen(app, at, name) {
  await showAt(app, at.x, at.y);
  const margin = 8;
  const file = join(shots, `${name}.png`);
  mkdirSync(shots, { recursive: true });
  // Mapped is not yet painted: the screen is read until the button shows on it.
  const behind = await waitFor(async () => {
    await tool('import', ['-window', 'root', '-crop', `${size + 2 * margin}x${size + 2 * margin}+${at.x - margin}+${at.y - margin}`,
      '+repage', file]);
    const around = await pixel(file, 2, 2);
    return (await pixel(file, margin + size / 2, margin + 3)) !== around && around;
  }, 5_000, 'the button drawn on screen');
  assert.equal(await pixel(file, margin, margin), behind, 'the top-left corner is cut away');
  assert.equal(await pixel(file, margin + size - 1, margin + size - 1), behind, 'the bottom-right corner is cut away');
  assert.notEqual(await pixel(file, margin + size / 2, margin + 3), behind, 'the button itself is drawn');
}

/** Starts mousepad on a short file; answers it with its frame. */
async function startMousepad() {
  const file = join(scratch, 'words.txt');
  writeFileSync(file, `alpha bravo charlie\n${'\n'.repeat(40)}`);
  const mousepad = await startWithWindow('mousepad', [file]);
  return { ...mousepad, frame: await windowFrame(mousepad.window) };
}

after(() => rmSync(scratch, { recursive: true, force: true }));

describe('the floating button over mousepad', () => {
  let app;
  let mousepad;
  let frame;

  const received = async () => (await evalIn('core', 'return window.__button')).map(({ event, payload }) => ({ event, payload }));
  const clear = () => evalIn('core', 'window.__button = []; return true');
  const show = (x, y) => invokeIn('core', 'show_button', { x, y });
  const buttons = () => buttonWindows(app.pid);
  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);
  const activeWindow = async () => Number((await xdotool('getactivewindow')).trim());

  /** Whether `id` is the top-most child of the root window (xwininfo lists them from the top down). */
  async function onTopOfAll(id) {
    const tree = await tool('xwininfo', ['-root', '-children']);
    const stack = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1]));
    const mousepadFrame = (await ancestors(mousepad.window)).at(-2);
    assert.ok(stack.includes(mousepadFrame), 'mousepad is stacked');
    return stack[0] === id;
  }
  const theButton = async () => {
    const found = await buttons();
    assert.equal(found.length, 1, `one button window, found ${found.length}`);
    return found[0];
  };

  /** Whether the program holds the button for visible: a wheel step dismisses only a visible button. */
  async function tapSeesButton() {
    await clear();
    await xdotool('mousemove', frame.x + 300, frame.y + frame.height - 60);
    await xdotool('click', 4);
    // A visible button's dismissal comes at once; that none comes for a
    // hidden one only the time allowed can show.
    const dismissed = async () => (await received()).some((e) => e.event === 'ortavo://dismiss' && e.payload.reason === 'scroll');
    const seen = await waitFor(dismissed, 600, 'a dismissal').catch(() => false);
    await clear();
    return seen;
  }

  before(async () => {
    app = await Ortavo.start();
    mousepad = await startMousepad();
    frame = mousepad.frame;
    await recordCoreEvents('__button', events);
    // Gestures off: the tap then hears the user only while the button shows.
    const config = { floatingButton: false, buttonDelayMs: 0, doubleCopy: false, excluded: [] };
    assert.deepEqual(await invokeIn('core', 'set_desktop_config', { config }), { ok: null });
    await app.waitForLog(/^native input: the event tap is listening$/);
  });

  after(async () => {
    if (mousepad) await stopProcess(mousepad.proc);
    await app?.stop();
  });

  beforeEach(async () => {
    await invokeIn('core', 'hide_button');
    await focusMousepad();
    await clear();
  });

  test('it shows where asked, clamped into the screen, above every window and on every workspace', async () => {
    const at = { x: frame.x + 160, y: frame.y + 200 };
    const id = await showAt(app, at.x, at.y);
    const info = await windowInfo(id);
    assert.deepEqual([info.x, info.y, info.width, info.height], [at.x, at.y, size, size]);
    assert.ok(await onTopOfAll(id), 'the button is above every window');

    // Above mousepad even once mousepad is raised again, and on another workspace.
    await xdotool('windowraise', mousepad.window);
    await focusMousepad();
    assert.ok(await onTopOfAll(id), 'still above every window after mousepad was raised');
    await xdotool('set_desktop', 1);
    try {
      await waitFor(async () => (await windowInfo(mousepad.window)).mapState !== 'IsViewable', 5_000,
        'mousepad to leave with its workspace');
      assert.equal((await windowInfo(id)).mapState, 'IsViewable', 'the button stays on the other workspace');
      assert.ok(await onTopOfAll(id), 'and above every window there');
    } finally {
      await xdotool('set_desktop', 0);
    }

    // A wanted corner left of the screen and below it: the one window moves into the screen.
    const screen = (await xdotool('getdisplaygeometry')).trim().split(/\s+/).map(Number);
    assert.deepEqual(await show(-50, screen[1] + 40), { ok: null });
    assert.equal(await theButton(), id, 'the same window moved');
    await waitFor(async () => {
      const moved = await windowInfo(id);
      return moved.x === 0 && moved.y === screen[1] - size;
    }, 5_000, 'the button at the bottom-left corner of the screen');
  });

  test('over mousepad its rounded corners show what lies behind, not black', async () => {
    await xdotool('mousemove', frame.x + 10, frame.y + frame.height - 10);
    await checkCornersOnScreen(app, { x: frame.x + 200, y: frame.y + 240 }, 'over-mousepad');
  });

  test('a click on it leaves mousepad focused with its selection, tells the core page once and hides it', async () => {
    // "bravo" on the first line, selected from the keyboard.
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+Right', 'Right', 'ctrl+shift+Right');
    const selected = await waitFor(async () => (await invokeIn('core', 'read_selection')).ok, 5_000, 'a selection');
    assert.equal(selected.text, 'bravo');
    assert.ok(selected.rect, `the selection's bounds: ${JSON.stringify(selected)}`);
    const word = { x: Math.round(selected.rect.x + selected.rect.width), y: Math.round(selected.rect.y + selected.rect.height) };
    const at = { x: word.x + 6, y: word.y + 6 };
    const id = await showAt(app, at.x, at.y);
    assert.ok(await tapSeesButton(), 'the tap holds the shown button for visible');

    await clear();
    await xdotool('mousemove', at.x + 14, at.y + 14);
    await xdotool('click', 1);
    await waitFor(async () => (await received()).length > 0, 5_000, 'the click at the core page');
    // Nothing more is to come: a dismissal after the click would be here by now.
    await sleep(400);
    assert.deepEqual(await received(), [{ event: 'ortavo://button-click', payload: {} }]);
    assert.equal(await activeWindow(), mousepad.window, 'mousepad keeps the focus');
    assert.equal((await invokeIn('core', 'read_selection')).ok?.text, 'bravo', 'and its selection');
    assert.equal((await windowInfo(id)).mapState, 'IsUnMapped', 'the button is hidden');
    assert.equal(await tapSeesButton(), false, 'the program holds the button for hidden');
  });

  test('hide_button hides it', async () => {
    const id = await showAt(app, frame.x + 100, frame.y + 300);
    assert.deepEqual(await invokeIn('core', 'hide_button'), { ok: null });
    await waitFor(async () => (await windowInfo(id)).mapState === 'IsUnMapped', 5_000, 'the button to go');
    assert.equal(await tapSeesButton(), false, 'the program holds the button for hidden');
    assert.deepEqual(await invokeIn('core', 'hide_button'), { ok: null }, 'hiding it again is no error');
  });

  test('the settings and toast windows may neither show nor hide it', async () => {
    const at = { x: frame.x + 100, y: frame.y + 300 };
    for (const label of ['settings', 'toast']) {
      assert.deepEqual(await invokeIn(label, 'show_button', at), { err: refusal }, label);
      assert.deepEqual(await invokeIn(label, 'hide_button'), { err: refusal }, label);
    }
    const hidden = await buttons();
    for (const id of hidden) assert.equal((await windowInfo(id)).mapState, 'IsUnMapped');
    assert.equal(await tapSeesButton(), false, 'a refused show shows nothing');

    const id = await showAt(app, at.x, at.y);
    for (const label of ['settings', 'toast'])
      assert.deepEqual(await invokeIn(label, 'hide_button'), { err: refusal }, label);
    // A hide that got through would have unmapped it by now.
    await sleep(200);
    assert.equal((await windowInfo(id)).mapState, 'IsViewable', 'a refused hide hides nothing');
    assert.ok(await tapSeesButton(), 'and the program still holds it for visible');
  });
});

describe('the floating button under a compositor', () => {
  let compositor;
  let app;
  let mousepad;

  before(async () => {
    // Running before the program starts, so that the button gets a window with an alpha channel.
    compositor = launch('xcompmgr', []);
    // It names the window that holds the compositing manager's selection.
    await waitFor(async () => {
      if (!compositor.alive()) throw new Error(`xcompmgr ended: ${compositor.stderr()}`);
      return (await searchWindows(['--name', '^xcompmgr$'])).length > 0;
    }, 10_000, 'the compositor');
    app = await Ortavo.start();
    mousepad = await startMousepad();
  });

  after(async () => {
    if (mousepad) await stopProcess(mousepad.proc);
    await app?.stop();
    if (compositor) await stopProcess(compositor);
  });

  test('its window has an alpha channel and its rounded corners show what lies behind', async () => {
    const { frame } = mousepad;
    await xdotool('mousemove', frame.x + 10, frame.y + frame.height - 10);
    await checkCornersOnScreen(app, { x: frame.x + 200, y: frame.y + 240 }, 'over-mousepad-composited');
    const [id] = await buttonWindows(app.pid);
    assert.match(await tool('xwininfo', ['-id', String(id)]), /Depth: 32\b/);
  });
});

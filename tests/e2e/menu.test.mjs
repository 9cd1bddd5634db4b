// The action menu in the real program over mousepad: show_menu opens it at a
// point, answers only once it has closed, and a pick with the keyboard sends
// the item's id to the core page, as do its key and a click; mousepad keeps
// the focus, so what is typed next lands there. Opened on a press of the
// floating button, it outlives the release, however long the press is held,
// and a release on an item picks it.
// Escape or a click outside sends nothing; a second show_menu while one is
// open answers false, as does one that cannot take the pointer from another
// client; the core page's other commands are answered meanwhile.
// Needs the accessibility bus (desktop-session --a11y) to read mousepad's text.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  buttonWindows,
  closeEditor,
  evalIn,
  invokeIn,
  isMapped,
  recordCoreEvents,
  searchWindows,
  sleep,
  startWithWindow,
  tool,
  waitFor,
  windowFrame,
  windowInfo,
  menuWindows,
  startLineProbe,
  xdotool,
} from './lib.mjs';

const execFileP = promisify(execFile);
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-menu-'));
const shots = join(buildDir, 'screenshots', 'menu');
const text = 'alpha bravo charlie\n';

const items = [
  { id: 'e2e:first', title: 'First action', key: '1' },
  { id: 'e2e:second', title: 'Second action', key: '2' },
  { separator: true },
  { id: 'e2e:off', title: 'Switched off', enabled: false },
  { title: 'More', children: [{ id: 'e2e:inner', title: 'Inner action' }] },
  { id: 'e2e:last', title: 'Last action', key: '4' },
];

after(() => rmSync(scratch, { recursive: true, force: true }));

/** The screen's pixels in `crop` (WxH+X+Y), as RGBA bytes. */
const pixels = async (crop) =>
  (await execFileP('import', ['-window', 'root', '-crop', crop, '+repage', '-depth', '8', 'rgba:-'], { encoding: 'buffer', maxBuffer: 16 << 20 })).stdout;

/** How many colours RGBA bytes hold. */
function colours(rgba) {
  const seen = new Set();
  for (let i = 0; i + 4 <= rgba.length; i += 4) seen.add(rgba.readUInt32LE(i));
  return seen.size;
}

describe('the action menu over mousepad', () => {
  let app;
  let mousepad;
  let frame;

  const activeWindow = async () => Number((await xdotool('getactivewindow')).trim());
  const picks = async () => (await evalIn('core', 'return window.__menu'))
    .filter(({ event }) => event === 'ortavo://menu-pick').map(({ event, payload }) => ({ event, payload }));

  /** Sends show_menu from the core page without waiting for its answer, which comes once the menu closed. */
  async function openMenu(args) {
    await evalIn(
      'core',
      `window.__answer = undefined;
       __ORTAVO__.invoke('show_menu', ${JSON.stringify(args)}).then(
         (ok) => { window.__answer = { ok }; }, (err) => { window.__answer = { err: String(err) }; });
       return true`,
    );
    return waitFor(async () => (await menuWindows(app.pid))[0], 5_000, 'the menu on screen');
  }
  const answer = () => evalIn('core', 'return window.__answer ?? null');
  const answered = () => waitFor(answer, 5_000, 'the answer of show_menu');

  /** Mousepad's whole text, read through its selection. */
  async function mousepadText() {
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    const read = await waitFor(async () => (await invokeIn('core', 'read_selection')).ok, 5_000, 'the text selected');
    await xdotool('key', '--clearmodifiers', 'ctrl+End');
    return read.text;
  }

  before(async () => {
    app = await Ortavo.start();
    const file = join(scratch, 'words.txt');
    writeFileSync(file, text);
    mousepad = await startWithWindow('mousepad', [file]);
    frame = await windowFrame(mousepad.window);
    await recordCoreEvents('__menu', ['ortavo://menu-pick', 'ortavo://button-click']);
  });

  after(async () => {
    await closeEditor(mousepad);
    await app?.stop();
  });

  beforeEach(async () => {
    await xdotool('windowactivate', '--sync', mousepad.window);
    await evalIn('core', 'window.__menu = []; return true');
  });

  test('opened at a point, an item picked with the keyboard reaches the core page and mousepad keeps the focus', async () => {
    assert.equal(await activeWindow(), mousepad.window);
    const at = { x: frame.x + 120, y: frame.y + 90 };
    const corner = `100x80+${at.x}+${at.y}`;
    const under = await pixels(corner);
    const id = await openMenu({ items, ...at });
    const info = await windowInfo(id);
    assert.ok(Math.abs(info.x - at.x) <= 4 && Math.abs(info.y - at.y) <= 4,
      `the menu's corner ${info.x},${info.y} is at ${at.x},${at.y}`);
    // Drawn once its corner differs from what lay there before and is more than a plain fill.
    await waitFor(async () => {
      const now = await pixels(corner);
      return !now.equals(under) && colours(now) > 8;
    }, 5_000, 'the menu drawn');
    mkdirSync(shots, { recursive: true });
    await tool('import', ['-window', 'root', '-crop', `${info.width + 40}x${info.height + 40}+${at.x - 20}+${at.y - 20}`,
      '+repage', join(shots, 'open-at-a-point.png')]);
    assert.equal(await answer(), null, 'show_menu answers only once the menu closed');
    assert.equal(await activeWindow(), mousepad.window, 'the open menu leaves mousepad active');

    await xdotool('key', 'Down', 'Down', 'Return');
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:second' } }]);
    assert.deepEqual(await menuWindows(app.pid), [], 'the menu is gone');
    assert.equal(await activeWindow(), mousepad.window, 'mousepad is the active window afterwards');

    // What comes next, as the paste would, lands in mousepad.
    await xdotool('key', '--clearmodifiers', 'ctrl+End');
    await xdotool('type', 'Z');
    await waitFor(async () => (await mousepadText()) === `${text}Z`, 5_000, 'the typed Z in mousepad');
    await xdotool('key', '--clearmodifiers', 'BackSpace');
  });

  test("an item's key picks it while the menu is open, and the key does not reach mousepad", async () => {
    await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
    await xdotool('key', '4');
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:last' } }]);
    assert.equal(await activeWindow(), mousepad.window);
    assert.equal(await mousepadText(), text);
  });

  test('a pick in a submenu sends its id', async () => {
    await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
    // The submenu is the third row the keys stop at: the separator and the disabled row are skipped.
    const shown = () => searchWindows(['--all', '--onlyvisible', '--pid', String(app.pid)]);
    const before = (await shown()).length;
    await xdotool('key', 'Down', 'Down', 'Down', 'Right');
    await waitFor(async () => (await shown()).length > before, 5_000, 'the submenu on screen');
    await xdotool('key', 'Return');
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:inner' } }]);
  });

  test('a click on an item picks it', async () => {
    const id = await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
    const info = await windowInfo(id);
    // GTK lets a click in the first half second after opening pass: its own
    // time, with nothing to see, so the case waits it out.
    await sleep(600);
    // One connection: the menu takes the move before the click.
    await xdotool('mousemove', info.x + 40, info.y + 18, 'click', 1);
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:first' } }]);
    assert.equal(await activeWindow(), mousepad.window);
  });

  for (const [way, close] of [
    ['Escape', () => xdotool('key', 'Escape')],
    ['a click outside', async () => {
      await sleep(600); // GTK's first half second, as above
      await xdotool('mousemove', frame.x + frame.width - 40, frame.y + frame.height - 40);
      await xdotool('click', 1);
    }],
  ]) {
    test(`${way} closes it, answers true and sends nothing`, async () => {
      await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
      await close();
      assert.deepEqual(await answered(), { ok: true });
      // A pick sent with the close would have reached the page by now.
      await sleep(300);
      assert.deepEqual(await picks(), []);
      assert.deepEqual(await menuWindows(app.pid), []);
      assert.equal(await activeWindow(), mousepad.window);
    });
  }

  /**
   * Presses the floating button and, with the press held, opens the menu the
   * click asks for; then calls `held` with the menu's window and lets go,
   * unless `held` answers true, having let go itself.
   */
  async function pressButtonForMenu(held) {
    const at = { x: frame.x + 300, y: frame.y + 120 };
    assert.deepEqual(await invokeIn('core', 'show_button', at), { ok: null });
    await waitFor(async () => (await Promise.all((await buttonWindows(app.pid)).map(isMapped))).includes(true), 5_000, 'the button on screen');
    await xdotool('mousemove', at.x + 14, at.y + 14);
    await xdotool('mousedown', 1);
    let released = false;
    try {
      await waitFor(async () => (await evalIn('core', 'return window.__menu')).length > 0, 5_000, 'the click at the core page');
      released = await held(await openMenu({ items, x: at.x, y: at.y + 40 }));
    } finally {
      if (!released) await xdotool('mouseup', 1);
    }
  }

  // Held past GTK's first half second, its release would count as a click outside.
  for (const [when, holdMs] of [['as soon as it shows', 0], ['after half a second more', 600]]) {
    test(`opened on a press of the floating button, it stays open when the button is let go ${when}`, async () => {
      await pressButtonForMenu(() => sleep(holdMs));
      assert.equal(await answer(), null, 'the menu is still open');
      assert.equal((await menuWindows(app.pid)).length, 1);
      // The keys come after the release: they reach the menu only if the release left it open.
      await xdotool('key', 'Down', 'Return');
      assert.deepEqual(await answered(), { ok: true });
      assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:first' } }]);
      assert.equal(await activeWindow(), mousepad.window);
    });
  }

  test('the press of the floating button dragged onto an item and let go there picks it', async () => {
    await pressButtonForMenu(async (id) => {
      const info = await windowInfo(id);
      await sleep(600); // GTK's first half second, as above
      await xdotool('mousemove', info.x + 40, info.y + 18, 'mouseup', 1);
      return true;
    });
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), [{ event: 'ortavo://menu-pick', payload: { id: 'e2e:first' } }]);
    assert.equal(await activeWindow(), mousepad.window);
  });

  /** Sends show_menu and waits for its answer, for a menu that cannot open. */
  async function askForMenu() {
    await evalIn('core', `window.__answer = undefined;
      __ORTAVO__.invoke('show_menu', ${JSON.stringify({ items, x: frame.x + 60, y: frame.y + 60 })}).then(
        (ok) => { window.__answer = { ok }; }, (err) => { window.__answer = { err: String(err) }; });
      return true`);
    return answered();
  }
  const notOpened = /^native menu: the action menu did not open: another client holds the pointer or the keyboard$/;

  test('a menu that cannot take the pointer from another program answers false at once and says why', async () => {
    // Mousepad holds the pointer while its button is down.
    await xdotool('mousemove', frame.x + 200, frame.y + 200);
    await xdotool('mousedown', 1);
    const before = app.readLog().filter((l) => notOpened.test(l)).length;
    try {
      assert.deepEqual(await askForMenu(), { ok: false });
    } finally {
      await xdotool('mouseup', 1);
    }
    assert.deepEqual(await menuWindows(app.pid), []);
    assert.deepEqual(await picks(), []);
    assert.equal(app.readLog().filter((l) => notOpened.test(l)).length, before + 1);
  });

  test('while another client holds a pointer grab no menu opens, and once it lets go one does', async () => {
    const grabber = await startLineProbe(join(buildDir, 'grab_probe'));
    try {
      assert.deepEqual(await grabber.send('grab-pointer'), { grabbed: true });
      for (let i = 0; i < 2; i++) {
        assert.deepEqual(await askForMenu(), { ok: false }, 'no menu, and the next call is not taken for one open');
        assert.deepEqual(await menuWindows(app.pid), []);
      }
      assert.deepEqual(await grabber.send('ungrab-pointer'), { ungrabbed: true });
      await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
      await xdotool('key', 'Escape');
      assert.deepEqual(await answered(), { ok: true });
    } finally {
      await grabber.stop();
    }
    assert.deepEqual(await picks(), []);
  });

  test('while it is open a second show_menu answers false and other commands are answered', async () => {
    const first = await openMenu({ items, x: frame.x + 60, y: frame.y + 60 });
    assert.deepEqual(await invokeIn('core', 'show_menu', { items }), { ok: false });
    const front = await invokeIn('core', 'frontmost_app');
    assert.ok(front.ok, `frontmost_app answered: ${JSON.stringify(front)}`);
    assert.deepEqual(await menuWindows(app.pid), [first], 'the first menu stays open, alone');
    assert.equal(await answer(), null, 'and its call still waits');

    await xdotool('key', 'Escape');
    assert.deepEqual(await answered(), { ok: true });
    // Once it closed, a new one opens; at the pointer when only x is given.
    await xdotool('mousemove', frame.x + 200, frame.y + 150);
    const id = await openMenu({ items, x: frame.x + 10 });
    const info = await windowInfo(id);
    assert.ok(Math.abs(info.x - (frame.x + 200)) <= 4 && Math.abs(info.y - (frame.y + 150)) <= 4,
      `at the pointer: ${info.x},${info.y}`);
    await xdotool('key', 'Escape');
    assert.deepEqual(await answered(), { ok: true });
    assert.deepEqual(await picks(), []);
  });
});

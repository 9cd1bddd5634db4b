// The toast window as a panel on a real X desktop: placed at the bottom corner
// of the work area, floating above the others, never taking the focus when
// shown, hidden on request, and kept alive through a close request. Without a
// compositor (openbox alone) only its box shows and takes clicks. A click into
// it takes the keyboard, and hiding it gives the keyboard back to the editor.
// Needs the accessibility bus (desktop-session --a11y) to read mousepad's text.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  Ortavo,
  ancestors,
  buildDir,
  cardinals,
  closeEditor,
  closeWindow,
  evalIn,
  invokeIn,
  isMapped,
  launch,
  menuWindows,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  windowInfo,
  windowUnderPointer,
  xdotool,
  xid,
  sleep,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-panel-'));
const shots = join(buildDir, 'screenshots', 'panel');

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

// The box a toast paints, 80 high at the bottom right of the panel with a soft
// shadow, as the toast page would paint it; script may set style properties
// under the pages' policy, which refuses only style attributes in markup.
const box = { width: 260, height: 80, inset: 16, colour: [0x1f, 0x23, 0x28] };

async function paintBox() {
  await evalIn(
    'toast',
    `document.getElementById('probe-box')?.remove();
     const box = document.createElement('div');
     box.id = 'probe-box';
     Object.assign(box.style, { position: 'fixed', bottom: '${box.inset}px', right: '${box.inset}px',
       width: '${box.width}px', height: '${box.height}px', background: '#1f2328', borderRadius: '12px',
       boxShadow: '0 4px 16px rgba(0, 0, 0, 0.35)' });
     document.body.append(box);
     return true;`,
  );
}

/** Points of the panel's frame: inside the box, and beside it. */
function boxPoints(w) {
  const right = w.x + w.width - box.inset;
  const bottom = w.y + w.height - box.inset;
  return {
    inside: { x: right - box.width / 2, y: bottom - box.height / 2 },
    beside: { x: w.x + 30, y: w.y + 20 },
  };
}

/** The whole screen as a PNG under build/screenshots/panel, and its pixels. */
async function captureRoot(name) {
  mkdirSync(shots, { recursive: true });
  const file = join(shots, `${name}.png`);
  await tool('import', ['-window', 'root', file]);
  const { stdout } = await promisify(execFile)('convert', [file, '-depth', '8', 'ppm:-'], {
    encoding: 'buffer',
    maxBuffer: 64 << 20,
  });
  const header = stdout.subarray(0, 32).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  const [width, offset] = [Number(header[1]), header[0].length];
  return {
    file,
    at: ({ x, y }) => [...stdout.subarray(offset + (y * width + x) * 3, offset + (y * width + x) * 3 + 3)],
  };
}

/** The extents of a window's bounding shape, {width, height, x, y}; null when it has none. */
async function shapeExtents(id) {
  const out = await tool('xwininfo', ['-shape', '-id', String(id)]);
  const m = out.match(/Window shape extents:\s+(\d+)x(\d+)([+-]\d+)([+-]\d+)/);
  return m ? { width: Number(m[1]), height: Number(m[2]), x: Number(m[3]), y: Number(m[4]) } : null;
}

/** The box's place in a panel window of `w`'s size. */
const boxInWindow = (w) => ({
  width: box.width,
  height: box.height,
  x: w.width - box.inset - box.width,
  y: w.height - box.inset - box.height,
});

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);
const isBlack = (rgb) => rgb.every((v) => v < 16);

/** Mousepad's whole text, read through its accessibility tree. */
async function mousepadText() {
  await xdotool('windowactivate', '--sync', mousepad.window);
  await xdotool('key', '--clearmodifiers', 'ctrl+a');
  const r = await invokeIn('core', 'read_selection');
  await xdotool('key', '--clearmodifiers', 'ctrl+Home');
  return r.ok?.text;
}
const textBecomes = (want, what) => waitFor(async () => (await mousepadText()) === want, 10_000, what);

before(async () => {
  const file = join(scratch, 'words.txt');
  writeFileSync(file, 'alpha bravo charlie\n');
  app = await Ortavo.start();
  toast = await xid('toast');
  workArea = (await cardinals(null, '_NET_WORKAREA')).slice(0, 4);
  mousepad = await startWithWindow('mousepad', [file]);
  await tool('xdotool', ['mousemove', '200', '200']);
});

after(async () => {
  await closeEditor(mousepad);
  await app?.stop();
  rmSync(scratch, { recursive: true, force: true });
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
    await sleep(300);
    assert.equal(await activeWindow(), mousepad.window);
  });

  test('without a compositor only its box shows, and a click beside the box reaches the window below', async () => {
    // Mousepad's white page under the whole panel: black there would be the
    // transparent window drawn without a compositor.
    const [x, y, width, height] = workArea;
    await xdotool('windowmove', '--sync', mousepad.window, x + width - 700, y + height - 500);
    await xdotool('windowsize', '--sync', mousepad.window, 700, 500);
    await xdotool('windowactivate', '--sync', mousepad.window);
    await paintBox();
    await show(false, box.height);
    const w = await placedAt(false, box.height);
    const { inside, beside } = boxPoints(w);
    const shot = await waitFor(async () => {
      const s = await captureRoot('box-without-compositor');
      return near(s.at(inside), box.colour) && !isBlack(s.at(beside)) ? s : null;
    }, 10_000, 'the box alone on the screen');
    for (const corner of [{ x: w.x + 1, y: w.y + 1 }, { x: w.x + w.width - 2, y: w.y + w.height - 2 }])
      assert.ok(!isBlack(shot.at(corner)), `black at ${JSON.stringify(corner)} in ${shot.file}`);
    assert.deepEqual(await shapeExtents(toast), boxInWindow(w), 'the window is cut to the box, its shadow left out');

    const mousepadFrames = [mousepad.window, ...(await ancestors(mousepad.window))];
    const toastFrames = [toast, ...(await ancestors(toast))];
    assert.ok(mousepadFrames.includes(await windowUnderPointer(beside.x, beside.y)), 'beside the box is mousepad');
    assert.ok(toastFrames.includes(await windowUnderPointer(inside.x, inside.y)), 'the box is the toast');
    await tool('xdotool', ['mousemove', '200', '200']);
  });

  test('with a compositor it is not cut, and clicks beside the box still reach the window below; without one again it is', async () => {
    const w = await placedAt(false, box.height);
    const { inside, beside } = boxPoints(w);
    const compositor = launch('xcompmgr', []);
    try {
      await waitFor(async () => (await shapeExtents(toast)) === null, 10_000, 'the shape gone under a compositor');
      await waitFor(async () => {
        const s = await captureRoot('box-with-compositor');
        return near(s.at(inside), box.colour) && !isBlack(s.at(beside));
      }, 10_000, 'the box alone on the composited screen');
      const mousepadFrames = [mousepad.window, ...(await ancestors(mousepad.window))];
      assert.ok(mousepadFrames.includes(await windowUnderPointer(beside.x, beside.y)), 'beside the box is mousepad');
    } finally {
      await stopProcess(compositor);
    }
    await waitFor(async () => JSON.stringify(await shapeExtents(toast)) === JSON.stringify(boxInWindow(w)), 10_000,
      'the window cut to the box again');
    const shot = await captureRoot('box-after-compositor');
    assert.ok(near(shot.at(inside), box.colour) && !isBlack(shot.at(beside)), shot.file);
    await tool('xdotool', ['mousemove', '200', '200']);
  });

  const hides = [
    ['hide_panel', () => invokeIn('core', 'hide_panel', { label: 'toast' })],
    ['a close request', () => closeWindow(toast)],
  ];
  for (const [how, hide] of hides)
    test(`a click into it takes the keyboard to the page, and ${how} gives the keyboard back to the editor`, async () => {
      await xdotool('windowactivate', '--sync', mousepad.window);
      await show(false, box.height);
      await evalIn(
        'toast',
        `window.__keys = [];
         window.__clicks = 0;
         if (!window.__listening) {
           window.__listening = true;
           document.addEventListener('keydown', (e) => window.__keys.push(e.key));
           window.addEventListener('mousedown', () => window.__clicks++, { capture: true });
         }`,
      );
      const { inside } = boxPoints(await placedAt(false, box.height));
      await xdotool('mousemove', inside.x, inside.y, 'click', '1');
      await waitFor(async () => (await evalIn('toast', 'return window.__clicks')) === 1, 10_000, 'the click in the page');
      await waitFor(async () => (await activeWindow()) === toast, 10_000, 'the toast active');
      await xdotool('key', 'Escape');
      await waitFor(async () => (await evalIn('toast', 'return window.__keys')).includes('Escape'), 10_000,
        'Escape in the page');

      await hide();
      await hidden();
      await waitFor(async () => (await activeWindow()) === mousepad.window, 10_000, 'mousepad active again');
      // Typed without naming a window: the key goes wherever the keyboard is.
      await xdotool('key', 'ctrl+End', 'Q');
      await textBecomes('alpha bravo charlie\nQ', 'the typed key in mousepad');
      await xdotool('key', '--clearmodifiers', 'ctrl+End', 'BackSpace');
      await textBecomes('alpha bravo charlie\n', 'the key taken out again');
      assert.deepEqual(await evalIn('toast', 'return window.__keys'), ['Escape'], 'no later key reached the page');
      await tool('xdotool', ['mousemove', '200', '200']);
    });

  test('a select in it opens, takes its keys, and hiding still gives the keyboard back', async () => {
    await paintBox();
    await evalIn(
      'toast',
      `const select = document.createElement('select');
       select.id = 'probe-select';
       for (const v of ['one', 'two', 'three']) select.append(new Option(v, v));
       Object.assign(select.style, { position: 'fixed', bottom: '40px', right: '40px' });
       document.body.append(select);
       return true;`,
    );
    await xdotool('windowactivate', '--sync', mousepad.window);
    await show(false, box.height);
    const w = await placedAt(false, box.height);
    const [x, y] = await evalIn(
      'toast',
      `const r = document.getElementById('probe-select').getBoundingClientRect();
       return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`,
    );
    await xdotool('mousemove', w.x + x, w.y + y, 'click', '1');
    await waitFor(async () => (await activeWindow()) === toast, 10_000, 'the toast active');
    // The select's list is a menu window of its own, which grabs the keyboard.
    await waitFor(async () => (await menuWindows(app.pid)).some((id) => id !== toast), 10_000, "the select's list on screen");
    await captureRoot('select-open');
    await xdotool('key', 'Down', 'Return');
    await waitFor(async () => (await evalIn('toast', "return document.getElementById('probe-select').value")) === 'two',
      10_000, 'the second option picked from the keyboard');
    assert.equal(await activeWindow(), toast, 'the toast kept the keyboard through the list');
    assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
    await waitFor(async () => (await activeWindow()) === mousepad.window, 10_000, 'mousepad active again');
    await evalIn('toast', "document.getElementById('probe-select').remove(); return true;");
    await tool('xdotool', ['mousemove', '200', '200']);
  });

  test('once the user clicked into another window, hiding it takes the keyboard from nobody', async () => {
    const terminal = await startWithWindow('xterm', ['-geometry', '40x10+10+10']);
    try {
      await xdotool('windowactivate', '--sync', mousepad.window);
      await show(false, box.height);
      const { inside } = boxPoints(await placedAt(false, box.height));
      await xdotool('mousemove', inside.x, inside.y, 'click', '1');
      await waitFor(async () => (await activeWindow()) === toast, 10_000, 'the toast active');
      const t = await windowInfo(terminal.window);
      await xdotool('mousemove', t.x + 20, t.y + 20, 'click', '1');
      await waitFor(async () => (await activeWindow()) === terminal.window, 10_000, 'the terminal active');
      assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
      await hidden();
      // A focus handed back to the editor would show by now.
      await sleep(300);
      assert.equal(await activeWindow(), terminal.window, 'the editor took nothing back');
    } finally {
      await stopProcess(terminal.proc);
      await tool('xdotool', ['mousemove', '200', '200']);
    }
  });

  test('a show after the keyboard came back takes no keyboard', async () => {
    await show(false, box.height);
    await placedAt(false, box.height);
    // A focus taken with the show would show by now.
    await sleep(300);
    assert.equal(await activeWindow(), mousepad.window);
  });

  test('while it holds the keyboard, a paste and its undo still reach the editor', async (t) => {
    const clickIn = async () => {
      await show(false, box.height);
      const { inside } = boxPoints(await placedAt(false, box.height));
      await xdotool('mousemove', inside.x, inside.y, 'click', '1');
      await waitFor(async () => (await activeWindow()) === toast, 10_000, 'the toast active');
    };
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    const read = await waitFor(async () => {
      const r = await invokeIn('core', 'read_selection');
      return r.ok?.text === 'alpha' ? r.ok : null;
    }, 10_000, '"alpha" selected');

    await clickIn();
    const start = Date.now();
    assert.deepEqual(await invokeIn('core', 'replace_selection', { text: 'ALPHA', sourceId: read.sourceId }),
      { ok: 'pasted' });
    t.diagnostic(`the paste with the keyboard handed back first took ${Date.now() - start} ms`);
    assert.equal(await activeWindow(), mousepad.window);
    assert.equal(await isMapped(toast), false, 'the toast went away to give the keyboard back');
    await textBecomes('ALPHA bravo charlie\n', 'the pasted word');

    await clickIn();
    assert.deepEqual(await invokeIn('core', 'undo_in_front_app', { sourceId: read.sourceId }), { ok: true });
    await textBecomes('alpha bravo charlie\n', 'the word back');
    assert.deepEqual(app.readLog().filter((l) => l.includes('the toast still has the keyboard')), [],
      'the keyboard came back before the hand-back gave up');
    await tool('xdotool', ['mousemove', '200', '200']);
  });

  test('a read right after hiding the toast that holds the keyboard reads the editor', async () => {
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right');
    // As the toast's own buttons do: a click, the panel hidden, then the read.
    for (let round = 0; round < 5; round++) {
      await show(false, box.height);
      const { inside } = boxPoints(await placedAt(false, box.height));
      await xdotool('mousemove', inside.x, inside.y, 'click', '1');
      await waitFor(async () => (await activeWindow()) === toast, 10_000, 'the toast active');
      const read = await evalIn(
        'core',
        `await __ORTAVO__.invoke('hide_panel', { label: 'toast' });
         return await __ORTAVO__.invoke('read_selection');`,
      );
      assert.equal(read?.text, 'alpha', `round ${round}: ${JSON.stringify(read)}; ${app.readLog().slice(-8).join(' | ')}`);
    }
    await xdotool('key', '--clearmodifiers', 'ctrl+Home');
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

  test('is on every workspace at every show, and stays in view when the user switches workspaces', async () => {
    const desktops = (await cardinals(null, '_NET_NUMBER_OF_DESKTOPS'))[0];
    await tool('wmctrl', ['-n', '4']);
    await waitFor(async () => (await cardinals(null, '_NET_NUMBER_OF_DESKTOPS'))[0] === 4, 5_000, 'four workspaces');
    const switchTo = async (n) => {
      await tool('wmctrl', ['-s', String(n)]);
      await waitFor(async () => (await cardinals(null, '_NET_CURRENT_DESKTOP'))[0] === n, 5_000, `workspace ${n}`);
    };
    try {
      for (const [shownOn, thenOn] of [[0, 2], [1, 3], [3, 0]]) {
        await switchTo(shownOn);
        await show(false);
        const w = await placedAt(false);
        assert.equal(w.desktop, 0xffffffff, `shown on workspace ${shownOn}: ${JSON.stringify(w)}`);
        await switchTo(thenOn);
        assert.ok(await isMapped(toast), `shown on workspace ${shownOn}, gone on workspace ${thenOn}`);
        assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
        await hidden();
      }
    } finally {
      await switchTo(0);
      await tool('wmctrl', ['-n', String(desktops)]);
    }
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

  test('a core page ready after the toast has shown draws nothing ahead', async () => {
    const { spawn } = await import('node:child_process');
    const xev = spawn('stdbuf', ['-oL', 'xev', '-id', String(toast), '-event', 'structure', '-event', 'property'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let seen = '';
    xev.stdout.setEncoding('utf8');
    xev.stdout.on('data', (chunk) => (seen += chunk));
    try {
      // xev listens once it hears a property of ours change on the panel.
      await waitFor(async () => {
        await tool('xprop', ['-id', String(toast), '-f', '_ORTAVO_E2E_PING', '8s', '-set', '_ORTAVO_E2E_PING', 'ping']);
        return /PropertyNotify.*_ORTAVO_E2E_PING/s.test(seen);
      }, 5_000, 'xev to listen');
      assert.deepEqual(await invokeIn('core', 'diag_log', { label: 'core', line: 'core: ready' }), { ok: null });
      // Past the wait for an idle moment and the draw itself.
      await sleep(1_500);
      assert.doesNotMatch(seen, /MapNotify/);
      assert.equal(await isMapped(toast), false);
      // The watcher hears a show.
      await show(false);
      await waitFor(() => /MapNotify/.test(seen), 5_000, 'xev to hear the show');
      assert.deepEqual(await invokeIn('core', 'hide_panel', { label: 'toast' }), { ok: null });
      await hidden();
    } finally {
      xev.kill();
    }
  });
});

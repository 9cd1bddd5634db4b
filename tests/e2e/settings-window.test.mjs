// The settings window on a 1366 x 768 screen, a desktop of its own beside the
// session's: it opens inside the work area, centred there with its frame, at
// its designed width and the height that fits; a panel that reserves part of
// the screen moves it into the rest.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  cardinals,
  closeWindow,
  invokeIn,
  isMapped,
  launch,
  searchWindows,
  startDisplay,
  stopProcess,
  tool,
  waitFor,
  windowInfo,
  xid,
} from './lib.mjs';

const margin = 24;
const designed = { width: 760, height: 820 };

let desk;
let app;
let settings;
let sessionDisplay;

const workArea = async () => {
  const [x, y, width, height] = await cardinals(null, '_NET_WORKAREA');
  return { x, y, width, height };
};

/** The settings window in its frame, and its own area inside it. */
async function shown() {
  await waitFor(() => isMapped(settings), 10_000, 'the settings window on screen');
  const [left, right, top, bottom] = await waitFor(async () => {
    const extents = await cardinals(settings, '_NET_FRAME_EXTENTS');
    return extents.length === 4 && extents.every(Number.isFinite) ? extents : null;
  }, 5_000, 'its frame');
  const w = await windowInfo(settings);
  return {
    frame: { x: w.x - left, y: w.y - top, width: w.width + left + right, height: w.height + top + bottom },
    inner: { width: w.width, height: w.height },
  };
}

async function hide() {
  await closeWindow(settings);
  await waitFor(async () => !(await isMapped(settings)), 10_000, 'the settings window to hide');
}

/** Inside `area` by at least the margin on every side, centred to a pixel, as tall or as wide as that allows. */
function fitsCentred({ frame, inner }, area) {
  const room = { width: area.width - 2 * margin, height: area.height - 2 * margin };
  const says = JSON.stringify({ frame, inner, area });
  assert.ok(frame.x - area.x >= margin && frame.y - area.y >= margin, `too far up or left: ${says}`);
  assert.ok(frame.width <= room.width && frame.height <= room.height, `larger than the room: ${says}`);
  const centre = (from, size) => from + size / 2;
  assert.ok(Math.abs(centre(frame.x, frame.width) - centre(area.x, area.width)) <= 1, `not centred across: ${says}`);
  assert.ok(Math.abs(centre(frame.y, frame.height) - centre(area.y, area.height)) <= 1, `not centred down: ${says}`);
  for (const side of ['width', 'height'])
    assert.ok(
      inner[side] === designed[side] || frame[side] === room[side],
      `neither its designed ${side} nor all the room: ${says}`,
    );
}

before(async () => {
  desk = await startDisplay('1366x768');
  sessionDisplay = process.env.DISPLAY;
  process.env.DISPLAY = desk.display;
  app = await Ortavo.start();
  settings = await xid('settings');
});

after(async () => {
  await app?.stop();
  if (sessionDisplay !== undefined) process.env.DISPLAY = sessionDisplay;
  await desk?.stop();
});

describe('the settings window on a 1366 x 768 screen', () => {
  test('opens inside the screen, centred, at its designed width and the height that fits', async () => {
    const area = await workArea();
    assert.deepEqual(area, { x: 0, y: 0, width: 1366, height: 768 }, 'openbox alone takes nothing off the screen');
    assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
    const place = await shown();
    fitsCentred(place, area);
    assert.equal(place.inner.width, designed.width);
    assert.equal(place.frame.height, 768 - 2 * margin);
    await hide();
  });

  test('a panel that reserves the top and the left moves it into the rest, centred there, also where the user had moved it', async () => {
    assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
    await shown();
    await tool('xdotool', ['windowmove', '--sync', String(settings), '0', '0']);
    await hide();

    const dock = launch('xterm', ['-geometry', '20x2+600+300', '-T', 'ortavo-strut']);
    try {
      const [window] = await waitFor(async () => {
        const found = await searchWindows(['--name', '^ortavo-strut$']);
        return found.length ? found : null;
      }, 10_000, 'the panel window');
      // left, right, top, bottom, then where along each edge it reserves.
      const strut = [140, 0, 60, 0, 0, 767, 0, 0, 0, 1365, 0, 0];
      await tool('xprop', ['-id', String(window), '-f', '_NET_WM_STRUT_PARTIAL', '32c',
        '-set', '_NET_WM_STRUT_PARTIAL', strut.join(',')]);
      const area = await waitFor(async () => {
        const a = await workArea();
        return a.x === 140 && a.y === 60 ? a : null;
      }, 5_000, 'the work area without the panel');
      assert.deepEqual(area, { x: 140, y: 60, width: 1226, height: 708 });

      assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
      const place = await shown();
      fitsCentred(place, area);
      assert.equal(place.frame.height, 708 - 2 * margin);
      await hide();
    } finally {
      await stopProcess(dock);
    }
  });
});

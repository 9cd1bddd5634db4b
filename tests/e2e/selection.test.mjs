// The AT-SPI accessibility backend against real applications, read back
// through the selection probe: mousepad with a file of known text, selected
// by keys, by a double-click and through its own menu; xterm, which has no
// accessibility tree; and mousepad stopped with SIGSTOP, as a hung application.
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  buildDir,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
  windowInfo,
  xdotool,
} from './lib.mjs';

const probeProgram = join(buildDir, 'selection_probe');
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-selection-'));
const knownText = 'alpha bravo charlie delta\necho foxtrot golf hotel\n';

// Every call into an application is bounded by half a second (a second for
// one first met), and a read makes few calls before it gives up.
const hungAnswerMs = 3_000;

/** What the probe reads from the application `target` (a PID or "front"). */
async function probe(target, args = []) {
  return JSON.parse(await tool(probeProgram, [String(target), ...args]));
}

/** The probe's read, once `check` accepts it; the last one rejected shows in a time-out. */
function readWhen(target, check, what) {
  return waitFor(
    async () => {
      const { read } = await probe(target);
      if (!check(read)) throw new Error(`read ${JSON.stringify(read)}`);
      return read;
    },
    10_000,
    what,
  );
}



const setAccessibility = (on) =>
  tool('gdbus', [
    'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
    '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', 'IsEnabled',
    on ? '<true>' : '<false>',
  ]);

const inside = (point, rect) =>
  point.x >= rect.x &&
  point.x <= rect.x + rect.width &&
  point.y >= rect.y &&
  point.y <= rect.y + rect.height;

describe('reading the selection through AT-SPI', () => {
  let mousepad;
  let file;

  const focusMousepad = () => xdotool('windowactivate', '--sync', mousepad.window);

  /** Selects the first two words with the keyboard; answers the read. */
  async function selectFirstWords() {
    await focusMousepad();
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'ctrl+shift+Right', 'ctrl+shift+Right');
    return readWhen(mousepad.proc.pid, (r) => r.field?.text === 'alpha bravo', 'the first two words');
  }

  before(async () => {
    file = join(scratch, 'known.txt');
    writeFileSync(file, knownText);
    mousepad = await startWithWindow('mousepad', [file]);
  });

  after(async () => {
    if (mousepad) {
      process.kill(mousepad.proc.pid, 'SIGCONT');
      await stopProcess(mousepad.proc);
    }
    rmSync(scratch, { recursive: true, force: true });
  });

  describe('in mousepad', () => {
    test('answers the words selected by keys, with their range, role and window title', async () => {
      const read = await selectFirstWords();
      const { name, ...geometry } = await windowInfo(mousepad.window);
      assert.deepEqual(
        { ...read.field, bounds: undefined },
        {
          role: 'text',
          text: 'alpha bravo',
          range: { start: 0, length: 11 },
          bounds: undefined,
          secure: false,
          editable: true,
        },
      );
      assert.equal(read.window, name);
      const { x, y, width, height } = read.field.bounds;
      assert.ok(width > 0 && height > 0, JSON.stringify(read.field.bounds));
      assert.ok(
        inside({ x, y }, geometry) && inside({ x: x + width, y: y + height }, geometry),
        `${JSON.stringify(read.field.bounds)} inside ${JSON.stringify(geometry)}`,
      );
    });

    test('gives bounds where the words are on screen: a double-click in them selects the word there', async () => {
      const { bounds } = (await selectFirstWords()).field;
      // The middle of "bravo", characters 6 to 11 of the 11 selected.
      const point = {
        x: Math.round(bounds.x + (bounds.width * 8.5) / 11),
        y: Math.round(bounds.y + bounds.height / 2),
      };
      await xdotool('mousemove', point.x, point.y, 'click', '--repeat', 2, '--delay', 80, 1);
      const read = await readWhen(mousepad.proc.pid, (r) => r.field?.text === 'bravo', 'the clicked word');
      assert.deepEqual(read.field.range, { start: 6, length: 5 });
      assert.ok(inside(point, read.field.bounds), `${JSON.stringify(point)} in ${JSON.stringify(read.field.bounds)}`);
    });

    test('climbs from the field through its window to the application, and no further', async () => {
      await selectFirstWords();
      const { climb } = await probe(mousepad.proc.pid, ['--climb']);
      assert.deepEqual(climb.roles.slice(-2), ['frame', 'application'], JSON.stringify(climb.roles));
      assert.equal(climb.windowAmongThem, true);
      assert.equal(climb.value, knownText);
    });

    test('reads the application of the active window when asked for the front one', async () => {
      await selectFirstWords();
      const { pid, read } = await probe('front');
      assert.deepEqual({ pid, text: read.field?.text }, { pid: mousepad.proc.pid, text: 'alpha bravo' });
    });

    test('answers twenty repeated reads alike (their time is reported, not asserted)', async (t) => {
      await selectFirstWords();
      const { read, warm } = await probe(mousepad.proc.pid, ['--reads', 20]);
      assert.equal(read.field.text, 'alpha bravo');
      assert.equal(warm.alike, true);
      t.diagnostic(
        `warm selection read in mousepad: median ${warm.medianMs.toFixed(1)} ms, ` +
          `slowest ${warm.maxMs.toFixed(1)} ms over ${warm.reads} reads (first read ${read.ms.toFixed(1)} ms)`,
      );
    });

    test("lists the menu bar with each item's accelerator", async () => {
      await focusMousepad();
      const { menus } = await probe(mousepad.proc.pid, ['--menus']);
      assert.ok(Array.isArray(menus), JSON.stringify(menus));
      const edit = menus.find((m) => m.title === 'Edit');
      const item = (title) => edit?.items.find((i) => i.title === title);
      const control = { shift: false, control: true, alt: false, super: false };
      assert.deepEqual(item('Copy'), { title: 'Copy', enabled: true, binding: { key: 'c', ...control } });
      assert.deepEqual(item('Select All')?.binding, { key: 'a', ...control });
      assert.deepEqual(
        menus.find((m) => m.title === 'File')?.items.find((i) => i.title === 'Save As...')?.binding,
        { key: 's', ...control, shift: true },
      );
    });

    test('reads beside GTK\'s own accessibility bridge in the same process, over a connection of its own', async () => {
      await selectFirstWords();
      // The probe is a GTK program with its bridge on, as the program itself is.
      const { startError, read } = await probe(mousepad.proc.pid);
      assert.equal(startError, undefined);
      assert.equal(read.field.text, 'alpha bravo');
    });

    // Last here: GTK leaves the window without a focused widget after the press.
    test('presses a menu item as a click would: Select All selects the whole text', async () => {
      const { field } = await selectFirstWords();
      try {
        const answer = await probe(mousepad.proc.pid, ['--press', 'Edit/Select All']);
        assert.deepEqual(
          { pressed: answer.pressed, text: answer.fieldAfterPress },
          { pressed: true, text: knownText },
        );
      } finally {
        // A click in the text gives it the keyboard focus back.
        await xdotool('mousemove', Math.round(field.bounds.x + 2), Math.round(field.bounds.y + 2), 'click', 1);
      }
      await readWhen(mousepad.proc.pid, (r) => r.field?.role === 'text', 'the focus back in the text');
    });
  });

  describe('the session switch', () => {
    test('reads as on exactly while the session has accessibility switched on', async () => {
      assert.equal((await probe(mousepad.proc.pid)).on, true);
      await setAccessibility(false);
      try {
        assert.equal((await probe(mousepad.proc.pid)).on, false);
      } finally {
        await setAccessibility(true);
      }
      assert.equal((await probe(mousepad.proc.pid)).on, true);
    });
  });

  describe('without an answer', () => {
    test('says at once that xterm has no accessibility tree', async () => {
      const xterm = await startWithWindow('xterm', []);
      try {
        const { read } = await probe(xterm.proc.pid);
        assert.deepEqual(
          { error: read.error, field: read.field },
          { error: 'no application with that process id has an accessibility tree', field: undefined },
        );
        assert.ok(read.ms < hungAnswerMs, `${read.ms} ms`);
      } finally {
        await stopProcess(xterm.proc);
      }
    });

    test('fails within the time-out when mousepad is stopped, and reads again once it runs', async () => {
      process.kill(mousepad.proc.pid, 'SIGSTOP');
      try {
        const started = Date.now();
        const { read } = await probe(mousepad.proc.pid);
        const elapsed = Date.now() - started;
        assert.equal(read.error, 'the application does not answer');
        assert.ok(elapsed < hungAnswerMs, `${elapsed} ms`);
      } finally {
        process.kill(mousepad.proc.pid, 'SIGCONT');
      }
      await selectFirstWords();
    });
  });
});

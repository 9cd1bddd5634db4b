// The X11 workspace backend against real applications: mousepad and xterm,
// brought to the front in turn by the window manager, and read back through
// the workspace probe. Desktop files of our own go to the private
// XDG_DATA_HOME and are removed afterwards.

import assert from 'node:assert/strict';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  buildDir,
  startWithWindow,
  stopProcess,
  tool,
  waitFor,
} from './lib.mjs';

const probeProgram = join(buildDir, 'workspace_probe');
const applications = join(process.env.XDG_DATA_HOME, 'applications');
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-workspace-'));

/** What the probe sees now; `language` picks the desktop files' Name. */
async function probe(args = [], { language = 'en' } = {}) {
  const out = await tool(probeProgram, args, { env: { ...process.env, LANGUAGE: language } });
  return JSON.parse(out);
}

function writeDesktopFile(id, lines) {
  mkdirSync(applications, { recursive: true });
  const path = join(applications, `${id}.desktop`);
  writeFileSync(path, ['[Desktop Entry]', 'Type=Application', ...lines, ''].join('\n'));
  return path;
}


const activate = (window) => tool('xdotool', ['windowactivate', '--sync', String(window)]);

async function frontOnceActive(window) {
  await activate(window);
  return waitFor(
    async () => {
      const { front } = await probe();
      return front?.window === window ? front : null;
    },
    10_000,
    `window ${window} in front`,
  );
}

async function clientList() {
  const out = await tool('xprop', ['-root', '_NET_CLIENT_LIST']);
  return [...out.matchAll(/0x[0-9a-f]+/g)].map((m) => Number(m[0]));
}

const probeApp = 'ortavo-probe-app';
const probeClass = 'OrtavoProbeTerm';

describe('the X11 workspace', () => {
  let mousepad;
  let xterm;
  let matched;
  let unmatched;

  before(async () => {
    writeDesktopFile(probeApp, [
      'Name=Probe Pad',
      'Name[de]=Probe-Block',
      'Exec=xterm',
      `StartupWMClass=${probeClass}`,
    ]);
    mousepad = await startWithWindow('mousepad', []);
    xterm = await startWithWindow('xterm', []);
    matched = await startWithWindow('xterm', ['-class', probeClass]);
    unmatched = await startWithWindow('xterm', [
      '-name',
      'ortavo-nothing',
      '-class',
      'OrtavoNoSuchApp',
    ]);
  });

  after(async () => {
    for (const p of [mousepad, xterm, matched, unmatched]) if (p) await stopProcess(p.proc);
    rmSync(join(applications, `${probeApp}.desktop`), { force: true });
    rmSync(scratch, { recursive: true, force: true });
  });

  describe('the front application', () => {
    const expectations = () => [
      { what: 'mousepad', app: mousepad, bundleId: 'org.xfce.mousepad', name: 'Mousepad' },
      { what: 'xterm', app: xterm, bundleId: 'debian-xterm', name: 'XTerm' },
    ];

    test('follows the active window and names its owner by its desktop file', async () => {
      for (const round of [1, 2]) {
        for (const { what, app, bundleId, name } of expectations()) {
          const front = await frontOnceActive(app.window);
          assert.deepEqual(
            front,
            { pid: app.proc.pid, bundleId, name, regular: true, window: app.window },
            `${what}, round ${round}`,
          );
        }
      }
    });
  });

  describe('running applications', () => {
    test("are one entry per client window, in the window manager's order", async () => {
      const { running, list } = await waitFor(async () => {
        const seen = await probe();
        const windows = await clientList();
        const same = JSON.stringify(seen.running.map((a) => a.window)) === JSON.stringify(windows);
        return same ? { running: seen.running, list: windows } : null;
      });
      assert.equal(running.length, list.length);
      const byWindow = new Map(running.map((a) => [a.window, a]));
      for (const { app, bundleId } of [
        { app: mousepad, bundleId: 'org.xfce.mousepad' },
        { app: xterm, bundleId: 'debian-xterm' },
      ]) {
        assert.deepEqual(
          { pid: byWindow.get(app.window)?.pid, bundleId: byWindow.get(app.window)?.bundleId },
          { pid: app.proc.pid, bundleId },
        );
      }
    });

    test("take the id of the desktop file whose StartupWMClass is the window's class", async () => {
      const { running } = await probe();
      const app = running.find((a) => a.window === matched.window);
      assert.deepEqual(app, {
        pid: matched.proc.pid,
        bundleId: probeApp,
        name: 'Probe Pad',
        regular: true,
        window: matched.window,
      });
    });

    test('take their class as bundle id, with no name, when no desktop file matches', async () => {
      // Not even the instance: "xterm" alone would match XTerm's Name.
      const { running } = await probe();
      const app = running.find((a) => a.window === unmatched.window);
      assert.deepEqual(
        { bundleId: app?.bundleId, name: app?.name },
        { bundleId: 'OrtavoNoSuchApp', name: null },
      );
    });

    test('are not regular while their window skips the taskbar', async () => {
      const id = String(unmatched.window);
      const regular = async () =>
        (await probe()).running.find((a) => a.window === unmatched.window)?.regular;
      await tool('wmctrl', ['-i', '-r', id, '-b', 'add,skip_taskbar']);
      try {
        await waitFor(async () => (await regular()) === false, 10_000, 'not regular');
      } finally {
        await tool('wmctrl', ['-i', '-r', id, '-b', 'remove,skip_taskbar']);
      }
      await waitFor(async () => (await regular()) === true, 10_000, 'regular again');
    });
  });

  describe('installed applications', () => {
    test('are found by desktop-file id, with localised and untranslated names', async () => {
      const { installed } = await probe(['org.xfce.mousepad', probeApp, 'ortavo-nowhere'], {
        language: 'de',
      });
      assert.deepEqual(installed, {
        'org.xfce.mousepad': {
          path: '/usr/share/applications/org.xfce.mousepad.desktop',
          displayName: 'Mousepad',
          name: 'Mousepad',
        },
        [probeApp]: {
          path: join(applications, `${probeApp}.desktop`),
          displayName: 'Probe-Block',
          name: 'Probe Pad',
        },
        'ortavo-nowhere': null,
      });
    });
  });

  describe('opening a URL', () => {
    test("hands it to the default handler of the URL's scheme", async () => {
      const handler = join(scratch, 'handler');
      const opened = join(scratch, 'opened');
      writeFileSync(
        handler,
        `#!/bin/sh\nprintf '%s' "$1" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`,
      );
      chmodSync(handler, 0o755);
      writeDesktopFile('ortavo-probe-handler', [
        'Name=Probe Handler',
        `Exec=${handler} %u`,
        'MimeType=x-scheme-handler/x-ortavo-probe;',
        'NoDisplay=true',
      ]);
      // GIO finds a scheme's handler through the user's choice, not MimeType alone.
      const choices = join(process.env.XDG_CONFIG_HOME, 'mimeapps.list');
      assert.ok(!existsSync(choices), 'no mimeapps.list of anyone else');
      writeFileSync(
        choices,
        '[Default Applications]\nx-scheme-handler/x-ortavo-probe=ortavo-probe-handler.desktop\n',
      );
      try {
        const url = 'x-ortavo-probe://open?text=a%20b';
        assert.equal((await probe(['--open', url])).opened, true);
        const got = await waitFor(() => readFileSync(opened, 'utf8'), 10_000, 'the handler');
        assert.equal(got, url);
      } finally {
        rmSync(join(applications, 'ortavo-probe-handler.desktop'), { force: true });
        rmSync(choices, { force: true });
      }
    });

    test('answers false for a scheme that nothing handles', async () => {
      assert.equal((await probe(['--open', 'x-ortavo-nobody://here'])).opened, false);
    });
  });

  describe('screens', () => {
    test('are the one Xvfb monitor, primary, at scale 1, its work area inside it', async () => {
      const { screens } = await probe();
      const [width, height] = (await tool('xdpyinfo', []))
        .match(/dimensions:\s+(\d+)x(\d+) pixels/)
        .slice(1)
        .map(Number);
      assert.equal(screens.length, 1);
      const [{ frame, workArea, scale, primary }] = screens;
      assert.deepEqual({ frame, scale, primary }, {
        frame: { x: 0, y: 0, width, height },
        scale: 1,
        primary: true,
      });
      assert.ok(workArea.x >= 0 && workArea.y >= 0);
      assert.ok(workArea.x + workArea.width <= width && workArea.y + workArea.height <= height);
      assert.ok(workArea.width > 0 && workArea.height > 0);
    });
  });
});

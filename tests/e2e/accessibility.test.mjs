// Asking for accessibility switches it on for the session, after which the
// check reports it on; the check follows the session's switch as it moves.
// The program's own windows are on the accessibility bus for screen readers
// (GTK's bridge is on in the program), the settings page below its window,
// while its reads of other applications go on over a connection of their own.
// The prompt also opens the accessibility settings of the desktop in use.
// Needs the accessibility bus (desktop-session --a11y).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Ortavo, invokeIn, sleep, tool, waitFor } from './lib.mjs';

const setStatus = (property, on) =>
  tool('gdbus', [
    'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
    '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', property,
    on ? '<true>' : '<false>',
  ]);
const setEnabled = (on) => setStatus('IsEnabled', on);

/** A reader of the accessibility bus of our own, through the gdbus tool. */
async function accessibilityBus() {
  const out = await tool('gdbus', [
    'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
    '--method', 'org.a11y.Bus.GetAddress',
  ]);
  const address = out.match(/'([^']+)'/)[1];
  const call = (dest, path, method, ...args) =>
    tool('gdbus', ['call', '--address', address, '--dest', dest, '--object-path', path, '--method', method, ...args]);
  const refs = (text) => [...text.matchAll(/\('([^']+)', (?:objectpath )?'([^']+)'\)/g)].map(([, bus, path]) => ({ bus, path }));
  return {
    children: async ({ bus, path }) => refs(await call(bus, path, 'org.a11y.atspi.Accessible.GetChildren')),
    role: async ({ bus, path }) => Number((await call(bus, path, 'org.a11y.atspi.Accessible.GetRole')).match(/uint32 (\d+)/)[1]),
    roleName: async ({ bus, path }) => (await call(bus, path, 'org.a11y.atspi.Accessible.GetRoleName')).match(/'([^']*)'/)[1],
    name: async ({ bus, path }) =>
      (await call(bus, path, 'org.freedesktop.DBus.Properties.Get', 'org.a11y.atspi.Accessible', 'Name')).match(/'([^']*)'/)?.[1] ?? '',
    parent: async ({ bus, path }) =>
      refs(await call(bus, path, 'org.freedesktop.DBus.Properties.Get', 'org.a11y.atspi.Accessible', 'Parent'))[0],
    names: async () =>
      [...(await call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames')).matchAll(/'(:[^']+)'/g)].map((m) => m[1]),
    // Object paths a connection serves, as its introspection lists them.
    paths: async (bus, under) =>
      [...(await tool('gdbus', ['introspect', '--address', address, '--dest', bus, '--object-path', under, '--recurse']))
        .matchAll(/node (\/\S+) \{/g)].map((m) => m[1]),
    pid: async (bus) =>
      Number((await call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', bus)).match(/uint32 (\d+)/)[1]),
  };
}

// AT-SPI's number for a web page's document.
const documentWebRole = 95;

/** A process's command name, cut to 15 characters as the kernel keeps it; '' when it is gone. */
function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

/**
 * The desktops' own accessibility settings, as their packages install them
 * (whether each shows only on its own desktop), each entry here touching a
 * file of its name instead of opening a panel.
 */
const settingsEntries = [
  { id: 'gnome-universal-access-panel', onlyShowIn: 'GNOME;Unity;' },
  { id: 'xfce4-accessibility-settings', onlyShowIn: 'XFCE;' },
  { id: 'kcm_access' },
];

const desktops = [
  { desktop: 'GNOME', opens: 'gnome-universal-access-panel' },
  { desktop: 'XFCE', opens: 'xfce4-accessibility-settings' },
  { desktop: 'KDE', opens: 'kcm_access' },
  // GNOME's panel refuses to run outside GNOME: nothing is opened for it.
  { desktop: 'XFCE', installed: ['gnome-universal-access-panel'], opens: null },
];

describe("the accessibility prompt opens the desktop's own accessibility settings", () => {
  const scratch = mkdtempSync(join(tmpdir(), 'ortavo-a11y-settings-'));
  after(() => rmSync(scratch, { recursive: true, force: true }));

  for (const [i, { desktop, installed, opens }] of desktops.entries()) {
    test(`on ${desktop}${installed ? ` with only ${installed.join(', ')}` : ''}: ${opens ?? 'nothing'}`, async () => {
      const data = join(scratch, String(i));
      mkdirSync(join(data, 'applications'), { recursive: true });
      for (const entry of settingsEntries.filter((e) => installed?.includes(e.id) ?? true)) {
        const lines = ['[Desktop Entry]', 'Type=Application', 'Name=Accessibility', `Exec=touch ${join(data, entry.id)}`, 'NoDisplay=true'];
        if (entry.onlyShowIn) lines.push(`OnlyShowIn=${entry.onlyShowIn}`);
        writeFileSync(join(data, 'applications', `${entry.id}.desktop`), `${lines.join('\n')}\n`);
      }
      const app = await Ortavo.start({ env: { XDG_DATA_DIRS: `${data}:/usr/local/share:/usr/share`, XDG_CURRENT_DESKTOP: desktop } });
      try {
        assert.deepEqual(await invokeIn('settings', 'ax_prompt'), { ok: null });
        const opened = () => settingsEntries.map((e) => e.id).filter((id) => existsSync(join(data, id)));
        if (opens) await waitFor(() => opened().length > 0, 5_000, `${opens} opened`);
        // The launch happens before the prompt answers; a wrong second one would show by now.
        else await sleep(500);
        assert.deepEqual(opened(), opens ? [opens] : []);
      } finally {
        await app.stop();
      }
    });
  }
});

describe('the accessibility prompt and check', () => {
  let app;
  before(async () => {
    app = await Ortavo.start();
  });
  after(async () => {
    await setEnabled(true);
    await app?.stop();
  });

  test('switches accessibility on for the session, and the check then says so', async () => {
    await setEnabled(false);
    assert.deepEqual(await invokeIn('settings', 'ax_trusted'), { ok: false });
    assert.deepEqual(await invokeIn('settings', 'ax_prompt'), { ok: null });
    assert.deepEqual(await invokeIn('settings', 'ax_trusted'), { ok: true });
  });

  test('follows the session switch as it moves, without asking the bus each time', async () => {
    for (const on of [false, true, false, true]) {
      await setEnabled(on);
      assert.deepEqual(await invokeIn('core', 'ax_trusted'), { ok: on });
    }
  });

  test('a running screen reader counts as accessibility on, for the check as for the reads', async () => {
    await setEnabled(false);
    await setStatus('ScreenReaderEnabled', true);
    try {
      assert.deepEqual(await invokeIn('core', 'ax_trusted'), { ok: true });
    } finally {
      await setStatus('ScreenReaderEnabled', false);
      await setEnabled(true);
    }
  });

  test("the settings window and its page are on the accessibility bus, under the program's application", async () => {
    assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
    const bus = await accessibilityBus();
    const registry = { bus: 'org.a11y.atspi.Registry', path: '/org/a11y/atspi/accessible/root' };
    const ours = await waitFor(async () => {
      for (const root of await bus.children(registry))
        if ((await bus.pid(root.bus).catch(() => 0)) === app.pid) return root;
      return null;
    }, 10_000, "the program's application under the registry root");
    const settings = await waitFor(async () => {
      for (const window of await bus.children(ours))
        if ((await bus.roleName(window)) === 'frame' && (await bus.name(window)) === 'Ortavo') return window;
      return null;
    }, 10_000, 'the settings window');
    // The page's web view; WebKit's web process serves the document below it
    // and links it to the view by its parent.
    const [view] = await bus.children(settings);
    assert.ok(view, 'the settings window holds its web view');
    const document = await waitFor(async () => {
      for (const name of await bus.names()) {
        if (commandOf(await bus.pid(name).catch(() => 0)) !== 'WebKitWebProces') continue;
        for (const path of await bus.paths(name, '/org/a11y/webkit/accessible')) {
          const parent = await bus.parent({ bus: name, path }).catch(() => null);
          if (parent?.bus !== view.bus || parent?.path !== view.path) continue;
          // The document sits in a scroll pane below the root.
          let level = [{ bus: name, path }];
          for (let depth = 0; depth < 3; depth++) {
            level = (await Promise.all(level.map((node) => bus.children(node).catch(() => [])))).flat();
            for (const node of level) if ((await bus.role(node).catch(() => 0)) === documentWebRole) return node;
          }
        }
      }
      return null;
    }, 15_000, 'the settings page as a document below its web view');
    assert.ok(document);
  });
});

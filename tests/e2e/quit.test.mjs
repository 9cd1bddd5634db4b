// Quitting while the program waits on something that never answers (a
// provider, an application that hangs): over a table of (what is under way,
// how the user quits), the program ends within a moment, cleanly, with what
// it stored on disk and without one warning of GLib's (GTK, GDK, WebKit...)
// on standard error from its start on, and a new start right after comes up.
// Needs the accessibility bus and the test keyring (desktop-session --a11y
// --keyring).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  busName,
  callService,
  closeEditor,
  evalIn,
  exitWithin,
  forgetApiKeys,
  invokeIn,
  sleep,
  startLineProbe,
  startWithWindow,
  toastShows,
  trayRowId,
  useProviderStub,
  waitFor,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-quit-'));
const logs = join(buildDir, 'e2e-logs');
mkdirSync(logs, { recursive: true });
const storeFolder = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), busName);
const line = 'their going too the store tomorow';
const english = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

/** The lines of GLib's warning, critical and error format ("Gtk-CRITICAL **", "** (ortavo:1): WARNING **") in `stderr`. */
const glibWarnings = (stderr) => stderr.split('\n').filter((l) => /(^|[-\s])(WARNING|CRITICAL|ERROR) \*\*/.test(l));

/** Makes mousepad's text the one line and selects it. */
async function selectLine(c) {
  await xdotool('windowactivate', '--sync', c.mousepad.window);
  await xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace');
  await xdotool('type', '--delay', 2, line);
  await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
  await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === line, 5_000, 'the line selected');
}

/**
 * What is under way when the user quits; `quits` names the ways out the user
 * has meanwhile, `resume` undoes what the case did to the desktop.
 */
const starts = [
  {
    name: 'the Fix shortcut in mousepad, the provider silent',
    quits: ['the tray\'s Quit', 'SIGTERM'],
    async fire(c, stub) {
      await selectLine(c);
      await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
      await toastShows('loading');
      await stub.received(1);
    },
  },
  {
    // While a Services call waits the tray carries no menu: only a signal can end the program.
    name: 'a Services call, the provider silent',
    quits: ['SIGTERM'],
    async fire(c, stub) {
      c.call = callService('Fix', line).then((ok) => ({ ok }), (e) => ({ err: e.message }));
      await c.app.waitForLog(/^native service service-\d+ fix: \d+ characters$/);
      await stub.received(1);
    },
  },
  {
    // Each read waits on the application in turn, as the triggers' reads do.
    name: 'reads of the selection in a mousepad that hangs',
    quits: ['the tray\'s Quit', 'SIGTERM'],
    async fire(c) {
      await selectLine(c);
      process.kill(c.mousepad.proc.pid, 'SIGSTOP');
      await evalIn('core', `for (let i = 0; i < 8; i++) __ORTAVO__.invoke('read_selection').catch(() => {}); return true`);
      // Time for the reads to reach the hung editor: they wait there without a sign outside the program.
      await sleep(300);
    },
    resume: (c) => process.kill(c.mousepad.proc.pid, 'SIGCONT'),
  },
];

const quits = {
  async 'the tray\'s Quit'(c) {
    const id = trayRowId(await c.watcher.send('layout'), 'Quit Ortavo');
    assert.ok(id !== undefined, 'the tray offers Quit');
    // Its answer may never come: the program ends on the click.
    void c.watcher.send('click', id).catch(() => {});
  },
  async SIGTERM(c) {
    c.app.proc.child.kill('SIGTERM');
  },
};

after(() => rmSync(scratch, { recursive: true, force: true }));

describe('quitting while the program waits on something that never answers', () => {
  const c = {};
  let stub;
  let lastItem;

  /** Starts the program as a user does, and waits for its tray item to be the one the watcher holds. */
  async function launch() {
    c.app = await Ortavo.start({ coreStart: true, env: english });
    lastItem = await waitFor(async () => {
      const item = await c.watcher.send('item');
      return item.service !== lastItem?.service ? item : null;
    }, 10_000, 'the tray item of this start');
  }

  /** Stores a value, quits by `quit` and checks how the program ended. */
  async function quitsWithTheStoreOnDisk(quit) {
    const value = `stored ${Date.now()}`;
    await evalIn(
      'core',
      `const { rid } = await __ORTAVO__.invoke('shell|store.load', { path: 'local.json' });
       await __ORTAVO__.invoke('shell|store.set', { rid, key: 'quitTest', value: ${JSON.stringify(JSON.stringify(value))} });
       return true`,
    );
    const quitting = Date.now();
    await quits[quit](c);
    const ended = await exitWithin(c.app.proc, 2_000);
    assert.ok(ended, `still running ${Date.now() - quitting} ms after ${quit}`);
    assert.deepEqual(ended, { code: 0, signal: null });

    const said = c.app.proc.stderr();
    assert.doesNotMatch(said, /Segmentation fault|core dumped|Aborted|terminate called|double free|corrupted/, said);
    const log = c.app.readLog();
    assert.ok(!log.some((l) => /failed: |native call failed/.test(l)), log.join('\n'));
    assert.equal(JSON.parse(readFileSync(join(storeFolder, 'local.json'), 'utf8')).quitTest, value);
    if (c.call) {
      // The caller hears that nothing could answer instead of waiting for its own time-out.
      const answer = await c.call;
      assert.match(answer.err ?? '', /Services\.Error: /, JSON.stringify(answer));
      c.call = undefined;
    }
  }

  before(async () => {
    stub = await startProviderStub();
    c.watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    await launch();
    await useProviderStub(stub);
    const file = join(scratch, 'quit.txt');
    writeFileSync(file, '\n');
    c.mousepad = await startWithWindow('mousepad', ['--disable-server', file]);
  });

  after(async () => {
    writeFileSync(join(logs, 'quit.log'), `${c.app?.readLog().join('\n') ?? ''}\n`);
    if (c.app?.proc.alive()) await forgetApiKeys();
    await c.app?.stop();
    if (c.mousepad) await closeEditor(c.mousepad);
    await c.watcher?.stop();
    await stub?.close();
  });

  for (const start of starts) {
    for (const quit of start.quits) {
      test(`${start.name}, then ${quit}: ends within 2 s, cleanly, with the store on disk and no warning, and starts again`, async () => {
        stub.reset();
        stub.reply({ hang: true });
        const run = c.app;
        try {
          await start.fire(c, stub);
          await quitsWithTheStoreOnDisk(quit);
        } finally {
          start.resume?.(c);
          writeFileSync(join(logs, `quit ${start.name}, ${quit}.log`), `${c.app.readLog().join('\n')}\n`);
        }
        await launch();
        const stored = await invokeIn('core', 'shell|store.load', { path: 'sync.json' });
        assert.match(stored.ok?.data ?? '', /stub-model/, 'the provider settings stored before');
        // Standard error from that run's start to its quit; checked once the next start is up, so a
        // warning fails this case alone.
        assert.deepEqual(glibWarnings(run.proc.stderr()), [], run.proc.stderr());
      });
    }
  }
});

// Programs that read the copy, paste and undo keys as something else are left
// alone, as a user meets them: a terminal running a program (lxterminal, known
// as a terminal by what it is, also once its default entry is removed), and
// Emacs, where Control+C is a prefix key (on the defaults, and once the user
// removed it, through its own menu's Copy item). Each case selects a line and
// presses the Fix shortcut: the provider stub gets no request, the toast says
// why, and the program's own state shows that no key reached it. Needs the
// accessibility bus and the test keyring (desktop-session --a11y --keyring).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import {
  buildDir,
  clickAt,
  evalIn,
  invokeIn,
  sleep,
  stopProcess,
  startWithWindow,
  tool,
  toastOnScreen,
  toastShows,
  updateDesktopSettings,
  onProviderStub,
  waitFor,
  windowInfo,
  xdotool,
} from './lib.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-left-alone-'));
const probe = join(buildDir, 'selection_probe');
const command = 'sleep 300 # this are a test';
const line = 'their going too the store tomorow';

const terminalText = 'Ortavo stays out of terminals: a terminal takes Ctrl+C, Ctrl+V and Ctrl+Z as signals to the program running in it.';
const quietText = 'Ortavo stays quiet in this app. You can change that in Settings.';
const nothingSelected = 'Select some text first.';

after(() => rmSync(scratch, { recursive: true, force: true }));

/** What the selection probe reads of the program's focused element and its menus, as another client of the bus. */
const probed = async (pid) => JSON.parse(await tool(probe, [String(pid), '--climb', '--menus'], { timeoutMs: 30_000 }));

/** The processes under `pid`, each with its state letter ("S" sleeping, "T" stopped) and command line. */
async function descendants(pid) {
  const rows = (await tool('ps', ['-eo', 'pid=,ppid=,stat=,args='])).trim().split('\n').map((r) => r.trim().split(/\s+/));
  const all = rows.map(([p, parent, stat, ...args]) => ({ pid: Number(p), parent: Number(parent), stat, args: args.join(' ') }));
  const under = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (under.has(p.parent) && !under.has(p.pid)) (under.add(p.pid), (grew = true));
  }
  return all.filter((p) => p.pid !== pid && under.has(p.pid));
}

/** lxterminal with `sleep 300 # …` running in its shell, the command's line selected by a triple click. */
const lxterminal = {
  async start() {
    const started = await startWithWindow('lxterminal', ['-e', 'bash --norc --noprofile']);
    await xdotool('windowactivate', '--sync', started.window);
    await xdotool('type', '--delay', 2, command);
    await xdotool('key', 'Return');
    await waitFor(async () => (await descendants(started.proc.pid)).some((p) => p.args === command.split(' #')[0]), 10_000, 'the command running');
    return started;
  },
  async select(started) {
    // The command's row lies under the menu bar, where the font puts it: a
    // triple click selects a whole row, and the row that holds the command
    // is the one whose selection shows it.
    const frame = await windowInfo(started.window);
    for (let y = frame.y + 20; y < frame.y + 120; y += 6) {
      await xdotool('mousemove', frame.x + 60, y);
      await xdotool('click', '--repeat', 3, '--delay', 80, 1);
      const primary = await tool('xclip', ['-o', '-selection', 'primary']).catch(() => '');
      if (primary.includes(command)) return;
    }
    assert.fail('no row of the terminal holds the command');
  },
  async check(started) {
    const seen = await probed(started.proc.pid);
    assert.equal(seen.read.field?.role, 'terminal', 'the screen has the role terminal');
    const screen = seen.climb?.value ?? '';
    assert.ok(screen.includes(command), `the command line is still on the screen: ${JSON.stringify(screen)}`);
    assert.doesNotMatch(screen, /\^[CVZ]|Stopped/, 'no key reached the program');
    const running = (await descendants(started.proc.pid)).find((p) => p.args === 'sleep 300');
    assert.ok(running, 'the program still runs');
    assert.doesNotMatch(running.stat, /T/, 'the program was not stopped');
  },
  stop: (started) => stopProcess(started.proc),
};

/** Emacs with a line, selected from its end back to its start, so the End key has somewhere to go. */
const emacs = {
  async start() {
    const file = join(scratch, 'notes.txt');
    writeFileSync(file, `${line}\nsecond line\n`);
    const started = await startWithWindow('emacs', ['-Q', '--eval', '(server-start)', file]);
    await waitFor(async () => (await this.eval(started, 'major-mode')) === 'text-mode', 20_000, 'Emacs serving its buffer');
    return started;
  },
  eval: (started, form) =>
    tool('emacsclient', ['--eval', `(with-current-buffer "notes.txt" ${form})`]).then((out) => out.trim()).catch(() => null),
  async select(started) {
    await xdotool('windowactivate', '--sync', started.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'End', 'ctrl+space', 'Home');
    await waitFor(async () => (await this.eval(started, '(list (point) (mark) mark-active)')) === `(1 ${line.length + 1} t)`, 5_000, 'the line selected');
  },
  async check(started) {
    // A Control+C left pending would take End for the second key of a command.
    await xdotool('windowactivate', '--sync', started.window);
    await xdotool('key', 'End');
    await waitFor(async () => (await this.eval(started, '(point)')) === String(line.length + 1), 5_000, 'End moved the point');
    assert.equal(await this.eval(started, `(string= (buffer-string) ${JSON.stringify(`${line}\nsecond line\n`)})`), 't', 'the text as it was');
    // The menu as another client of the bus reads it: Copy is there, on no Control+C.
    const copy = (await probed(started.proc.pid)).menus?.flatMap((m) => m.items).find((i) => i.title === 'Copy');
    assert.ok(copy, 'Emacs shows a Copy item');
    assert.equal(copy.binding?.control ?? false, false, 'not on Control+C');
  },
  stop: async (started) => {
    await tool('emacsclient', ['--eval', '(kill-emacs)']).catch(() => {});
    await stopProcess(started.proc);
  },
};

const cases = [
  { name: 'lxterminal running a program', program: lxterminal, front: 'terminal', toast: terminalText },
  { name: 'lxterminal with its default entry removed', program: lxterminal, removed: ['lxterminal'], front: 'terminal', toast: terminalText },
  { name: 'Emacs on the defaults', program: emacs, front: true, toast: quietText },
  // Emacs shows nothing to read, so the copy road is taken; its menu keeps Control+C out.
  { name: 'Emacs with its default entry removed', program: emacs, removed: ['emacs'], front: false, toast: nothingSelected },
];

describe('programs that take the copy, paste and undo keys for something else are left alone', () => {
  const suite = onProviderStub({ log: 'left-alone' });

  for (const c of cases) {
    test(`${c.name}: no request, no key, and the toast says why`, async () => {
      await updateDesktopSettings({ removedBuiltins: c.removed ?? [] });
      const started = await c.program.start();
      try {
        await c.program.select(started);
        // The settings reach the native side a moment after they are stored;
        // what it then tells the core page is checked below, with the rest.
        const told = () => invokeIn('core', 'front_app_excluded').then((r) => r.ok);
        await waitFor(async () => (await told()) === c.front, 5_000).catch(() => {});
        suite.stub.reset();
        await xdotool('key', '--clearmodifiers', 'ctrl+shift+g');
        const shown = await toastShows('error');
        const message = await evalIn('toast', `return document.querySelector('ortavo-toast').shadowRoot.querySelector('.toast').textContent`);
        assert.ok(message.includes(c.toast), `the toast says ${JSON.stringify(c.toast)}: ${JSON.stringify(message)}`);
        // The run has ended; a request would have gone out by now.
        await sleep(500);
        assert.equal(suite.stub.requests.length, 0, 'the provider got nothing');
        await clickAt(shown.buttons.close);
        await waitFor(async () => (await toastOnScreen()) === null, 5_000, 'the toast closed');
        await c.program.check(started);
        assert.equal(await told(), c.front, 'what the core page is told of the program');
      } finally {
        await c.program.stop(started);
      }
    });
  }
});

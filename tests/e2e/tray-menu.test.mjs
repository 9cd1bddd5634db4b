// The tray menu over a long run, on the real indicator backend: the probe
// drives it through the tray logic and counts what its menus leave alive; a
// watcher of our own reads the exported menu over dbusmenu as a tray host would.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, startLineProbe, trayRowId, trayRows, waitFor } from './lib.mjs';

/** Every item's id with its label, in menu order. */
function ids(node) {
  return node.children.flatMap((child) => [[child.id, child.props.label ?? '-'], ...ids(child)]);
}

const actions = [
  { id: 'action:fix', title: 'Fix grammar' },
  { id: 'translate-pick', title: 'Translate', children: [{ id: 'translate:de', title: 'German' }] },
];

describe('the tray menu on the indicator', () => {
  let watcher;
  let probe;
  const layout = () => watcher.send('layout');
  const layoutBecomes = (want, what) =>
    waitFor(async () => {
      const menu = await layout();
      return JSON.stringify(trayRows(menu)) === JSON.stringify(want) ? menu : null;
    }, 5_000, what);
  const picked = async (n) => {
    const all = [];
    await waitFor(async () => (all.push(...(await probe.send('picks'))), all.length >= n), 5_000, 'the picks');
    return all;
  };

  before(async () => {
    watcher = await startLineProbe(join(buildDir, 'tray_watcher'));
    probe = await startLineProbe(join(buildDir, 'tray_probe'), { answerMs: 120_000 });
    await watcher.send('item');
  });

  after(async () => {
    await probe?.stop();
    await watcher?.stop();
  });

  test('the first rows and status line, as a start pushes them, go into the menu the icon was put up with', async () => {
    const start = [['Pause for 1 hour', true], ['Pause until I resume', true], '-', ['Settings', true], ['Quit Ortavo', true]];
    await layoutBecomes(start, 'the English menu');
    await probe.send('rows', actions);
    await probe.send('line', '');
    const menu = await layoutBecomes([['Fix grammar', true], ['Translate', true, [['German', true]]], '-', ...start], 'the rows');
    // The full menu and the kept empty one: the icon's menu was never made again.
    const { made, warnings } = await probe.send('counts');
    assert.deepEqual({ made, warnings }, { made: 2, warnings: 0 });
    await watcher.send('click', trayRowId(menu, 'German'));
    assert.deepEqual(await picked(1), [{ item: 'action', id: 'translate:de' }]);
  });

  test('labels, enabled states, ids and the status line change in place: a host sees them on the same items, and a click still reaches the right id', async () => {
    await probe.send('rows', actions);
    await probe.send('line', 'Ready');
    const first = await layoutBecomes(
      [['Ready', false], '-', ['Fix grammar', true], ['Translate', true, [['German', true]]], '-',
        ['Pause for 1 hour', true], ['Pause until I resume', true], '-', ['Settings', true], ['Quit Ortavo', true]],
      'the menu with its rows',
    );
    // dbusmenu reads one underscore as a mnemonic mark: a literal one goes out doubled.
    await probe.send('rows', [{ ...actions[0], title: 'Fix snake_case' }, { ...actions[1], enabled: false }]);
    await probe.send('line', 'Working');
    await probe.send('paused', true);
    const paused = await layoutBecomes(
      [['Paused', false], '-', ['Fix snake__case', false], ['Translate', false, [['German', false]]], '-',
        ['Pause for 1 hour', true], ['Resume Ortavo', true], '-', ['Settings', true], ['Quit Ortavo', true]],
      'the paused menu',
    );
    assert.deepEqual(ids(paused).map(([id]) => id), ids(first).map(([id]) => id), 'the same exported items');

    await watcher.send('click', trayRowId(paused, 'Resume Ortavo'));
    assert.deepEqual(await picked(1), [{ item: 'resume' }]);
    await probe.send('paused', false);
    const resumed = await layoutBecomes(
      [['Working', false], '-', ['Fix snake__case', true], ['Translate', false, [['German', true]]], '-',
        ['Pause for 1 hour', true], ['Pause until I resume', true], '-', ['Settings', true], ['Quit Ortavo', true]],
      'the menu resumed',
    );
    await watcher.send('click', trayRowId(resumed, 'Fix snake__case'));
    await watcher.send('click', trayRowId(resumed, 'Pause until I resume'));
    assert.deepEqual(await picked(2), [{ item: 'action', id: 'action:fix' }, { item: 'pause' }]);
  });

  test('a quiet spell takes the menu away and brings the full menu back; the middle click brings the settings window forward throughout', async () => {
    const before = trayRows(await layout());
    await probe.send('quiet', true);
    await waitFor(async () => trayRows(await layout()).length === 0, 5_000, 'no menu');
    assert.deepEqual(await watcher.send('secondary'), { ok: true });
    assert.deepEqual(await picked(1), ['settings'], 'the middle click with no menu');
    await probe.send('quiet', false);
    const back = await layoutBecomes(before, 'the full menu again');
    assert.deepEqual(await watcher.send('secondary'), { ok: true });
    await watcher.send('click', trayRowId(back, 'German'));
    assert.deepEqual(await picked(2), ['settings', { item: 'action', id: 'translate:de' }]);
  });

  test('thousands of status lines, shape changes and quiet spells leave no menu, item or exported item behind, and GTK never warns', async (t) => {
    // Two shape changes bring the rows back to where they were.
    await probe.send('shapes', 2);
    await probe.send('spells', 1);
    const baseline = await probe.send('counts');
    assert.equal(baseline.warnings, 0);
    const statuses = await probe.send('statuses', 6_000);
    const afterStatuses = await probe.send('counts');
    const shapes = await probe.send('shapes', 200);
    const spells = await probe.send('spells', 200);
    const end = await probe.send('counts');
    const live = ({ menus, items, exported, warnings }) => ({ menus, items, exported, warnings });
    assert.deepEqual(live(afterStatuses), live(baseline), 'after the status lines');
    assert.deepEqual(live(end), live(baseline), 'after the shape changes and quiet spells');
    t.diagnostic(
      `6000 status lines ${Math.round(statuses.ms)} ms, +${afterStatuses.rssKiB - baseline.rssKiB} KiB; ` +
        `200 shape changes ${Math.round(shapes.ms)} ms, 200 quiet spells ${Math.round(spells.ms)} ms, ` +
        `+${end.rssKiB - afterStatuses.rssKiB} KiB`,
    );
    // The host still reads the menu the probe last set.
    assert.equal(trayRows(await layout())[0][0], 'Working 5999');
  });
});

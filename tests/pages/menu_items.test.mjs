import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { resetForTests } from '../../pages/assets/lib/i18n.js';
import { actionItems, actionMenuItems, parseMenuId, trayLabels } from '../../pages/assets/core/menu_items.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';

after(() => resetForTests());

// The 35 languages as English sorts them: an order of their own, not the list's.
const englishOrder = [
  ['ar', 'Arabic'], ['bs', 'Bosnian'], ['bg', 'Bulgarian'], ['zh', 'Chinese'], ['hr', 'Croatian'],
  ['cs', 'Czech'], ['da', 'Danish'], ['nl', 'Dutch'], ['en', 'English'], ['fi', 'Finnish'],
  ['fr', 'French'], ['de', 'German'], ['el', 'Greek'], ['he', 'Hebrew'], ['hi', 'Hindi'],
  ['hu', 'Hungarian'], ['id', 'Indonesian'], ['it', 'Italian'], ['ja', 'Japanese'], ['ko', 'Korean'],
  ['mk', 'Macedonian'], ['no', 'Norwegian'], ['pl', 'Polish'], ['pt', 'Portuguese'], ['ro', 'Romanian'],
  ['ru', 'Russian'], ['sr', 'Serbian'], ['sk', 'Slovak'], ['sl', 'Slovenian'], ['es', 'Spanish'],
  ['sv', 'Swedish'], ['th', 'Thai'], ['tr', 'Turkish'], ['uk', 'Ukrainian'], ['vi', 'Vietnamese'],
];

describe('the menu items', () => {
  test('are the five actions keyed 1 to 5, the Translate one naming the target, then the languages in collation order', async () => {
    await useRealCatalogues('en-US');
    assert.deepEqual(actionItems('de'), [
      { id: 'action:fix', title: 'Fix grammar', key: '1' },
      { id: 'action:professional', title: 'Make professional', key: '2' },
      { id: 'action:friendly', title: 'Make friendly', key: '3' },
      { id: 'action:concise', title: 'Make concise', key: '4' },
      { id: 'action:translate', title: 'Translate to German', key: '5' },
      {
        id: 'translate-pick',
        title: 'Translate to…',
        children: englishOrder.map(([code, name]) => ({ id: `translate:${code}`, title: name })),
      },
    ]);
  });

  test('follow the UI language in titles and in the order of the languages', async () => {
    await useRealCatalogues('de-DE');
    const items = actionItems('fr');
    assert.equal(items[0].title, 'Grammatik korrigieren');
    assert.equal(items[4].title, 'In Französisch übersetzen');
    assert.equal(items[5].title, 'Übersetzen in…');
    const titles = items[5].children.map((c) => c.title);
    assert.equal(titles.length, 35);
    // German sorts Ä with A; a code-point sort would put Deutsch first.
    assert.ok(titles.indexOf('Dänisch') < titles.indexOf('Deutsch'));
    assert.deepEqual(titles.slice(0, 3), ['Arabisch', 'Bosnisch', 'Bulgarisch']);
  });

  test('of the action menu add a separator and the settings item after the action items', async () => {
    await useRealCatalogues('en-US');
    const items = actionMenuItems('en');
    assert.deepEqual(items.slice(0, -2), actionItems('en'));
    assert.deepEqual(items.slice(-2), [
      { id: '', title: '', separator: true },
      { id: 'settings', title: 'Open settings' },
    ]);
  });

  test('read back to what they stand for, and nothing else does', () => {
    const cases = [
      ['settings', { kind: 'settings' }],
      ['action:fix', { kind: 'action', action: 'fix' }],
      ['action:professional', { kind: 'action', action: 'professional' }],
      ['action:friendly', { kind: 'action', action: 'friendly' }],
      ['action:concise', { kind: 'action', action: 'concise' }],
      ['action:translate', { kind: 'action', action: 'translate' }],
      ['translate:de', { kind: 'action', action: 'translate', targetLanguage: 'de' }],
      ['translate:mk', { kind: 'action', action: 'translate', targetLanguage: 'mk' }],
      ['translate:xx', null],
      ['translate:pt_BR', null],
      ['translate:', null],
      ['action:bogus', null],
      ['action:', null],
      ['translate-pick', null],
      ['status', null],
      ['', null],
      [42, null],
      [null, null],
      [undefined, null],
    ];
    for (const [id, expected] of cases) assert.deepEqual(parseMenuId(id), expected, `parseMenuId(${JSON.stringify(id)})`);
  });

  test('every id the menu builds reads back as a pick, except the submenu and the separator', async () => {
    await useRealCatalogues('en-US');
    const items = actionMenuItems('en');
    const ids = items.flatMap((i) => [i.id, ...(i.children ?? []).map((c) => c.id)]);
    const unread = ids.filter((id) => parseMenuId(id) === null);
    assert.deepEqual(unread, ['translate-pick', '']);
    assert.equal(ids.length, 43);
  });
});

test('the tray labels are the six tray texts in the UI language', async () => {
  await useRealCatalogues('en-US');
  assert.deepEqual(trayLabels(), {
    settings: 'Settings',
    pauseHour: 'Pause for 1 hour',
    pause: 'Pause until I resume',
    resume: 'Resume Ortavo',
    quit: 'Quit Ortavo',
    paused: 'Paused',
  });
  await useRealCatalogues('de-DE');
  assert.equal(trayLabels().quit, 'Ortavo beenden');
});

// How the settings window and every toast look, in English, German, Japanese
// and Arabic, light and dark: PNGs under build/screenshots/pages/ for a person
// to look at, and the geometry that a look can get wrong checked here (a box
// inside its window, controls inside their box and never cut, the toast's
// action row on one line or stacked whole, its controls of one height and
// style). The toast's action row is also laid out in the widest locales.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  busName,
  cardinals,
  emitNative,
  evalIn,
  forgetApiKeys,
  invokeIn,
  repoRoot,
  snapshot,
  tool,
  waitFor,
  windowInfo,
  xid,
} from './lib.mjs';

const shots = join(buildDir, 'screenshots/pages');

/** One catalogue of a locale, base and overlay together. */
function catalogue(locale) {
  const read = (file) => JSON.parse(readFileSync(join(repoRoot, 'pages/assets/_locales', locale, file), 'utf8'));
  const all = { ...read('messages.json'), ...read('desktop.json') };
  return (key) => all[key].message;
}

const uiLocales = [
  'ar', 'bg', 'cs', 'da', 'de', 'el', 'en', 'es', 'fi', 'fr', 'he', 'hi', 'hr', 'hu', 'id', 'it',
  'ja', 'ko', 'nl', 'no', 'pl', 'pt_BR', 'pt_PT', 'ro', 'ru', 'sk', 'sl', 'sr', 'sv', 'th', 'tr',
  'uk', 'vi', 'zh_CN', 'zh_TW',
];

const startIn = (locale, theme = 'light') =>
  Ortavo.start({
    env: {
      LANG: `${locale}.UTF-8`,
      LANGUAGE: '',
      LC_ALL: '',
      LC_MESSAGES: '',
      GTK_THEME: theme === 'dark' ? 'Adwaita:dark' : 'Adwaita',
    },
  });

// An outside text as the messages set it off.
const iso = (text) => `\u2068${text}\u2069`;

/** Every state a toast can show, with the texts the core would send in `locale`. */
function toastStates(locale) {
  const t = catalogue(locale);
  const provider = 'Custom (OpenAI-compatible)';
  const detail = 'the stub is down (HTTP 503)';
  const error = (message, settingsRelated, canRetry) => ({ kind: 'error', message, settingsRelated, canRetry });
  return [
    ['loading', { kind: 'loading', label: t('loading_professional') }],
    ['replaced-undo', { kind: 'replaced', language: 'en', action: 'fix', canUndo: true }],
    ['replaced-services', { kind: 'replaced', language: 'de', action: 'friendly', canUndo: false }],
    ['replaced-translate', { kind: 'replaced', language: 'en', action: 'translate', canUndo: true, targetLanguage: 'fr' }],
    ['result-copy', { kind: 'result', text: 'Thanks a lot,\nsee you tomorrow!', language: 'en', action: 'concise' }],
    ['result-translate', { kind: 'result', text: 'Merci beaucoup, à demain !', language: 'en', action: 'translate', targetLanguage: 'fr' }],
    ['result-long', { kind: 'result', text: 'A line of the answer that goes on.\n'.repeat(30), language: 'und', action: 'fix' }],
    [
      'error-retry',
      error(`${t('error_provider_status').replace('$1', iso(provider)).replace('$2', '503')} (${iso(detail)})`, false, true),
    ],
    ['error-key', error(t('error_invalid_api_key').replace('$1', iso('OpenAI')), true, false)],
    ['error-model', error(t('error_model_not_found').replace('$1', iso('gpt-4.1-mini-2025-04-14')), true, false)],
    ['error-excluded', error(t('desktop_error_excluded_app'), true, false)],
    ['error-empty', error(t('error_empty_selection'), false, false)],
  ];
}

/** Two states whose action row holds three controls: Undo with two short prompts, Copy with two long ones. */
const rowStates = (locale) => toastStates(locale).filter(([name]) => name === 'replaced-undo' || name === 'result-translate');

// The replaced toast closes itself after 12 s; a look is taken while it stands.
const holdAutoClose = `
  if (!window.__held) {
    const set = window.setTimeout;
    window.setTimeout = (run, ms, ...rest) => (ms === 12000 ? 0 : set.call(window, run, ms, ...rest));
    window.__held = true;
  }
  return true;`;

// The toast box as laid out: its place in the page, every control with the
// width its text needs (measured apart from the control, in the control's own
// font), and the action row's items.
const toastLayout = `
  const host = document.querySelector('ortavo-toast');
  const box = host?.shadowRoot?.querySelector('.toast');
  if (!box) return null;
  const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
  const textWidth = (control) => {
    const s = getComputedStyle(control);
    const probe = document.createElement('span');
    probe.textContent = control.tagName === 'SELECT' ? control.options[control.selectedIndex].text : control.textContent;
    for (const p of ['fontStyle', 'fontWeight', 'fontSize', 'fontFamily', 'letterSpacing']) probe.style[p] = s[p];
    probe.style.whiteSpace = 'pre';
    probe.style.position = 'absolute';
    host.shadowRoot.append(probe);
    const width = probe.getBoundingClientRect().width;
    probe.remove();
    return width;
  };
  const style = getComputedStyle(box);
  const actions = [...box.querySelectorAll('.row')].find((r) => r.querySelector('select')) ?? null;
  const controls = [...box.querySelectorAll('button, select')].map((c) => {
    const s = getComputedStyle(c);
    return {
      what: c.dataset.action,
      tag: c.tagName.toLowerCase(),
      inRow: !!actions?.contains(c),
      rect: rect(c),
      needs: textWidth(c) + parseFloat(s.paddingLeft) + parseFloat(s.paddingRight),
      line: c.tagName === 'SELECT' ? parseFloat(s.lineHeight) : null,
      look: [s.height, s.backgroundColor, s.borderTopWidth, s.borderTopLeftRadius, s.fontFamily, s.fontSize, s.color].join(' | '),
      appearance: s.webkitAppearance ?? s.appearance,
    };
  });
  return {
    kind: box.dataset.kind,
    dir: box.dir,
    box: rect(box),
    padding: [parseFloat(style.paddingLeft), parseFloat(style.paddingRight)],
    font: style.fontFamily,
    page: [innerWidth, innerHeight],
    row: actions && { rect: rect(actions), stacked: actions.classList.contains('stacked'), items: [...actions.children].map(rect) },
    controls,
    message: box.querySelector(':scope > div[dir="auto"]')?.textContent ?? null,
  };`;

let seq = 0;
/**
 * Sends a state to the toast page and waits for it to stand still in its
 * panel: the panel mapped at the height the box asks for, the page at the
 * panel's size, the layout the same at two looks in a row.
 */
async function showToast(app, state) {
  const shown = () => app.readLog().filter((l) => l === `toast toast: showing ${state.kind}`).length;
  const before = shown();
  await emitNative('toast', 'ortavo://toast-state', { state, seq: ++seq });
  await waitFor(() => shown() > before, 10_000, `the page to take the ${state.kind} state`);
  const id = await xid('toast');
  const workHeight = (await cardinals(null, '_NET_WORKAREA'))[3];
  let last = null;
  return waitFor(
    async () => {
      const layout = await evalIn('toast', toastLayout);
      const panel = await windowInfo(id);
      const want = Math.min(Math.max(layout?.box.height ?? 0, 48) + 40, workHeight);
      const settled =
        layout?.kind === state.kind &&
        panel.mapState === 'IsViewable' &&
        Math.abs(panel.height - want) <= 1 &&
        layout.page[0] === panel.width &&
        layout.page[1] === panel.height;
      const seen = settled ? JSON.stringify(layout) : null;
      const still = seen !== null && seen === last;
      last = seen;
      return still ? layout : null;
    },
    15_000,
    `the ${state.kind} toast standing in its panel`,
  );
}

/** What a look of the toast may not get wrong. */
function assertToastLayout(layout, what) {
  const [width, height] = layout.page;
  const { box } = layout;
  assert.ok(box.left >= 0 && box.right <= width && box.top >= 0 && box.bottom <= height, `${what}: the box inside its panel`);
  const [padStart, padEnd] = layout.padding;
  for (const c of layout.controls) {
    const where = `${what}: ${c.tag} ${c.what}`;
    assert.ok(c.rect.left >= box.left + padStart - 0.5 && c.rect.right <= box.right - padEnd + 0.5, `${where} inside the box`);
    assert.ok(c.rect.width + 0.5 >= c.needs, `${where} shows its whole text (${c.rect.width} < ${c.needs})`);
    // A select clips its text to its line: a shorter line cuts the marks above Devanagari and Thai letters.
    if (c.line !== null) assert.ok(c.line + 0.5 >= c.rect.height, `${where}: its line fills it (${c.line} < ${c.rect.height})`);
  }
  const row = layout.controls.filter((c) => c.inRow);
  if (!layout.row) {
    assert.deepEqual(row, [], what);
    return;
  }
  assert.equal(new Set(row.map((c) => c.look)).size, 1, `${what}: the row's buttons and selects look alike: ${row.map((c) => c.look).join(' / ')}`);
  assert.ok(row.every((c) => c.appearance === 'none' || c.tag === 'button'), `${what}: no select drawn by the theme`);
  const [first, ...rest] = layout.row.items;
  if (layout.row.stacked) {
    for (const [i, item] of layout.row.items.entries()) {
      assert.ok(Math.abs(item.width - layout.row.rect.width) <= 0.5, `${what}: a stacked control is as wide as the row`);
      if (i > 0) assert.ok(item.top >= layout.row.items[i - 1].bottom, `${what}: stacked controls one under the other`);
    }
  } else {
    assert.ok(rest.every((item) => Math.abs(item.top - first.top) <= 0.5), `${what}: the row on one line`);
  }
}

function forgetStoreFiles() {
  for (const name of ['sync.json', 'local.json']) rmSync(join(process.env.XDG_CONFIG_HOME, busName, name), { force: true });
}

const looks = [
  ['en', 'light'],
  ['en', 'dark'],
  ['de', 'light'],
  ['de', 'dark'],
  ['ja', 'light'],
  ['ja', 'dark'],
  ['ar', 'light'],
  ['ar', 'dark'],
];

describe('the settings window and every toast, as they look', () => {
  let stub;
  let settingsFont = null;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    stub = await startProviderStub();
    await tool('xdotool', ['mousemove', '200', '200']);
  });
  after(async () => {
    await stub?.close();
    forgetStoreFiles();
  });

  for (const [locale, theme] of looks) {
    test(`${locale}, ${theme}: the settings window, every card on screen, nothing wider than its card`, async () => {
      forgetStoreFiles();
      const app = await startIn(locale, theme);
      try {
        await forgetApiKeys();
        await app.loadSettingsPage();
        const page = (body) => evalIn('settings', body);
        await waitFor(() => page(`return !!document.getElementById('desktop-card') && !!document.getElementById('provider')`), 15_000, 'the cards');
        assert.equal(await page(`return matchMedia('(prefers-color-scheme: dark)').matches`), theme === 'dark');
        // Custom, pointed at the stub, so the card shows every field, and a
        // failed test whose message carries the provider's own words.
        const set = (id, value, event) =>
          page(`const e = document.getElementById(${JSON.stringify(id)});
                e.value = ${JSON.stringify(value)};
                e.dispatchEvent(new Event(${JSON.stringify(event)}, { bubbles: true }));
                return true;`);
        await set('provider', 'custom', 'change');
        await waitFor(() => page(`return !!document.getElementById('base-url')`), 5_000, 'the Custom fields');
        await set('api-key', 'sk-looks', 'input');
        await set('model', 'stub-model', 'input');
        await set('base-url', `${stub.url}/v1`, 'input');
        stub.reset();
        stub.reply({ status: 503, body: { error: { message: 'the stub is down (HTTP 503)' } } });
        await page(`document.getElementById('test-connection').click(); return true`);
        await waitFor(() => page(`return document.getElementById('test-result').textContent !== ''`), 15_000, 'the test result');
        assert.equal(stub.requests.length, 1);

        assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
        await waitFor(() => page(`return document.visibilityState === 'visible'`), 5_000, 'the page in view');
        const overflow = await page(`
          const out = [];
          if (document.documentElement.scrollWidth > innerWidth) out.push('the page scrolls sideways');
          for (const card of document.querySelectorAll('.card')) {
            const c = card.getBoundingClientRect();
            for (const el of card.querySelectorAll('*')) {
              const r = el.getBoundingClientRect();
              if (r.width === 0 || getComputedStyle(el).visibility === 'hidden') continue;
              if (r.left < c.left - 0.5 || r.right > c.right + 0.5)
                out.push(el.tagName + '#' + el.id + '.' + el.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right) + ' in ' + Math.round(c.left) + '..' + Math.round(c.right));
            }
          }
          // A select clips its text to its line: a shorter line cuts the marks above Devanagari and Thai letters.
          for (const select of document.querySelectorAll('select'))
            if (parseFloat(getComputedStyle(select).lineHeight) + 0.5 < select.clientHeight) out.push('select#' + select.id + ' has a line shorter than itself');
          return out;`);
        assert.deepEqual(overflow, []);
        settingsFont = await page(`return getComputedStyle(document.body).fontFamily`);

        const { height, full } = await page(`return { height: innerHeight, full: document.documentElement.scrollHeight }`);
        for (let top = 0, n = 1; top === 0 || top < full - 1; top += height, n++) {
          // Once the frame after the scroll is drawn.
          await page(`scrollTo(0, ${top}); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true`);
          await snapshot('settings', join(shots, `settings-${locale}-${theme}-${n}.png`));
        }
      } finally {
        await forgetApiKeys().catch(() => {});
        await app.stop();
      }
    });

    test(`${locale}, ${theme}: every toast state, its controls whole and alike, in the settings window's font`, async () => {
      const app = await startIn(locale, theme);
      try {
        await app.waitForLog(/^toast page started$/);
        await evalIn('toast', holdAutoClose);
        for (const [name, state] of toastStates(locale)) {
          const layout = await showToast(app, state);
          const what = `${locale} ${theme} ${name}`;
          assert.equal(layout.dir, locale === 'ar' ? 'rtl' : 'ltr', what);
          assertToastLayout(layout, what);
          if (settingsFont) assert.equal(layout.font, settingsFont, `${what}: the settings window's font`);
          if (state.kind === 'error') assert.equal(layout.message, state.message, what);
          await snapshot('toast', join(shots, `toast-${locale}-${theme}-${name}.png`));
        }
      } finally {
        await app.stop();
      }
    });
  }
});

// The row's rule is the same in every locale; each locale costs a start of the
// program, so the run takes the widest rows as measured over all of them, the
// right-to-left ones and the scripts with marks above the line.
// ORTAVO_ALL_LOCALES=1 lays the row out in every catalogue locale.
const rowLocales = process.env.ORTAVO_ALL_LOCALES
  ? uiLocales
  : ['en', 'de', 'ja', 'sr', 'ru', 'nl', 'uk', 'hu', 'ar', 'he', 'hi', 'th'];

describe("the toast's action row in the widest locales", () => {
  const widths = [];
  after(() => {
    widths.sort((a, b) => b.needs - a.needs);
    console.log(`widest action rows: ${widths.slice(0, 6).map((w) => `${w.locale} ${w.name} ${Math.round(w.needs)} px${w.stacked ? ' (stacked)' : ''}`).join(', ')}`);
  });

  for (const locale of rowLocales) {
    test(`${locale}: one line or stacked whole, nothing cut`, async () => {
      const app = await startIn(locale);
      try {
        await app.waitForLog(/^toast page started$/);
        await evalIn('toast', holdAutoClose);
        for (const [name, state] of rowStates(locale)) {
          const layout = await showToast(app, state);
          assertToastLayout(layout, `${locale} ${name}`);
          const needs = layout.controls.filter((c) => c.inRow).reduce((sum, c) => sum + c.needs, 0);
          widths.push({ locale, name, needs, stacked: layout.row.stacked });
          await snapshot('toast', join(shots, `row-${locale}-${name}.png`));
        }
      } finally {
        await app.stop();
      }
    });
  }
});

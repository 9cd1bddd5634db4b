// The toast page in the real engine of the real program: states arrive as
// native events, and a scripted bridge in the page records what it asks of the
// native side (show_panel, the actions, the ready events) and can refuse.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import {
  Ortavo,
  buildDir,
  cardinals,
  emitNative,
  evalIn,
  repoRoot,
  snapshot,
  tool,
  waitFor,
  windowInfo,
  xid,
  sleep,
} from './lib.mjs';

const screenshots = join(buildDir, 'screenshots/toast');

const catalogue = (locale) =>
  JSON.parse(readFileSync(join(repoRoot, 'pages/assets/_locales', locale, 'messages.json'), 'utf8'));

// Installed once per program into the toast page. The shell's primitives are
// frozen, so the recorder sits one level below them, on the message handler
// they post to. Actions stop here (the core page is not under test); every
// other call goes on to the native side. The 12 s timer is held for the test
// to fire.
const install = `
  if (window.__t) return true;
  const handler = window.webkit.messageHandlers.ortavo;
  const post = handler.postMessage;
  const t = (window.__t = {
    logs: [], shows: [], settledShows: 0, actions: [], readies: 0,
    failShows: 0, failActions: 0, failReadies: 0, holdShows: 0, held: [], timers: new Map(), nextTimer: 1e9,
  });
  const ok = () => Promise.resolve(JSON.stringify({ ok: null }));
  const refused = () => Promise.reject(JSON.stringify({ err: 'refused by the test' }));
  handler.postMessage = function (message) {
    const { cmd, args } = JSON.parse(message);
    if (cmd === 'diag_log') t.logs.push(args.line);
    if (cmd === 'show_panel') {
      t.shows.push(args);
      let answer;
      if (t.failShows > 0) {
        t.failShows--;
        answer = refused();
      } else if (t.holdShows > 0) {
        t.holdShows--;
        answer = new Promise((resolve, reject) =>
          t.held.push(() => post.call(handler, message).then(resolve, reject)),
        );
      } else answer = post.call(handler, message);
      const settled = () => t.settledShows++;
      answer.then(settled, settled);
      return answer;
    }
    if (cmd === 'shell|event.emit_to' && args.event === 'ortavo://toast-action') {
      t.actions.push(args.payload);
      if (t.failActions > 0) return (t.failActions--, refused());
      return ok();
    }
    if (cmd === 'shell|event.emit_to' && args.event === 'ortavo://toast-ready') {
      t.readies++;
      if (t.failReadies > 0) return (t.failReadies--, refused());
    }
    return post.call(handler, message);
  };

  const realSet = window.setTimeout;
  const realClear = window.clearTimeout;
  window.setTimeout = function (run, ms, ...rest) {
    if (ms !== 12000) return realSet.call(window, run, ms, ...rest);
    const id = t.nextTimer++;
    t.timers.set(id, run);
    return id;
  };
  window.clearTimeout = function (id) {
    if (!t.timers.delete(id)) realClear.call(window, id);
  };
  t.fire = () => {
    const due = [...t.timers.values()];
    t.timers.clear();
    for (const run of due) run();
    return due.length;
  };

  t.host = () => document.querySelector('ortavo-toast');
  t.box = () => t.host()?.shadowRoot?.querySelector('.toast') ?? null;
  t.click = (action) => t.box().querySelector('button[data-action="' + action + '"]').click();
  t.pick = (action, value) => {
    const select = t.box().querySelector('select[data-action="' + action + '"]');
    select.value = value;
    select.dispatchEvent(new Event('change'));
  };
  // What a user sees of the box, as plain data.
  t.describe = () => {
    const box = t.box();
    if (!box) return null;
    const host = t.host();
    const text = (el) => el?.textContent ?? null;
    const close = box.querySelector('button.close');
    const result = box.querySelector('[data-role="result-text"]');
    const message = box.querySelector(':scope > div[dir="auto"]');
    const rect = box.getBoundingClientRect();
    return {
      parent: host.parentNode === document.documentElement ? 'html' : String(host.parentNode?.nodeName),
      hosts: document.querySelectorAll('ortavo-toast').length,
      boxes: host.shadowRoot.querySelectorAll('.toast').length,
      kind: box.dataset.kind,
      role: box.getAttribute('role'),
      dir: box.dir,
      spinner: box.querySelectorAll('.row > .spinner').length,
      title: text(box.querySelector('.title')),
      muted: [...box.querySelectorAll('.muted')].map(text),
      buttons: [...box.querySelectorAll('button')].map((b) => [b.dataset.action, b.textContent]),
      close: close && [close.className, close.textContent, close.getAttribute('aria-label')],
      buttonRows: [...box.querySelectorAll('.row')].filter((r) => r.querySelector('button:not(.close)')).length,
      selects: [...box.querySelectorAll('select')].map((s) => ({
        action: s.dataset.action,
        aria: s.getAttribute('aria-label'),
        options: [...s.options].map((o) => [o.value, o.textContent]),
        rect: s.getBoundingClientRect().toJSON(),
      })),
      result: result && { text: result.textContent, dir: result.dir, className: result.className, elements: result.childElementCount },
      message: message && { text: message.textContent, elements: message.childElementCount },
      // Result before the action row.
      order: [...box.children].map((c) => c.dataset.role ?? c.className),
      rect: { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom, height: rect.height },
      width: innerWidth,
      height: innerHeight,
    };
  };
  return true;
`;

const page = (body) => evalIn('toast', body);
const probe = () =>
  page(`return { logs: __t.logs.length, shows: __t.shows.length, settled: __t.settledShows,
                 actions: __t.actions.length, readies: __t.readies, timers: __t.timers.size }`);

/**
 * Sends one state and waits until the page has taken or dropped it and any
 * show_panel it made is answered; answers the toast lines it logged and the
 * show_panel calls it made.
 */
async function deliver(state, seq) {
  const from = await probe();
  await emitNative('toast', 'ortavo://toast-state', { state, seq });
  await waitFor(
    async () => {
      const now = await probe();
      const lines = await page(`return __t.logs.slice(${from.logs})`);
      return now.settled === now.shows && lines.some((l) => /^toast: (showing|already showing)/.test(l));
    },
    10_000,
    `the page to take state ${seq}`,
  );
  return page(`return { lines: __t.logs.slice(${from.logs}), shows: __t.shows.slice(${from.shows}) }`);
}

let seq = 100;
/** Shows a state as the next one; answers the page's view of it. */
async function shown(state) {
  const { lines, shows } = await deliver(state, ++seq);
  assert.deepEqual(lines, [`toast: showing ${state.kind}`]);
  assert.equal(shows.length, 1);
  return { box: await page('return __t.describe()'), show: shows[0] };
}

/** Waits for the page's n-th action since `from`; answers the new ones. */
async function actionsSince(from, count = 1) {
  await waitFor(async () => (await probe()).actions >= from + count, 5_000, 'the action');
  // Any action beyond those counted would be here by now.
  await sleep(100);
  return page(`return __t.actions.slice(${from})`);
}

/**
 * The panel as X has it once it is mapped at the frame the box asked for and
 * the page has taken that size, with the box as it then lies in the page.
 */
async function panelFor(height) {
  const id = await xid('toast');
  const workHeight = (await cardinals(null, '_NET_WORKAREA'))[3];
  const want = Math.min(Math.max(height, 48) + 40, workHeight);
  const panel = await waitFor(
    async () => {
      const w = await windowInfo(id);
      return w.mapState === 'IsViewable' && Math.abs(w.height - want) <= 1 ? w : null;
    },
    10_000,
    `the panel ${want} high`,
  );
  const box = await waitFor(
    async () => {
      const b = await page('return __t.describe()');
      return b.height === panel.height ? b : null;
    },
    10_000,
    'the page to take the panel size',
  );
  return { ...panel, box };
}

const loading = { kind: 'loading', label: 'Fixing grammar…' };
const errorState = (flags) => ({ kind: 'error', message: 'OpenAI rejected the API key.', ...flags });
const replaced = (more = {}) => ({ kind: 'replaced', language: 'en', action: 'fix', canUndo: true, ...more });
const result = (more = {}) => ({
  kind: 'result',
  text: 'Thanks a lot, see you tomorrow!',
  language: 'en',
  action: 'friendly',
  ...more,
});
const codesOf = (select) => select.options.slice(1).map(([value]) => value);
const allCodes = [
  'en', 'sr', 'hr', 'bs', 'sl', 'mk', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl', 'cs', 'sk', 'hu', 'ro',
  'bg', 'el', 'ru', 'uk', 'tr', 'sv', 'da', 'no', 'fi', 'ar', 'he', 'hi', 'zh', 'ja', 'ko', 'vi', 'id', 'th',
];

/** The box's language options: every rewriting language but one, in the UI's collation order. */
async function assertLanguages(select, without, uiTag) {
  const codes = codesOf(select);
  assert.deepEqual([...codes].sort(), allCodes.filter((c) => c !== without).sort());
  const names = select.options.slice(1).map(([, name]) => name);
  assert.equal(
    await page(`const c = new Intl.Collator(${JSON.stringify(uiTag)});
                const names = ${JSON.stringify(names)};
                return names.every((n, i) => i === 0 || c.compare(names[i - 1], n) <= 0);`),
    true,
    `names out of order: ${names}`,
  );
}

/**
 * The pixels of a PNG as cairo writes it (8-bit RGBA, not interlaced):
 * answers width, height and the [r, g, b, a] at a point.
 */
function readPng(file) {
  const data = readFileSync(file);
  let at = 8;
  let header;
  const idat = [];
  while (at < data.length) {
    const length = data.readUInt32BE(at);
    const type = data.toString('latin1', at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = body;
    if (type === 'IDAT') idat.push(body);
    at += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([header[8], header[9], header[12]], [8, 6, 0], 'an 8-bit RGBA PNG without interlacing');
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const byte = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      pixels[y * stride + x] = (byte + predictor) & 0xff;
    }
  }
  const pixel = (x, y) => [...pixels.subarray(y * stride + x * 4, y * stride + x * 4 + 4)];
  return { width, height, pixel };
}

const luminance = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

/**
 * Writes the page of a state as a PNG and checks what a user would see at a
 * glance: nothing painted beside the box, the box itself dark, and the selects
 * dark too (the theme paints them light unless the box says it is dark).
 */
async function screenshot(name, state) {
  const shownBox = (await shown(state)).box;
  const { box } = await panelFor(shownBox.rect.height);
  // Its fonts in and two frames drawn at the panel's size.
  await page('await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
  mkdirSync(screenshots, { recursive: true });
  const file = join(screenshots, `${name}.png`);
  await snapshot('toast', file);
  const png = readPng(file);
  assert.deepEqual([png.width, png.height], [box.width, box.height], name);
  const rtl = box.dir === 'rtl';
  assert.equal(png.pixel(rtl ? png.width - 1 : 0, 0)[3], 0, `${name}: the page beside the box is transparent`);
  const inside = png.pixel(Math.round((box.rect.left + box.rect.right) / 2), Math.round(box.rect.top + 6));
  assert.equal(inside[3], 255, `${name}: the box is opaque`);
  assert.ok(luminance(inside) < 80, `${name}: the box is dark (${inside})`);
  for (const select of box.selects) {
    const x = Math.round(rtl ? select.rect.right - 4 : select.rect.left + 4);
    const colour = png.pixel(x, Math.round((select.rect.top + select.rect.bottom) / 2));
    assert.ok(luminance(colour) < 110, `${name}: the ${select.action} select is dark (${colour})`);
  }
  return file;
}

describe('the toast page in English', () => {
  let app;
  before(async () => {
    app = await Ortavo.start();
    await app.waitForLog(/^toast page started$/);
    assert.equal(await page(install), true);
    await tool('xdotool', ['mousemove', '200', '200']);
  });
  after(() => app?.stop());

  test('the first box of a panel never shown is measured again once the panel has its width', async () => {
    assert.equal(await page('return innerWidth'), 0);
    // Three controls in a row: at the box's least width they wrap.
    await deliver(replaced(), ++seq);
    const box = await waitFor(
      async () => {
        const b = await page('return __t.describe()');
        const { settled, shows } = await probe();
        return b.width === 420 && settled === shows ? b : null;
      },
      10_000,
      'the page to have its width',
    );
    const shows = await page('return __t.shows.map((s) => s.height)');
    assert.equal(shows.at(-1), box.rect.height, `show_panel heights ${shows}`);
    const panel = await panelFor(box.rect.height);
    assert.equal(panel.box.rect.top, 24);
  });

  test('a state is shown once, a stale or repeated one is dropped, and core-ready starts the numbering again', async () => {
    const steps = [
      ['core-ready', 'core-ready'],
      ['a first state', 5, ['toast: showing loading'], 1],
      ['an older seq', 3, ['toast: already showing 3'], 0],
      ['the same seq again', 5, ['toast: already showing 5'], 0],
      ['core-ready', 'core-ready'],
      ['seq 1 after core-ready', 1, ['toast: showing loading'], 1],
      ['a state whose panel is refused', 2, ['toast: showing loading', 'toast: could not show the panel'], 1, 'fail'],
      ['the same state again after the failure', 2, ['toast: showing loading'], 1],
      ['the same state once it was shown', 2, ['toast: already showing 2'], 0],
    ];
    for (const [what, n, lines, shows, fail] of steps) {
      if (n === 'core-ready') {
        const { readies } = await probe();
        await emitNative('toast', 'ortavo://core-ready', {});
        await waitFor(async () => (await probe()).readies === readies + 1, 5_000, 'toast-ready after core-ready');
        continue;
      }
      if (fail) await page('__t.failShows = 1');
      const label = `step ${what}`;
      const got = await deliver({ kind: 'loading', label }, n);
      assert.deepEqual(got.lines, lines, what);
      assert.equal(got.shows.length, shows, what);
      if (shows) assert.equal((await page('return __t.describe()')).title, label, what);
    }
    // The lines reach the log under the page's name.
    await app.waitForLog(/^toast toast: already showing 3$/);
    await app.waitForLog(/^toast toast: could not show the panel$/);
  });

  test('a newer state shows while the panel is still answering an older one, which cannot lower the count', async () => {
    const older = ++seq;
    const newer = ++seq;
    const from = await probe();
    await page('__t.holdShows = 1');
    await emitNative('toast', 'ortavo://toast-state', { state: { kind: 'loading', label: 'older' }, seq: older });
    await waitFor(async () => (await page('return __t.held.length')) === 1, 5_000, 'the held show');
    await emitNative('toast', 'ortavo://toast-state', { state: { kind: 'loading', label: 'newer' }, seq: newer });
    await waitFor(async () => (await probe()).settled === from.shows + 1, 5_000, 'the newer answer');
    assert.deepEqual(await page(`return __t.logs.slice(${from.logs})`), [
      'toast: showing loading',
      'toast: showing loading',
    ]);
    assert.equal((await page('return __t.describe()')).title, 'newer');
    await page('__t.held.shift()()');
    await waitFor(async () => (await probe()).settled === from.shows + 2, 5_000, 'the older answer');
    assert.equal((await page('return __t.describe()')).title, 'newer');
    for (const again of [newer, older])
      assert.deepEqual((await deliver(loading, again)).lines, [`toast: already showing ${again}`]);
    // Past a failed show, which clears pending, the newer one still counts as shown.
    await page('__t.failShows = 1');
    assert.deepEqual((await deliver(loading, ++seq)).lines.at(-1), 'toast: could not show the panel');
    assert.deepEqual((await deliver(loading, newer)).lines, [`toast: already showing ${newer}`]);
  });

  test('each kind shows its controls, with the close button on every box', async () => {
    const close = ['close', '×', 'Close'];
    const cases = [
      ['loading', loading, { title: 'Fixing grammar…', spinner: 1, buttons: ['close'], selects: [] }],
      [
        'replaced with undo',
        replaced(),
        { title: 'Fixed', muted: ['Detected: English'], buttons: ['close', 'undo'], selects: ['language', 'try-as'] },
      ],
      [
        'replaced from a Services run',
        replaced({ canUndo: false }),
        { title: 'Fixed', buttons: ['close'], selects: ['language', 'try-as'] },
      ],
      [
        'result',
        result(),
        { title: 'Result', muted: ['Detected: English'], buttons: ['close', 'copy'], selects: ['language', 'try-as'] },
      ],
      [
        'translated result',
        result({ action: 'translate', language: 'de', targetLanguage: 'en', text: 'Hello' }),
        { title: 'Result', muted: ['Detected: German'], buttons: ['close', 'copy'], selects: ['language', 'translate-to'] },
      ],
      [
        'replaced in an unknown language',
        replaced({ language: 'und' }),
        { muted: ['Detected: Unknown'], buttons: ['close', 'undo'] },
      ],
    ];
    for (const [what, state, want] of cases) {
      const { box } = await shown(state);
      assert.equal(box.parent, 'html', what);
      assert.equal(box.hosts, 1, what);
      assert.equal(box.boxes, 1, what);
      assert.equal(box.kind, state.kind, what);
      assert.equal(box.role, 'status', what);
      assert.equal(box.dir, 'ltr', what);
      assert.deepEqual(box.close, close, what);
      if (want.title) assert.equal(box.title, want.title, what);
      if (want.muted) assert.deepEqual(box.muted, want.muted, what);
      assert.equal(box.spinner, want.spinner ?? 0, what);
      assert.deepEqual(box.buttons.map(([a]) => a), want.buttons, what);
      if (want.selects) assert.deepEqual(box.selects.map((s) => s.action), want.selects, what);
    }
  });

  test('the buttons and selects carry their texts, labels and prompts', async () => {
    let { box } = await shown(replaced({ action: 'professional', language: 'de' }));
    assert.deepEqual(box.buttons, [['close', '×'], ['undo', 'Undo']]);
    const [language, tryAs] = box.selects;
    assert.equal(language.aria, 'Wrong language? Choose another');
    assert.deepEqual(language.options[0], ['', 'Wrong language?']);
    await assertLanguages(language, 'de', 'en');
    assert.ok(language.options.some(([v, name]) => v === 'en' && name === 'English'));
    assert.equal(tryAs.aria, 'Try as another style');
    assert.deepEqual(tryAs.options, [
      ['', 'Try as…'],
      ['fix', 'Fix grammar'],
      ['friendly', 'Friendly'],
      ['concise', 'Concise'],
    ]);

    ({ box } = await shown(result()));
    assert.deepEqual(box.buttons, [['close', '×'], ['copy', 'Copy']]);
    assert.deepEqual(
      box.selects[1].options.map(([v]) => v),
      ['', 'fix', 'professional', 'concise'],
      'a friendly result is tried as the other three',
    );
    assert.deepEqual(box.result, {
      text: 'Thanks a lot, see you tomorrow!',
      dir: 'auto',
      className: 'result',
      elements: 0,
    });
    assert.deepEqual(box.order, ['row', 'result-text', 'row']);

    ({ box } = await shown(result({ action: 'translate', targetLanguage: 'fr' })));
    const translateTo = box.selects[1];
    assert.equal(translateTo.aria, 'Translate to another language');
    assert.deepEqual(translateTo.options[0], ['', 'Translate to…']);
    await assertLanguages(translateTo, 'fr', 'en');
    await assertLanguages(box.selects[0], 'en', 'en');
  });

  test('an error shows its buttons and hint by its two flags', async () => {
    const cases = [
      [{ canRetry: true, settingsRelated: false }, [['retry', 'Retry'], ['settings', 'Open settings']], true],
      [{ canRetry: true, settingsRelated: true }, [['retry', 'Retry'], ['settings', 'Open settings']], true],
      [{ canRetry: false, settingsRelated: true }, [['settings', 'Open settings']], false],
      [{ canRetry: false, settingsRelated: false }, [], false],
    ];
    for (const [flags, buttons, hint] of cases) {
      const what = JSON.stringify(flags);
      const { box } = await shown(errorState(flags));
      assert.equal(box.title, 'Ortavo', what);
      assert.deepEqual(box.message, { text: 'OpenAI rejected the API key.', elements: 0 }, what);
      assert.deepEqual(box.buttons.slice(1), buttons, what);
      assert.equal(box.buttonRows, buttons.length ? 1 : 0, what);
      assert.deepEqual(box.muted, hint ? ['You can also switch provider, model or key in settings.'] : [], what);
      assert.deepEqual(box.selects, [], what);
    }
  });

  test('text from outside shows as text, never as markup', async () => {
    const markup = '<b>bold</b><img src=x onerror="window.__owned = 1"> & <script>window.__owned = 2</script>';
    let { box } = await shown(result({ text: markup }));
    assert.deepEqual(box.result, { text: markup, dir: 'auto', className: 'result', elements: 0 });
    ({ box } = await shown(errorState({ message: markup, canRetry: false, settingsRelated: false })));
    assert.deepEqual(box.message, { text: markup, elements: 0 });
    ({ box } = await shown({ kind: 'loading', label: markup }));
    assert.equal(box.title, markup);
    assert.equal(await page('return window.__owned ?? null'), null);
  });

  test('show_panel gets the box height and the direction after each render', async () => {
    for (const state of [
      loading,
      errorState({ canRetry: true, settingsRelated: true }),
      replaced(),
      result({ text: 'line\n'.repeat(40) }),
    ]) {
      const { box, show } = await shown(state);
      assert.equal(show.label, 'toast');
      assert.equal(show.rtl, false);
      assert.ok(show.height > 0);
      assert.equal(show.height, box.rect.height, state.kind);
      // Right-aligned in the panel, 16 px from its right and bottom edges.
      assert.equal(box.width - box.rect.right, 16, state.kind);
      assert.equal(box.height - box.rect.bottom, 16, state.kind);
    }
  });

  test('the page around the box is transparent', async () => {
    await shown(replaced());
    const colours = await page(
      `return [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor)`,
    );
    assert.deepEqual(colours, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  });

  test('each control sends its action, exactly as the core reads it', async () => {
    const cases = [
      ['Undo', replaced(), 'click', 'undo', { kind: 'undo' }],
      ['Copy', result(), 'click', 'copy', { kind: 'copy' }],
      ['Retry', errorState({ canRetry: true, settingsRelated: false }), 'click', 'retry', { kind: 'retry' }],
      ['Open settings', errorState({ canRetry: false, settingsRelated: true }), 'click', 'settings', { kind: 'settings' }],
      ['try-as', result(), 'pick', ['try-as', 'concise'], { kind: 'try-as', action: 'concise' }],
      ['language', replaced(), 'pick', ['language', 'de'], { kind: 'change-language', language: 'de' }],
      [
        'translate-to',
        result({ action: 'translate', targetLanguage: 'de' }),
        'pick',
        ['translate-to', 'fr'],
        { kind: 'translate-to', targetLanguage: 'fr' },
      ],
    ];
    for (const [what, state, how, control, action] of cases) {
      await shown(state);
      const { actions } = await probe();
      const args = (Array.isArray(control) ? control : [control]).map((a) => JSON.stringify(a)).join(', ');
      await page(`__t.${how}(${args})`);
      assert.deepEqual(await actionsSince(actions), [action], what);
      assert.equal((await page('return __t.describe()'))?.kind, state.kind, `${what} leaves the box`);
    }
  });

  test('a select back on its prompt sends nothing', async () => {
    await shown(replaced());
    const { actions } = await probe();
    await page(`__t.pick('language', ''); __t.pick('try-as', '')`);
    // An action sent for the picks would be here by now.
    await sleep(200);
    assert.equal((await probe()).actions, actions);
  });

  test('the close button sends close and takes the element away', async () => {
    for (const state of [loading, errorState({ canRetry: false, settingsRelated: false }), replaced(), result()]) {
      await shown(state);
      const { actions } = await probe();
      await page(`__t.click('close')`);
      assert.deepEqual(await actionsSince(actions), [{ kind: 'close' }], state.kind);
      assert.equal(await page('return __t.host()'), null, state.kind);
    }
  });

  test('a mouse press on a button keeps the focus only in the replaced and result boxes', async () => {
    const cases = [
      [loading, false],
      [errorState({ canRetry: true, settingsRelated: true }), false],
      [replaced(), true],
      [result(), true],
    ];
    for (const [state, prevented] of cases) {
      await shown(state);
      const presses = await page(
        `return [...__t.box().querySelectorAll('button')].map((b) => {
           const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true, composed: true });
           b.dispatchEvent(press);
           return press.defaultPrevented;
         })`,
      );
      assert.ok(presses.length > 0);
      assert.deepEqual(presses, presses.map(() => prevented), state.kind);
    }
  });

  test('Escape sends close and removes the element; the next state brings it back and listens again', async () => {
    const escape = (from) =>
      page(`${from}.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, composed: true }))`);
    await shown(replaced());
    let { actions } = await probe();
    await page(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))`);
    await escape(`__t.box().querySelector('select')`);
    assert.deepEqual(await actionsSince(actions), [{ kind: 'close' }]);
    assert.equal(await page('return __t.host()'), null);

    ({ actions } = await probe());
    await escape('document');
    // An action sent for the key would be here by now.
    await sleep(200);
    assert.equal((await probe()).actions, actions, 'a closed toast does not listen');

    const { box } = await shown(loading);
    assert.equal(box.parent, 'html');
    await escape('document');
    assert.deepEqual(await actionsSince(actions), [{ kind: 'close' }]);
    assert.equal(await page('return __t.host()'), null);
  });

  test('a replaced toast closes itself after 12 s, and only a replaced one', async () => {
    for (const state of [loading, errorState({ canRetry: true, settingsRelated: false }), result()]) {
      await shown(state);
      assert.equal((await probe()).timers, 0, state.kind);
    }
    await shown(replaced());
    assert.equal((await probe()).timers, 1);
    // A new state stops the old timer.
    await shown(replaced());
    assert.equal((await probe()).timers, 1);
    await shown(loading);
    assert.equal((await probe()).timers, 0);

    await shown(replaced());
    const { actions } = await probe();
    assert.equal(await page('return __t.fire()'), 1);
    assert.deepEqual(await actionsSince(actions), [{ kind: 'close' }]);
    assert.equal(await page('return __t.host()'), null);
  });

  test('the pointer resting on a replaced toast holds it; leaving starts the full 12 s again', async () => {
    const { box } = await shown(replaced());
    const panel = await panelFor(box.rect.height);
    const first = await page('return [...__t.timers.keys()]');
    assert.equal(first.length, 1);
    const at = panel.box.rect;
    await tool('xdotool', [
      'mousemove',
      String(Math.round(panel.x + at.left + 30)),
      String(Math.round(panel.y + at.top + 12)),
    ]);
    await waitFor(async () => (await probe()).timers === 0, 5_000, 'the pointer to stop the timer');
    const { actions } = await probe();
    await tool('xdotool', ['mousemove', '200', '200']);
    await waitFor(async () => (await probe()).timers === 1, 5_000, 'the pointer to start it again');
    const again = await page('return [...__t.timers.keys()]');
    assert.notDeepEqual(again, first);
    assert.equal((await probe()).actions, actions, 'nothing is sent while the pointer moves');
    assert.equal(await page('return __t.fire()'), 1);
    assert.deepEqual(await actionsSince(actions), [{ kind: 'close' }]);
  });

  test('failed sends are logged and not retried', async () => {
    await shown(replaced());
    let { actions } = await probe();
    await page(`__t.failActions = 1; __t.click('undo')`);
    await actionsSince(actions);
    await waitFor(
      async () => (await page('return __t.logs')).includes('toast: undo did not reach core'),
      5_000,
      'the failed-send line',
    );
    // A retry would be here by now.
    await sleep(200);
    assert.equal((await probe()).actions, actions + 1);

    const { readies } = await probe();
    await page('__t.failReadies = 1');
    await emitNative('toast', 'ortavo://core-ready', {});
    await waitFor(async () => (await probe()).readies === readies + 1, 5_000, 'the ready event');
    await app.waitForLog(/^toast toast: core was not told the window is ready$/);
    await app.waitForLog(/^toast toast: undo did not reach core$/);
  });

  test('screenshots of each kind', async () => {
    for (const [name, state] of [
      ['loading', loading],
      ['error', errorState({ canRetry: true, settingsRelated: true })],
      ['replaced', replaced()],
      ['result', result({ text: 'Thanks a lot,\nsee you tomorrow!' })],
    ])
      await screenshot(`en-${name}`, state);
  });
});

describe('the toast page in Arabic', () => {
  let app;
  const ar = catalogue('ar');
  before(async () => {
    app = await Ortavo.start({ env: { LANG: 'ar_EG.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await app.waitForLog(/^toast page started$/);
    assert.equal(await page(install), true);
    await tool('xdotool', ['mousemove', '200', '200']);
  });
  after(() => app?.stop());

  test('the box sits at the left, right to left, and the panel is asked to go left', async () => {
    const [workX] = await cardinals(null, '_NET_WORKAREA');
    assert.equal(await page('return document.documentElement.dir'), 'rtl');
    for (const state of [loading, replaced(), result()]) {
      const { box, show } = await shown(state);
      assert.equal(box.dir, 'rtl', state.kind);
      assert.equal(show.rtl, true, state.kind);
      assert.equal(show.height, box.rect.height, state.kind);
      assert.equal(box.rect.left, 16, state.kind);
      const panel = await panelFor(box.rect.height);
      assert.equal(panel.x, workX, state.kind);
    }
    const { box } = await shown(replaced({ language: 'de' }));
    assert.equal(box.title, ar.toast_fixed.message);
    assert.deepEqual(box.close.slice(1), ['×', ar.toast_close.message]);
    const german = await page(`return new Intl.DisplayNames(['ar-EG'], { type: 'language' }).of('de')`);
    assert.deepEqual(box.muted, [ar.toast_detected.message.replace('$1', german)]);
    const uiTag = await page('return navigator.language');
    await assertLanguages(box.selects[0], 'de', uiTag);
    assert.deepEqual(box.selects[1].options, [
      ['', ar.toast_try_as.message],
      ['professional', ar.try_as_professional.message],
      ['friendly', ar.try_as_friendly.message],
      ['concise', ar.try_as_concise.message],
    ]);
  });

  test('an error keeps a name and a detail from outside whole, each beside its own brackets, in the direction of its own words', async () => {
    const iso = (text) => `\u2068${text}\u2069`;
    const cases = [
      // Short enough for one line each.
      [`أعاد ${iso('Custom (OpenAI-compatible)')} خطأً.`, 'rtl'],
      [`أعاد المزوّد خطأً (${iso('down (HTTP 503)')})`, 'rtl'],
      [`${iso('OpenAI')} דחה את המפתח. (${iso('bad key (401)')})`, 'rtl'],
      [`${iso('OpenAI')} rejected the key. (${iso('مفتاح (401)')})`, 'ltr'],
    ];
    for (const [message, direction] of cases) {
      await shown(errorState({ message, canRetry: false, settingsRelated: false }));
      // Where each run and the characters on either side of it stand on screen.
      const seen = await page(`
        const div = __t.box().querySelector(':scope > div[dir="auto"]');
        const rectOf = (node, from, to) => { const r = document.createRange(); r.setStart(node, from); r.setEnd(node, to); return r.getBoundingClientRect(); };
        const runs = [...div.querySelectorAll('bdi')].map((bdi) => {
          const before = bdi.previousSibling;
          const after = bdi.nextSibling;
          const box = bdi.getBoundingClientRect();
          return {
            text: bdi.textContent,
            lines: bdi.getClientRects().length,
            box: [box.left, box.right],
            before: before && [before.textContent.at(-1), ...(({ left, right }) => [left, right])(rectOf(before, before.length - 1, before.length))],
            after: after && [after.textContent[0], ...(({ left, right }) => [left, right])(rectOf(after, 0, 1))],
          };
        });
        return { text: div.textContent, direction: getComputedStyle(div).direction, runs };`);
      assert.equal(seen.text, message);
      assert.equal(seen.direction, direction, message);
      assert.deepEqual(seen.runs.map((r) => r.text), [...message.matchAll(/\u2068[^\u2069]*\u2069/g)].map((m) => m[0]));
      for (const run of seen.runs) {
        assert.equal(run.lines, 1, `${run.text} in one piece`);
        // Reading on from the run's far side: an opening bracket before it stands at
        // its start side, the closing one after it at its end side, touching it.
        const [left, right] = run.box;
        const touches = (a, b) => Math.abs(a - b) <= 1;
        if (run.before?.[0] === '(') assert.ok(touches(direction === 'rtl' ? run.before[1] : run.before[2], direction === 'rtl' ? right : left), `( beside ${run.text}`);
        if (run.after?.[0] === ')') assert.ok(touches(direction === 'rtl' ? run.after[2] : run.after[1], direction === 'rtl' ? left : right), `) beside ${run.text}`);
      }
    }
  });

  test('screenshots of each kind', async () => {
    for (const [name, state] of [
      ['loading', { kind: 'loading', label: 'جارٍ تصحيح القواعد…' }],
      ['error', errorState({ canRetry: true, settingsRelated: true, message: 'رفض OpenAI مفتاح API.' })],
      ['replaced', replaced({ language: 'ar' })],
      ['result', result({ language: 'ar', text: 'شكرًا جزيلًا، أراك غدًا!' })],
    ])
      await screenshot(`ar-${name}`, state);
  });
});

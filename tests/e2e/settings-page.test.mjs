// The settings window in the real engine of the real program. A new user sets
// up a provider with the keyboard alone; a scripted bridge in the page records
// what it asks of the native side and can answer or refuse in its place; the
// page follows the desktop's light or dark theme; and screenshots of each look.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { startProviderStub } from '../stub/provider-stub.mjs';
import {
  Ortavo,
  buildDir,
  busName,
  closeWindow,
  evalIn,
  forgetApiKeys,
  invokeIn,
  launch,
  readClipboard,
  sleep,
  snapshot,
  stopProcess,
  tool,
  waitFor,
  xclipCopies,
  xid,
} from './lib.mjs';

const screenshots = join(buildDir, 'screenshots/settings');
const configHome = () => process.env.XDG_CONFIG_HOME;
const storeFolder = () => join(configHome(), busName);
const autostartFile = () => join(configHome(), 'autostart', `${busName}.desktop`);

const page = (body) => evalIn('settings', body);

/** Forgets the store files of earlier runs, so the program starts as on a fresh install. */
function forgetStoreFiles() {
  for (const name of ['sync.json', 'local.json']) rmSync(join(storeFolder(), name), { force: true });
}

/** What the store holds under `key` of `file`, as the core page reads it. */
async function stored(file, key) {
  const { ok } = await invokeIn('core', 'shell|store.load', { path: file, autoSave: 100 });
  return JSON.parse(ok.data)[key];
}
const storedSettings = () => stored('sync.json', 'settings');
const storedDesktop = async () => (await stored('local.json', 'desktopSettings')) ?? {};

/** The program started, its settings page loaded (the window not shown yet). */
async function startWithSettings(options) {
  const app = await Ortavo.start(options);
  try {
    await app.loadSettingsPage();
    await waitFor(() => page(`return !!document.getElementById('desktop-card')`), 15_000, 'the Desktop card');
  } catch (e) {
    await app.stop();
    throw e;
  }
  return app;
}

/** Shows the settings window and gives it the keyboard. */
async function showSettings() {
  assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
  await tool('xdotool', ['windowactivate', '--sync', String(await xid('settings'))]);
  await waitFor(() => page(`return document.visibilityState === 'visible' && document.hasFocus()`), 5_000, 'the page in view');
}

const key = (...keys) => tool('xdotool', ['key', '--clearmodifiers', ...keys]);
const type = (text) => tool('xdotool', ['type', '--delay', '20', text]);
const focused = () => page(`return document.activeElement?.id ?? ''`);

/** How often the focus has moved in the page, counted from the first question. */
const focusMoves = () =>
  page(`if (window.__focusMoves === undefined) {
          window.__focusMoves = 0;
          document.addEventListener('focusin', () => window.__focusMoves++, true);
        }
        return window.__focusMoves`);

/** Presses Tab, or Shift+Tab for an element above the focus, until `id` has the focus. */
async function tabTo(id) {
  const back = await page(`const target = document.getElementById(${JSON.stringify(id)});
                           return !!(target.compareDocumentPosition(document.activeElement) & Node.DOCUMENT_POSITION_FOLLOWING)`);
  for (let i = 0; i < 20; i++) {
    if ((await focused()) === id) return;
    const moves = await focusMoves();
    await key(back ? 'shift+Tab' : 'Tab');
    // A busy page takes the key after xdotool has returned: one press at a
    // time, or a second one lands before the first is seen and overshoots.
    await waitFor(async () => (await focusMoves()) > moves, 3_000, 'the focus to move').catch(() => {});
  }
  assert.fail(`Tab never reached #${id} (at #${await focused()})`);
}

/** Every file under `dir` whose bytes hold `text`. */
function filesHolding(dir, text) {
  const found = [];
  for (const entry of readdirSync(dir, { recursive: true })) {
    const path = join(dir, entry);
    if (statSync(path).isFile() && readFileSync(path).includes(text)) found.push(path);
  }
  return found;
}

/** In the page: once the frame after the one now being built is drawn, so what was changed shows. */
const drawn = 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))';

/** Writes the whole settings window as PNG files `name`-1, -2, ..., one per screenful from the top down. */
async function screenshotsOf(name) {
  await showSettings();
  mkdirSync(screenshots, { recursive: true });
  for (const old of readdirSync(screenshots)) if (old.startsWith(`${name}-`)) rmSync(join(screenshots, old));
  const { height, full } = await page(`return { height: innerHeight, full: document.documentElement.scrollHeight }`);
  for (let top = 0, n = 1; top === 0 || top < full - 1; top += height, n++) {
    await page(`scrollTo(0, ${top}); await ${drawn}; return true`);
    await snapshot('settings', join(screenshots, `${name}-${n}.png`));
  }
  await page('scrollTo(0, 0); return true');
}

/** Writes the window as a PNG `name`, scrolled to the top of the quiet-apps list. */
async function quietListShot(name) {
  mkdirSync(screenshots, { recursive: true });
  await page(`__s.el('excluded-add').closest('.field').scrollIntoView({ block: 'start' }); await ${drawn}; return true`);
  await snapshot('settings', join(screenshots, `${name}.png`));
  await page('scrollTo(0, 0); return true');
}

/** The page's background and whether it reports a dark appearance. */
const appearance = () =>
  page(`const paint = [document.body, document.documentElement]
          .map((e) => getComputedStyle(e).backgroundColor)
          .find((c) => c !== 'rgba(0, 0, 0, 0)');
        return { dark: matchMedia('(prefers-color-scheme: dark)').matches, background: paint ?? null };`);
const lightBackground = 'rgb(244, 245, 248)';
const darkBackground = 'rgb(14, 16, 22)';

describe('a new user sets up a provider with the keyboard alone', () => {
  let app;
  let stub;
  const apiKey = 'sk-e2e-settings-0123456789';
  before(async () => {
    forgetStoreFiles();
    stub = await startProviderStub();
    app = await startWithSettings();
    // The keychain outlives the program: an earlier suite's key would not make a new user.
    await forgetApiKeys();
    await page(`setTimeout(() => location.reload(), 0); return true`);
    await waitFor(() => app.readLog().filter((l) => l === 'settings page started').length === 2, 15_000, 'the reload');
    await waitFor(() => page(`return !!document.getElementById('provider')`), 15_000, 'the provider card');
    await showSettings();
  });
  after(async () => {
    await forgetApiKeys().catch(() => {});
    await app?.stop();
    await stub?.close();
    forgetStoreFiles();
  });

  test('Custom, a pasted key, the stub as base URL and a model: Test connection works, and the key is only in the keyring', async () => {
    await tabTo('provider');
    await type('Custom');
    await waitFor(() => page(`return document.getElementById('provider').value === 'custom'`), 5_000, 'Custom chosen');
    await waitFor(() => page(`return !!document.getElementById('base-url')`), 5_000, 'the Custom fields');

    await tabTo('api-key');
    const clipboard = xclipCopies(apiKey);
    try {
      await waitFor(async () => (await readClipboard()) === apiKey, 5_000, 'the key on the clipboard');
      await key('ctrl+v');
      await waitFor(() => page(`return document.getElementById('api-key').value === ${JSON.stringify(apiKey)}`), 5_000, 'the pasted key');
    } finally {
      await clipboard.stop();
    }
    assert.equal(await page(`return document.getElementById('api-key').type`), 'password');

    await tabTo('model');
    await type('stub-model');
    await tabTo('base-url');
    await type(`${stub.url}/v1`);
    await tabTo('test-connection');
    await key('Return');
    const result = await waitFor(
      async () => {
        const r = await page(`const r = document.getElementById('test-result');
                              return { text: r.textContent, className: r.className }`);
        return r.text ? r : null;
      },
      15_000,
      'the test result',
    );
    assert.deepEqual(result, { text: 'Works', className: 'result-ok' });
    await tabTo('model');
    await key('End');
    await type('x');
    await waitFor(() => page(`return document.getElementById('test-result').textContent === ''`), 5_000, 'the result gone with the model it tried');
    await key('BackSpace');
    assert.equal(stub.requests.length, 1);
    const [sent] = stub.requests;
    assert.equal(sent.path, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, `Bearer ${apiKey}`);
    assert.equal(sent.json.model, 'stub-model');

    const keys = await waitFor(async () => (await invokeIn('core', 'secret_get', { name: 'sync.apiKeys' })).ok, 5_000, 'the key in the keyring');
    assert.deepEqual(JSON.parse(keys), { custom: apiKey });
    const settings = await waitFor(async () => {
      const s = await storedSettings();
      return s?.models?.custom === 'stub-model' && s.baseUrls.custom === `${stub.url}/v1` ? s : null;
    }, 5_000, 'the settings in the store');
    assert.equal(settings.provider, 'custom');
    await waitFor(() => existsSync(join(storeFolder(), 'sync.json')), 5_000, 'the store file on disk');
    await waitFor(() => readFileSync(join(storeFolder(), 'sync.json'), 'utf8').includes('stub-model'), 5_000, 'the saved store file');
    assert.deepEqual(filesHolding(configHome(), apiKey), []);
    assert.ok(app.readLog().every((line) => !line.includes(apiKey)));
  });
});

// Installed once into the settings page. The shell's primitives are frozen,
// so the script sits one level below them, on the message handler they post
// to: it records every call and answers in the native side's place where the
// test scripted an answer ({ok}, {err}, {pass} on to the native side, or {fn}
// of the arguments; the last one stands), held back until `release` when it is
// `held`. Store writes are keyed by the store key they write
// ("shell|store.set settings").
const install = `
  if (window.__s) return true;
  const handler = window.webkit.messageHandlers.ortavo;
  const post = handler.postMessage;
  const s = (window.__s = { calls: [], scripted: new Map(), held: [], statuses: [] });
  const keyOf = (cmd, args) => (/^shell\\|store\\.(set|delete)$/.test(cmd) ? cmd + ' ' + args.key : cmd);
  const settle = (answer) =>
    'err' in answer ? Promise.reject(JSON.stringify({ err: answer.err })) : Promise.resolve(JSON.stringify({ ok: answer.ok }));
  handler.postMessage = function (message) {
    const { cmd, args } = JSON.parse(message);
    const key = keyOf(cmd, args);
    s.calls.push({ key, args, at: performance.now() });
    const queue = s.scripted.get(key);
    let answer = queue && (queue.length > 1 ? queue.shift() : queue[0]);
    if (answer?.fn) answer = answer.fn(args);
    if (!answer) return post.call(handler, message);
    const reply = () => (answer.pass ? post.call(handler, message) : settle(answer));
    if (!answer.held) return reply();
    return new Promise((resolve) => s.held.push(() => resolve(reply())));
  };
  s.script = (key, ...answers) => (answers.length ? s.scripted.set(key, answers) : s.scripted.delete(key));
  s.release = () => s.held.splice(0).forEach((go) => go());
  s.count = (key) => s.calls.filter((c) => c.key === key).length;

  const status = () => document.getElementById('save-status')?.textContent ?? null;
  s.statuses = [status()];
  new MutationObserver(() => {
    if (s.statuses.at(-1) !== status()) s.statuses.push(status());
  }).observe(document.body, { subtree: true, childList: true, characterData: true });

  s.el = (id) => document.getElementById(id);
  s.text = (id) => s.el(id)?.textContent ?? null;
  s.choose = (id, value) => {
    const el = s.el(id);
    el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  };
  s.provider = () => {
    const has = (id) => !!s.el(id);
    const model = s.el('model');
    const base = s.el('base-url');
    const disclosure = base?.closest('details');
    return {
      fields: ['api-key', 'api-key-toggle', 'test-connection', 'test-result', 'get-key', 'model', 'custom-model', 'base-url'].filter(has),
      model: model ? model.tagName.toLowerCase() : null,
      baseUrl: !base ? null : disclosure ? (disclosure.open ? 'advanced, open' : 'advanced') : 'open',
      baseHint: base?.closest('.field')?.querySelector('.muted')?.textContent ?? null,
      keyPlaceholder: s.el('api-key')?.placeholder ?? null,
      warnings: [...document.querySelectorAll('.warning')].map((w) => [w.getAttribute('role'), w.textContent]),
    };
  };
  s.recorder = (slot) => ({
    text: s.text('hotkey-' + slot),
    pressed: s.el('hotkey-' + slot).getAttribute('aria-pressed'),
    error: s.text('hotkey-' + slot + '-error'),
    clear: !!s.el('hotkey-' + slot + '-clear'),
  });
  s.rows = () =>
    [...document.querySelectorAll('#excluded-list .app-row, #excluded-defaults-list .app-row')].map((row) => ({
      builtin: row.classList.contains('builtin'),
      title: row.querySelector('.app-name')?.textContent ?? null,
      titleElements: row.querySelector('.app-name')?.childElementCount ?? null,
      id: row.querySelector('.app-id')?.textContent ?? null,
      tag: row.querySelector('.tag')?.textContent ?? null,
      remove: row.querySelector('button.remove')?.getAttribute('aria-label') ?? null,
    }));
  s.picker = () => {
    const picker = s.el('excluded-picker');
    if (!picker) return null;
    return [...picker.querySelectorAll('button')].map((b) =>
      b.classList.contains('picker-row')
        ? [b.querySelector('.app-name').textContent, b.querySelector('.app-id').textContent, b.querySelector('.app-name').childElementCount]
        : b.textContent,
    );
  };
  return true;
`;

/** The calls the page made from `from` on, by key. */
const callsSince = (from) => page(`return __s.calls.slice(${from}).map((c) => ({ key: c.key, at: c.at, args: c.args }))`);
const callCount = () => page('return __s.calls.length');

describe('the settings page with a scripted bridge', () => {
  let app;
  before(async () => {
    forgetStoreFiles();
    rmSync(autostartFile(), { force: true });
    app = await startWithSettings();
    await forgetApiKeys();
    assert.equal(await page(install), true);
    // Missing until a test grants it; the page asks again when it comes into view.
    await page(`__s.script('ax_trusted', { ok: false }); __s.script('ax_prompt', { ok: null }); return true`);
    await showSettings();
    await waitFor(() => page(`return !!__s.el('ax-card')`), 5_000, 'the Accessibility card');
  });
  after(async () => {
    await app?.stop();
    rmSync(autostartFile(), { force: true });
    forgetStoreFiles();
  });

  test('screenshots in light', async () => {
    assert.deepEqual(await appearance(), { dark: false, background: lightBackground });
    await screenshotsOf('light');
  });

  test('the Accessibility card shows while the permission is missing, asked every 2 s in view and not at all hidden, and goes once granted', async () => {
    assert.equal(await page(`return __s.el('ax-card').querySelector('h2').textContent`), 'Ortavo needs the Accessibility permission');
    assert.equal(await page(`return __s.text('desktop-diag')`), 'Accessibility permission: missing');
    // The Desktop card's diagnostics ask too, every 5 s: their ax_trusted is
    // followed at once by secure_input_enabled, posted in the same turn.
    const cardAsks = (calls) =>
      calls
        .filter((c) => c.key === 'ax_trusted')
        .filter((c) => {
          const next = calls[calls.indexOf(c) + 1];
          return !(next?.key === 'secure_input_enabled' && next.at - c.at < 5);
        })
        .map((c) => c.at);

    let from = await callCount();
    const asks = await waitFor(async () => {
      const seen = cardAsks(await callsSince(from));
      return seen.length >= 2 && seen;
    }, 6_000, 'two questions from the card');
    for (let i = 1; i < asks.length; i++) {
      const gap = asks[i] - asks[i - 1];
      assert.ok(gap >= 1_900 && gap < 2_700, `asked again after ${gap} ms`);
    }

    await page(`__s.el('ax-open').click(); return true`);
    await waitFor(() => page(`return __s.count('ax_prompt') === 1`), 5_000, 'ax_prompt');

    await closeWindow(await xid('settings'));
    await waitFor(() => page(`return document.visibilityState === 'hidden'`), 5_000, 'the page hidden');
    from = await callCount();
    // Longer than the diagnostics' 5 s: nothing asks in all that time.
    await sleep(5_500);
    const hidden = (await callsSince(from)).filter((c) => c.key === 'ax_trusted' || c.key === 'secure_input_enabled');
    assert.deepEqual(hidden, [], 'a hidden page asks nothing');

    from = await callCount();
    await showSettings();
    await waitFor(async () => (await callsSince(from)).some((c) => c.key === 'ax_trusted'), 5_000, 'a question on coming into view');

    await page(`__s.script('ax_trusted', { ok: true }); return true`);
    await waitFor(() => page(`return !__s.el('ax-card')`), 4_000, 'the card to go');
    await waitFor(() => page(`return __s.text('desktop-diag') === 'Accessibility permission: granted'`), 7_000, 'the diagnostics line');
    from = await callCount();
    // Two of the card's 2 s periods pass without a question.
    await sleep(4_500);
    assert.deepEqual(cardAsks(await callsSince(from)), [], 'no more questions once granted');
  });

  test('each provider shows its own fields', async () => {
    const keyed = ['api-key', 'api-key-toggle', 'test-connection', 'test-result', 'get-key', 'model'];
    const paste = 'Paste your key';
    const cases = [
      ['cloud', { fields: ['test-connection', 'test-result'], model: null, baseUrl: null, keyPlaceholder: null }],
      ['openai', { fields: [...keyed, 'base-url'], model: 'select', baseUrl: 'advanced', keyPlaceholder: paste }],
      ['anthropic', { fields: keyed, model: 'select', baseUrl: null, keyPlaceholder: paste }],
      ['gemini', { fields: keyed, model: 'select', baseUrl: null, keyPlaceholder: paste }],
      ['deepseek', { fields: [...keyed, 'base-url'], model: 'select', baseUrl: 'advanced', keyPlaceholder: paste }],
      [
        'qwen',
        {
          fields: [...keyed, 'base-url'],
          model: 'select',
          baseUrl: 'open',
          baseHint: 'Replace {WorkspaceId} with the workspace id from your Alibaba Cloud Model Studio console.',
          keyPlaceholder: paste,
          warnings: [['alert', 'Check the base URL for Qwen (Alibaba Cloud): it must be a valid http(s) URL.']],
        },
      ],
      ['kimi', { fields: [...keyed, 'base-url'], model: 'select', baseUrl: 'advanced', keyPlaceholder: paste }],
      ['glm', { fields: [...keyed, 'base-url'], model: 'select', baseUrl: 'advanced', keyPlaceholder: paste }],
      ['minimax', { fields: [...keyed, 'base-url'], model: 'select', baseUrl: 'advanced', keyPlaceholder: paste }],
      [
        'custom',
        {
          fields: [...keyed, 'base-url'],
          model: 'input',
          baseUrl: 'open',
          baseHint:
            'Any OpenAI-compatible endpoint works, for example https://openrouter.ai/api/v1 or http://localhost:11434/v1.',
          keyPlaceholder: 'Optional for local servers',
          warnings: [['alert', 'Check the base URL for Custom (OpenAI-compatible): it must be a valid http(s) URL.']],
        },
      ],
    ];
    for (const [provider, want] of cases) {
      await page(`__s.choose('provider', ${JSON.stringify(provider)}); return true`);
      const shown = await waitFor(async () => {
        const p = await page('return __s.provider()');
        return (await page(`return __s.el('provider').value`)) === provider ? p : null;
      }, 5_000, provider);
      assert.deepEqual(shown, { baseHint: null, warnings: [], ...want }, provider);
    }
    await page(`__s.choose('provider', 'openai'); return true`);
    await waitFor(async () => (await storedSettings())?.provider === 'openai', 5_000, 'openai saved');
  });

  test('a custom model id is kept whole while typed and a base URL emptied with the keyboard takes what is typed, alone', async () => {
    await showSettings();
    const field = () =>
      page(`return { select: __s.el('model').value, custom: __s.el('custom-model')?.value ?? null, focused: document.activeElement?.id ?? '' }`);
    await page(`__s.choose('provider', 'openai'); return true`);
    await waitFor(() => page(`return !!__s.el('model')`), 5_000, 'the openai fields');
    await page(`__s.choose('model', ''); return true`);
    await waitFor(() => page(`return !!__s.el('custom-model')`), 5_000, 'Custom model id');
    await tabTo('custom-model');
    await type('gpt-4.1-mini-2025-04-14');
    await waitFor(async () => (await field()).custom === 'gpt-4.1-mini-2025-04-14', 5_000, 'the whole id typed').catch(() => {});
    assert.deepEqual(await field(), { select: '', custom: 'gpt-4.1-mini-2025-04-14', focused: 'custom-model' });
    await waitFor(async () => (await storedSettings())?.models?.openai === 'gpt-4.1-mini-2025-04-14', 5_000, 'the whole id stored');
    await key('Tab');
    await waitFor(async () => (await field()).focused !== 'custom-model', 5_000, 'the id committed by leaving it');
    assert.deepEqual((await field()).custom, 'gpt-4.1-mini-2025-04-14', 'an id that is not listed stays custom');

    await tabTo('custom-model');
    await key('ctrl+a', 'BackSpace');
    await type('gpt-5-mini');
    await waitFor(async () => (await field()).custom === 'gpt-5-mini', 5_000, 'gpt-5-mini typed').catch(() => {});
    assert.deepEqual(await field(), { select: '', custom: 'gpt-5-mini', focused: 'custom-model' });
    await key('Return');
    await waitFor(async () => isDeepStrictEqual(await field(), { select: 'gpt-5-mini', custom: null, focused: 'model' }), 5_000, 'GPT-5 mini on Enter');
    await waitFor(async () => (await storedSettings())?.models?.openai === 'gpt-5-mini', 5_000, 'gpt-5-mini stored');

    const url = () => page(`return __s.el('base-url').value`);
    await page(`__s.choose('provider', 'deepseek'); return true`);
    await waitFor(() => page(`return !!__s.el('base-url')`), 5_000, 'the deepseek fields');
    await page(`__s.el('base-url').closest('details').open = true; return true`);
    await tabTo('base-url');
    await key('ctrl+a', 'BackSpace');
    await waitFor(async () => (await url()) === '', 5_000, 'the field emptied').catch(() => {});
    // A refill would come within this time.
    await sleep(500);
    assert.equal(await url(), '', 'stays empty while it has the focus');
    await type('https://proxy.example.com/v1');
    await waitFor(async () => (await url()) === 'https://proxy.example.com/v1', 5_000, 'the proxy typed').catch(() => {});
    assert.equal(await url(), 'https://proxy.example.com/v1');
    await key('Tab');
    await waitFor(async () => (await storedSettings())?.baseUrls?.deepseek === 'https://proxy.example.com/v1', 5_000, 'the proxy stored alone');

    await tabTo('base-url');
    await key('ctrl+a', 'BackSpace');
    await key('Tab');
    await waitFor(async () => (await url()) === 'https://api.deepseek.com', 5_000, 'the default back once left empty');
    await waitFor(async () => (await storedSettings())?.baseUrls?.deepseek === '', 5_000, 'the emptied entry stored');
    await page(`__s.choose('provider', 'openai'); return true`);
  });

  test('the key is masked until Show is pressed, and Hide masks it again', async () => {
    const toggle = () =>
      page(`const b = __s.el('api-key-toggle');
            return [__s.el('api-key').type, b.textContent, b.getAttribute('aria-label')]`);
    assert.deepEqual(await toggle(), ['password', 'Show', 'Show key']);
    await page(`__s.el('api-key-toggle').click(); return true`);
    await waitFor(async () => (await toggle())[0] === 'text', 2_000, 'the key shown');
    assert.deepEqual(await toggle(), ['text', 'Hide', 'Hide key']);
    await page(`__s.el('api-key-toggle').click(); return true`);
    await waitFor(async () => (await toggle())[0] === 'password', 2_000, 'the key masked');
  });

  test('a save the store refuses says Not saved, and the next change saves both edits', async () => {
    await waitFor(() => page(`return __s.text('save-status') === ''`), 5_000, 'no save under way');
    const before = await storedSettings();
    await page(`__s.statuses = [__s.text('save-status')];
                __s.script('shell|store.set settings', { err: 'the disk is full' });
                __s.el('show-extra-actions').click(); return true`);
    await waitFor(() => page(`return __s.text('save-status') === 'Not saved'`), 5_000, 'Not saved');
    assert.equal((await storedSettings())?.showExtraActions, before?.showExtraActions ?? undefined);
    assert.equal(await page(`return __s.el('show-extra-actions').checked`), false, 'the edit stays on screen');

    await page(`__s.script('shell|store.set settings'); __s.choose('translate-to', 'de'); return true`);
    await waitFor(() => page(`return __s.statuses.at(-1) === '' && __s.statuses.includes('Saved')`), 6_000, 'Saved, then nothing');
    assert.deepEqual(await page('return __s.statuses'), ['', 'Saving…', 'Not saved', 'Saving…', 'Saved', '']);
    const after = await storedSettings();
    assert.equal(after.showExtraActions, false);
    assert.equal(after.translateTo, 'de');
  });

  test('the recorder takes a shortcut pressed on it, ignores Shift alone, cancels on Escape and refuses the other slot’s', async () => {
    const suspended = async () => (await stored('local.json', 'hotkeysSuspended')) ?? null;
    const record = () => page(`__s.el('hotkey-menu').click(); return document.activeElement.id`);
    assert.deepEqual(await page(`return __s.recorder('fix')`), { text: 'Ctrl+Shift+G', pressed: 'false', error: null, clear: true });
    const none = { text: 'None', pressed: 'false', error: null, clear: false };
    const recording = { text: 'Press the new shortcut', pressed: 'true', error: null, clear: false };
    const steps = [
      ['a click starts recording', record, recording, null, true],
      ['Shift+A alone is ignored', () => key('shift+a'), recording, null, true],
      ['Escape ends it without a change', () => key('Escape'), none, null, null],
      ['a click starts again', record, recording, null, true],
      [
        'the fix slot’s own shortcut is refused',
        () => key('ctrl+shift+g'),
        { ...none, error: 'Pick two different shortcuts.' },
        null,
        null,
      ],
      ['recording again clears the error', record, recording, null, true],
      ['Ctrl+Alt+M is taken', () => key('ctrl+alt+m'), { text: 'Ctrl+Alt+M', pressed: 'false', error: null, clear: true }, 'CommandOrControl+Alt+M', null],
      ['Clear takes it away', () => page(`__s.el('hotkey-menu-clear').click(); return true`), none, null, null],
    ];
    for (const [what, act, shown, saved, hold] of steps) {
      await act();
      await waitFor(async () => isDeepStrictEqual(await page(`return __s.recorder('menu')`), shown), 5_000, what).catch(() => {});
      assert.deepEqual(await page(`return __s.recorder('menu')`), shown, what);
      await waitFor(async () => ((await storedDesktop()).menuHotkey ?? null) === saved, 5_000, `${what}: the stored shortcut`);
      await waitFor(async () => (await suspended()) === hold, 5_000, `${what}: the hotkeys ${hold ? 'suspended' : 'released'}`);
    }
    assert.equal((await storedDesktop()).fixHotkey ?? 'CommandOrControl+Shift+G', 'CommandOrControl+Shift+G');
  });

  test('the delay slider shows each step at once and saves it on key release, and waits while the button is off', async () => {
    const slider = () =>
      page(`const s = __s.el('desktop-button-delay');
            return { value: Number(s.value), disabled: s.disabled, shown: s.parentElement.querySelector('.slider-value').textContent }`);
    assert.deepEqual(await slider(), { value: 400, disabled: false, shown: '400 ms' });
    await tool('xdotool', ['windowactivate', '--sync', String(await xid('settings'))]);
    await page(`__s.el('desktop-button-delay').focus(); return true`);
    await key('Right', 'Right');
    await waitFor(async () => (await storedDesktop()).buttonDelayMs === 500, 5_000, 'the delay saved');
    assert.deepEqual(await slider(), { value: 500, disabled: false, shown: '500 ms' });

    // A move the pointer still holds is saved by the timer.
    await page(`__s.choose('desktop-button-delay', '800'); return true`);
    assert.equal((await slider()).shown, '800 ms');
    await waitFor(async () => (await storedDesktop()).buttonDelayMs === 800, 5_000, 'the held move saved');

    await page(`__s.el('desktop-floating-button').click(); return true`);
    await waitFor(async () => (await storedDesktop()).floatingButton === false, 5_000, 'the button off');
    assert.deepEqual(await slider(), { value: 800, disabled: true, shown: '800 ms' });
    await page(`__s.el('desktop-floating-button').click(); return true`);
    await waitFor(async () => (await slider()).disabled === false, 5_000, 'the slider back');
  });

  test('the excluded list names what the desktop knows, and the picker offers only what is not quiet yet', async () => {
    const group = () =>
      page(`const toggle = __s.el('excluded-defaults');
            return toggle && { text: toggle.textContent, expanded: toggle.getAttribute('aria-expanded') }`);
    const closed = await group();
    assert.match(closed.text, /^Default entries \((\d+)\)$/);
    assert.equal(closed.expanded, 'false');
    assert.deepEqual(await page('return __s.rows()'), [], 'the defaults stay closed until asked for');
    await page(`__s.el('excluded-defaults').click(); return true`);
    const rows = await waitFor(async () => {
      const shown = await page('return __s.rows()');
      return shown.length > 0 ? shown : null;
    }, 5_000, 'the defaults opened');
    assert.equal((await group()).expanded, 'true');
    assert.equal(rows.length, Number(closed.text.match(/\d+/)[0]), 'the group counts its rows');
    assert.ok(rows.length > 10 && rows.every((r) => r.builtin && r.tag === 'Default'), 'only the defaults');
    const xterm = rows.find((r) => r.id === 'debian-xterm' || r.title === 'debian-xterm');
    assert.deepEqual([xterm.title, xterm.id], ['XTerm', 'debian-xterm'], 'named from its desktop file');
    const prefix = rows.find((r) => r.title.startsWith('All apps'));
    assert.deepEqual([prefix.title, prefix.id, prefix.remove], [
      'All apps starting with jetbrains-',
      null,
      'Remove All apps starting with jetbrains-',
    ]);

    const notes = '<b>Notes</b> & <img src=x onerror="window.__owned = 1">';
    await page(`__s.script('running_apps', { ok: [
                  { bundleId: 'org.example.Notes', name: ${JSON.stringify(notes)} },
                  { bundleId: 'com.jetbrains.pycharm', name: 'PyCharm' },
                  { bundleId: 'org.gnome.Terminal', name: 'Terminal' },
                  { bundleId: 'org.example.Draw', name: 'Draw' },
                ] });
                __s.script('app_names', { fn: (args) => ({ ok: Object.fromEntries(args.bundleIds.map((id) =>
                  [id, id === 'org.example.Notes' ? { name: ${JSON.stringify(notes)} } : null])) }) });
                __s.el('excluded-add').click(); return true`);
    const offered = await waitFor(async () => {
      const p = await page('return __s.picker()');
      return p && p.length > 1 ? p : null;
    }, 5_000, 'the picker');
    assert.deepEqual(offered, [[notes, 'org.example.Notes', 0], ['Draw', 'org.example.Draw', 0], 'Close']);

    await page(`[...__s.el('excluded-picker').querySelectorAll('.picker-row')][0].click(); return true`);
    await waitFor(async () => (await storedDesktop()).excluded?.[0] === 'org.example.Notes', 5_000, 'the app added');
    const own = await waitFor(async () => {
      const first = (await page('return __s.rows()'))[0];
      return first.title === notes ? first : null;
    }, 5_000, 'its row named, above the defaults');
    assert.deepEqual(own, { builtin: false, title: notes, titleElements: 0, id: 'org.example.Notes', tag: null, remove: `Remove ${notes}` });
    assert.equal(
      await page(`return !!(__s.el('excluded-list').compareDocumentPosition(__s.el('excluded-defaults')) & Node.DOCUMENT_POSITION_FOLLOWING)`),
      true,
      'the own entries come first, the group of defaults under them',
    );
    await quietListShot('excluded-open');
    await page(`__s.el('excluded-defaults').click(); return true`);
    await waitFor(async () => (await page('return __s.rows()')).length === 1, 5_000, 'the defaults closed again');
    await quietListShot('excluded-closed');
    await page(`__s.el('excluded-defaults').click(); return true`);
    assert.equal(await page('return __s.picker()'), null, 'the pick closes the picker');
    assert.equal(await page('return window.__owned ?? null'), null);

    await page(`__s.el('excluded-add').click(); return true`);
    await waitFor(async () => (await page('return __s.picker()'))?.length === 2, 5_000, 'the picker without Notes');
    await page(`[...__s.el('excluded-picker').querySelectorAll('button')].at(-1).click(); return true`);
    await waitFor(async () => (await page('return __s.picker()')) === null, 5_000, 'Close');

    await page(`[...document.querySelectorAll('#excluded-list .app-row:not(.builtin) button.remove')][0].click(); return true`);
    await waitFor(async () => (await storedDesktop()).excluded?.length === 0, 5_000, 'the app removed');

    const defaults = rows.length;
    for (let left = defaults; left > 0; left--) {
      await page(`document.querySelector('#excluded-defaults-list .app-row.builtin button.remove').click(); return true`);
      await waitFor(async () => (await page('return __s.rows().length')) === left - 1, 5_000, `${left - 1} defaults left`);
    }
    assert.equal((await storedDesktop()).removedBuiltins.length, defaults);
    assert.equal(await group(), null, 'no group without defaults');
    assert.equal(await page(`return __s.text('excluded-reset')`), 'Reset the defaults');
    await page(`__s.el('excluded-reset').click(); return true`);
    await waitFor(async () => (await page('return __s.rows().length')) === defaults, 5_000, 'the defaults back');
    assert.deepEqual((await storedDesktop()).removedBuiltins, []);
    assert.equal(await page(`return __s.el('excluded-reset')`), null);
    await page(`__s.script('running_apps'); __s.script('app_names'); return true`);
  });

  test('launch at login is the autostart entry, saved only when the desktop took the change, and put back when it refused', async () => {
    const toggle = () => page(`return __s.el('desktop-launch-at-login').checked`);
    assert.equal(await toggle(), false);
    const steps = [
      ['turning it on', 'enable', false, true],
      ['a refused turn off', 'disable', true, true],
      ['turning it off', 'disable', false, false],
      ['a refused turn on', 'enable', true, false],
    ];
    const failures = () => app.readLog().filter((l) => l === 'settings settings: the login item could not be changed').length;
    for (const [what, service, refused, on] of steps) {
      const logged = failures();
      const answer = refused ? `{ err: 'refused by the test', held: true }` : '{ pass: true, held: true }';
      await page(`__s.script('shell|autostart.${service}', ${answer});
                  __s.el('desktop-launch-at-login').click(); return true`);
      assert.equal(await toggle(), service === 'enable', `${what}: shown at once`);
      await page('__s.release(); return true');
      await waitFor(async () => (await toggle()) === on, 5_000, `${what}: the switch`);
      if (refused) await waitFor(() => failures() === logged + 1, 5_000, `${what}: the log line`);
      else await waitFor(async () => (await storedDesktop()).launchAtLogin === on, 5_000, `${what}: saved`);
      // Nothing changes after the answer: a second write or line would be here by now.
      await sleep(300);
      assert.equal((await storedDesktop()).launchAtLogin, on, `${what}: stored`);
      assert.equal(existsSync(autostartFile()), on, `${what}: the autostart entry`);
      assert.equal(failures(), logged + (refused ? 1 : 0), `${what}: logged`);
      await page(`__s.script('shell|autostart.${service}'); return true`);
    }
  });
});

/**
 * A session bus of its own on which nothing can be started, as on a desktop
 * where no keyring is installed: no Secret Service answers on it. While it
 * runs, the program and this test's own D-Bus tools use it.
 */
async function startBusWithoutServices() {
  const dir = mkdtempSync(join(process.env.ORTAVO_SESSION_TMP ?? tmpdir(), 'bus-'));
  const config = join(dir, 'bus.conf');
  const socket = join(dir, 'bus');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
       "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
     <busconfig>
       <type>session</type>
       <listen>unix:path=${socket}</listen>
       <auth>EXTERNAL</auth>
       <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
     </busconfig>`,
  );
  const bus = launch('dbus-daemon', [`--config-file=${config}`, '--nofork']);
  await waitFor(() => existsSync(socket), 5_000, 'the bus without services');
  const before = process.env.DBUS_SESSION_BUS_ADDRESS;
  process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${socket}`;
  return {
    async stop() {
      if (before === undefined) delete process.env.DBUS_SESSION_BUS_ADDRESS;
      else process.env.DBUS_SESSION_BUS_ADDRESS = before;
      await stopProcess(bus);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('the settings page on a desktop without a keyring', () => {
  let app;
  let bus;
  before(async () => {
    forgetStoreFiles();
    bus = await startBusWithoutServices();
    app = await startWithSettings();
    await waitFor(() => page(`return !!document.getElementById('api-key')`), 15_000, 'the provider card');
  });
  after(async () => {
    await app?.stop();
    await bus?.stop();
    forgetStoreFiles();
  });

  test('a key typed says that no keyring answered and what to install or start, beside Not saved', async () => {
    assert.equal(await page(`return !!document.getElementById('keyring-missing')`), false);
    await showSettings();
    await tabTo('api-key');
    await type('sk-no-keyring');
    const warning = await waitFor(
      () => page(`const w = document.getElementById('keyring-missing'); return w && [w.getAttribute('role'), w.textContent]`),
      10_000,
      'the keyring warning',
    );
    assert.deepEqual(warning, [
      'alert',
      'The key was not saved because no keyring answered. Install or start one that offers the Secret Service, such as GNOME Keyring, KWallet, or KeePassXC with its Secret Service integration turned on. Ortavo tries again with your next change.',
    ]);
    assert.equal(await page(`return document.getElementById('save-status').textContent`), 'Not saved');
    assert.equal(await page(`return document.getElementById('api-key').value`), 'sk-no-keyring', 'the key stays on screen');
    mkdirSync(screenshots, { recursive: true });
    await snapshot('settings', join(screenshots, 'no-keyring.png'));
    assert.ok(app.readLog().every((line) => !line.includes('sk-no-keyring')));
  });
});

/**
 * An XSETTINGS manager on the test display, as a desktop's settings daemon:
 * it owns the _XSETTINGS_S0 selection and publishes string settings that GTK
 * programs follow while they run. Speaks just enough of the X11 protocol.
 */
async function startXSettings(values) {
  const display = /^:(\d+)/.exec(process.env.DISPLAY)?.[1];
  const socket = createConnection(`/tmp/.X11-unix/X${display}`);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  const pad = (n) => (4 - (n % 4)) % 4;
  const u32 = (...v) => {
    const b = Buffer.alloc(v.length * 4);
    v.forEach((x, i) => b.writeUInt32LE(x, i * 4));
    return b;
  };
  let input = Buffer.alloc(0);
  let greeted = false;
  const replies = [];
  socket.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    for (;;) {
      const size = !greeted ? (input.length >= 8 ? 8 + input.readUInt16LE(6) * 4 : Infinity)
        : input.length >= 32 ? 32 + (input[0] === 1 ? input.readUInt32LE(4) * 4 : 0) : Infinity;
      if (input.length < size) return;
      const message = input.subarray(0, size);
      input = input.subarray(size);
      if (!greeted || message[0] <= 1) replies.shift()?.(message);
      greeted = true;
    }
  });
  const reply = () => new Promise((resolve) => replies.push(resolve));
  const send = (opcode, detail, data) => {
    const body = Buffer.concat([data, Buffer.alloc(pad(data.length))]);
    const head = Buffer.from([opcode, detail, 0, 0]);
    head.writeUInt16LE(1 + body.length / 4, 2);
    socket.write(Buffer.concat([head, body]));
  };
  const request = async (opcode, detail, data) => {
    send(opcode, detail, data);
    const answer = await reply();
    if (answer[0] === 0) throw new Error(`X error ${answer[1]} for request ${opcode}`);
    return answer;
  };

  const hello = Buffer.alloc(12);
  hello.write('l');
  hello.writeUInt16LE(11, 2);
  socket.write(hello);
  const setup = await reply();
  assert.equal(setup[0], 1, 'the X server takes the connection');
  const vendor = setup.readUInt16LE(24);
  const root = setup.readUInt32LE(40 + vendor + pad(vendor) + setup[29] * 8);
  const atom = async (name) => {
    const length = Buffer.alloc(4);
    length.writeUInt16LE(name.length);
    return (await request(16, 0, Buffer.concat([length, Buffer.from(name, 'latin1')]))).readUInt32LE(8);
  };
  const selection = await atom('_XSETTINGS_S0');
  const property = await atom('_XSETTINGS_SETTINGS');
  const manager = await atom('MANAGER');
  const owner = setup.readUInt32LE(12) | 1;
  const roundTrip = () => request(43, 0, Buffer.alloc(0));

  let serial = 0;
  const publish = (settings) => {
    serial++;
    const entries = Object.entries(settings).map(([name, value]) => {
      const n = Buffer.from(name, 'latin1');
      const v = Buffer.from(value, 'utf8');
      const head = Buffer.from([1, 0, 0, 0]);
      head.writeUInt16LE(n.length, 2);
      return Buffer.concat([head, n, Buffer.alloc(pad(n.length)), u32(serial, v.length), v, Buffer.alloc(pad(v.length))]);
    });
    const data = Buffer.concat([u32(0, serial, entries.length), ...entries]);
    send(18, 0, Buffer.concat([u32(owner, property, property), Buffer.from([8, 0, 0, 0]), u32(data.length), data]));
  };

  // An input-only 1 x 1 window owns the selection; its property holds the settings.
  const shape = Buffer.alloc(12);
  shape.writeUInt16LE(1, 4);
  shape.writeUInt16LE(1, 6);
  shape.writeUInt16LE(2, 10);
  send(1, 0, Buffer.concat([u32(owner, root), shape, u32(0, 0)]));
  publish(values);
  send(22, 0, u32(owner, selection, 0));
  const announce = Buffer.alloc(32);
  announce[0] = 33;
  announce[1] = 32;
  u32(root, manager, 0, selection, owner).copy(announce, 4);
  send(25, 0, Buffer.concat([u32(root, 0x20000), announce]));
  await roundTrip();
  return {
    async set(settings) {
      publish(settings);
      await roundTrip();
    },
    async stop() {
      socket.end();
      await new Promise((r) => socket.once('close', r));
    },
  };
}

describe('the page follows the desktop’s light or dark theme', () => {
  const settingsIni = () => join(configHome(), 'gtk-3.0/settings.ini');
  after(() => rmSync(settingsIni(), { force: true }));

  test('a dark GTK theme or the dark preference makes the page dark, from the start', async () => {
    const cases = [
      ['the light Adwaita theme', {}, null, false],
      ['GTK_THEME=Adwaita:dark', { GTK_THEME: 'Adwaita:dark' }, null, true],
      ['gtk-application-prefer-dark-theme', {}, '[Settings]\ngtk-application-prefer-dark-theme=true\n', true],
    ];
    for (const [what, env, ini, dark] of cases) {
      rmSync(settingsIni(), { force: true });
      if (ini) {
        mkdirSync(join(configHome(), 'gtk-3.0'), { recursive: true });
        writeFileSync(settingsIni(), ini);
      }
      const app = await startWithSettings({ env });
      try {
        assert.deepEqual(await appearance(), { dark, background: dark ? darkBackground : lightBackground }, what);
      } finally {
        await app.stop();
      }
    }
    rmSync(settingsIni(), { force: true });
  });

  test('a theme the desktop switches while the program runs switches the page', async () => {
    const xsettings = await startXSettings({ 'Net/ThemeName': 'Adwaita' });
    let app;
    try {
      // Without GTK_THEME, which would stand above the desktop's choice.
      app = await startWithSettings({ env: { GTK_THEME: undefined } });
      for (const [theme, dark] of [['Adwaita', false], ['Adwaita-dark', true], ['Adwaita', false]]) {
        await xsettings.set({ 'Net/ThemeName': theme });
        const seen = await waitFor(async () => {
          const a = await appearance();
          return a.dark === dark ? a : null;
        }, 5_000, theme).catch(appearance);
        assert.deepEqual(seen, { dark, background: dark ? darkBackground : lightBackground }, theme);
      }
    } finally {
      await app?.stop();
      await xsettings.stop();
    }
  });

  test('screenshots in dark', async () => {
    forgetStoreFiles();
    const app = await startWithSettings({ env: { GTK_THEME: 'Adwaita:dark' } });
    try {
      assert.equal((await appearance()).dark, true);
      await screenshotsOf('dark');
    } finally {
      await app.stop();
    }
  });
});

describe('the settings page in Arabic', () => {
  let app;
  before(async () => {
    forgetStoreFiles();
    app = await startWithSettings({ env: { LANG: 'ar_EG.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
  });
  after(() => app?.stop());

  test('runs right to left in Arabic, with its title', async () => {
    const ar = JSON.parse(readFileSync(new URL('../../pages/assets/_locales/ar/messages.json', import.meta.url), 'utf8'));
    const [lang, dir, title] = await page('return [document.documentElement.lang, document.documentElement.dir, document.title]');
    assert.match(lang, /^ar\b/);
    assert.deepEqual([dir, title], ['rtl', ar.options_title.message]);
    await screenshotsOf('ar');
  });
});

describe('the settings page’s fonts, looked up ahead by the core page', () => {
  let app;
  before(async () => {
    forgetStoreFiles();
    app = await Ortavo.start({ coreStart: true });
  });
  after(() => app?.stop());

  test('every look of its text is one the core page has laid out, in the same language, before the first show', async () => {
    const { settingsFontStack, settingsTextLooks } = await import('../../pages/assets/core/settings_fonts.js');
    const ahead = await waitFor(
      () =>
        evalIn('core', `const box = document.querySelector('body > div[aria-hidden="true"][lang]');
                        return box && box.children.length === ${settingsTextLooks.length + 1} ? box.lang : null`),
      15_000,
      'the looks laid out in the core page',
    );
    assert.deepEqual(await invokeIn('core', 'show_settings'), { ok: null });
    await waitFor(() => page(`return !!document.getElementById('desktop-card') && !!document.getElementById('provider')`), 15_000, 'the cards');
    const { lang, looks, others } = await page(`
      const stack = ${JSON.stringify(settingsFontStack)}.replaceAll('"', '');
      const looks = new Set();
      const others = new Set();
      for (const el of document.body.querySelectorAll('*'))
        for (const pseudo of [null, '::before', '::after', '::marker', '::placeholder']) {
          if (pseudo === '::marker' && getComputedStyle(el).display !== 'list-item') continue;
          if (pseudo === '::placeholder' && !el.placeholder) continue;
          const s = getComputedStyle(el, pseudo);
          if ((pseudo === '::before' || pseudo === '::after') && ['none', 'normal'].includes(s.content)) continue;
          if (s.fontFamily.replaceAll('"', '') !== stack) {
            others.add(el.tagName);
            continue;
          }
          const spaced = s.letterSpacing !== 'normal' && parseFloat(s.letterSpacing) !== 0;
          looks.add(JSON.stringify([parseFloat(s.fontSize), Number(s.fontWeight), s.fontStyle, s.fontVariantNumeric === 'tabular-nums', spaced]));
        }
      return { lang: document.documentElement.lang, looks: [...looks], others: [...others] };`);
    assert.equal(ahead, lang);
    const known = new Set(settingsTextLooks.map((l) => JSON.stringify([l.size, l.weight, 'normal', !!l.tabular, !!l.spaced])));
    assert.deepEqual(looks.filter((l) => !known.has(l)), [], 'looks the core page does not lay out ahead');
    // Controls left in the browser's own font: the core page lays out a bare text field.
    assert.deepEqual(others, ['INPUT']);
  });
});

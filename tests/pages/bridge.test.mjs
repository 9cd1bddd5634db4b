import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import * as bridge from '../../pages/assets/lib/bridge.js';
import { nativeCommands, nativePageEvents } from './native-tables.mjs';

/** Records every primitive call; invoke answers what `answer` says. */
function recorder() {
  const calls = [];
  const listeners = [];
  const fake = {
    calls,
    listeners,
    answer: (cmd) => Promise.resolve(`answer of ${cmd}`),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return fake.answer(cmd);
    },
    listen(event, label, handler) {
      listeners.push({ event, label, handler });
      return Promise.resolve(() => {});
    },
    emitTo(label, event, payload) {
      calls.push({ emit: event, label, payload });
      return Promise.resolve();
    },
  };
  return fake;
}

const point = { x: 10.5, y: -3 };
// [wrapper, parameters, command, arguments sent]
const cases = [
  ['axTrusted', [], 'ax_trusted', {}],
  ['axPrompt', [], 'ax_prompt', {}],
  ['readSelection', [], 'read_selection', {}],
  ['copySelection', [], 'copy_selection', {}],
  ['replaceSelection', ['new text', 7], 'replace_selection', { text: 'new text', sourceId: 7 }],
  ['replaceSelection', ['new text', undefined], 'replace_selection', { text: 'new text' }],
  ['undoInFrontApp', [3], 'undo_in_front_app', { sourceId: 3 }],
  ['undoInFrontApp', [undefined], 'undo_in_front_app', {}],
  ['frontAppExcluded', [], 'front_app_excluded', {}],
  ['runningApps', [], 'running_apps', {}],
  ['appNames', [['a.b', 'c.*']], 'app_names', { bundleIds: ['a.b', 'c.*'] }],
  ['secretGet', ['sync.apiKeys'], 'secret_get', { name: 'sync.apiKeys' }],
  ['secretSet', ['sync.apiKeys', 'k'], 'secret_set', { name: 'sync.apiKeys', value: 'k' }],
  ['secretDelete', ['sync.apiKeys'], 'secret_delete', { name: 'sync.apiKeys' }],
  ['httpRequest', [{ url: 'https://x/' }], 'http_request', { request: { url: 'https://x/' } }],
  ['deviceInstallId', [], 'device_install_id', {}],
  ['deviceInstallId', ['n'], 'device_install_id', { nonce: 'n' }],
  ['showSettings', [], 'show_settings', {}],
  ['secureInputEnabled', [], 'secure_input_enabled', {}],
  ['sessionKind', [], 'session_kind', {}],
  ['trayShown', [], 'tray_shown', {}],
  ['setDesktopConfig', [{ doubleCopy: true }], 'set_desktop_config', { config: { doubleCopy: true } }],
  ['setPaused', [null], 'set_paused', { until: null }],
  ['setPaused', ['forever'], 'set_paused', { until: 'forever' }],
  ['setPaused', [1700000000000], 'set_paused', { until: 1700000000000 }],
  ['copyMenuEnabled', [], 'copy_menu_enabled', {}],
  ['clipboardText', [42], 'clipboard_text', { after: 42 }],
  ['clipboardText', [undefined], 'clipboard_text', {}],
  ['showButton', [point], 'show_button', { x: 10.5, y: -3 }],
  ['hideButton', [], 'hide_button', {}],
  ['showPanel', ['toast', 120, true], 'show_panel', { label: 'toast', height: 120, rtl: true }],
  ['hidePanel', ['toast'], 'hide_panel', { label: 'toast' }],
  ['showMenu', [[{ id: 'a' }], point], 'show_menu', { items: [{ id: 'a' }], x: 10.5, y: -3 }],
  ['showMenu', [[{ id: 'a' }]], 'show_menu', { items: [{ id: 'a' }] }],
  ['setTrayLabels', [{ quit: 'Q' }], 'set_tray_labels', { labels: { quit: 'Q' } }],
  ['setTrayStatus', ['line'], 'set_tray_status', { line: 'line' }],
  ['setTrayActions', [[]], 'set_tray_actions', { items: [] }],
  ['sendResult', ['service-1', 'done', undefined], 'service_result', { id: 'service-1', text: 'done' }],
  ['sendResult', ['service-1', undefined, 'busy'], 'service_result', { id: 'service-1', error: 'busy' }],
  ['announceReady', [], 'services_ready', {}],
];

let fake;
beforeEach(() => {
  fake = recorder();
  bridge.usePrimitives(fake);
});
afterEach(() => bridge.usePrimitives(null));

describe('command wrappers', () => {
  for (const [name, params, cmd, sent] of cases) {
    test(`${name}(${params.map((p) => JSON.stringify(p)).join(', ')}) sends ${cmd} with exactly ${JSON.stringify(sent)}`, async () => {
      const result = await bridge[name](...params);
      assert.deepEqual(fake.calls, [{ cmd, args: sent }]);
      assert.deepEqual(Object.keys(fake.calls[0].args), Object.keys(sent), 'no undefined keys');
      assert.equal(result, `answer of ${cmd}`);
    });
  }

  test('the wrappers cover the 34 commands of the native table, every one but frontmost_app', () => {
    const native = nativeCommands();
    assert.equal(native.size, 34);
    const wrapped = new Set([...cases.map(([, , cmd]) => cmd), 'diag_log']);
    assert.deepEqual([...wrapped].filter((cmd) => !native.has(cmd)), [], 'wrappers of commands the native side lacks');
    assert.deepEqual([...native.keys()].filter((cmd) => !wrapped.has(cmd)), ['frontmost_app']);
  });

  test('each wrapper sends the argument keys the native table reads, of the kinds it reads them as', () => {
    const native = nativeCommands();
    for (const [name, params, cmd, sent] of [...cases, ['diagLog', ['core', 'line'], 'diag_log', { label: 'core', line: 'line' }]]) {
      const args = native.get(cmd);
      const known = new Set(args.map((a) => a.key));
      assert.deepEqual(Object.keys(sent).filter((k) => !known.has(k)), [], `${name} sends keys ${cmd} does not read`);
      const missing = args.filter((a) => !a.optional && !(a.key in sent)).map((a) => a.key);
      assert.deepEqual(missing, [], `${name}(${params.map(String)}) leaves out keys ${cmd} needs`);
      for (const arg of args.filter((a) => a.key in sent)) {
        assert.ok(arg.accepts(sent[arg.key]), `${name}: ${arg.key} is read as ${arg.kind}, sent ${JSON.stringify(sent[arg.key])}`);
      }
    }
  });

  test('a refusal reaches the caller as the plain native text', async () => {
    fake.answer = () => Promise.reject('that command is not available from this window');
    await assert.rejects(bridge.readSelection(), (e) => e === 'that command is not available from this window');
  });

  test('diagLog sends label and line, returns nothing, and swallows a refusal', async () => {
    fake.answer = () => Promise.reject('refused');
    assert.equal(bridge.diagLog('core', 'hello'), undefined);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(fake.calls, [{ cmd: 'diag_log', args: { label: 'core', line: 'hello' } }]);
  });

  test('diagLog cuts the label to 16 and the line to 400 code points, never inside an emoji', () => {
    const cases = [
      ['core', 'short line', 'core', 'short line'],
      ['l'.repeat(15) + '😀tail', `${'x'.repeat(399)}😀tail`, `${'l'.repeat(15)}😀`, `${'x'.repeat(399)}😀`],
      ['😀'.repeat(20), '😀'.repeat(500), '😀'.repeat(16), '😀'.repeat(400)],
    ];
    for (const [label, line, sentLabel, sentLine] of cases) {
      fake.calls.length = 0;
      bridge.diagLog(label, line);
      assert.deepEqual(fake.calls, [{ cmd: 'diag_log', args: { label: sentLabel, line: sentLine } }]);
    }
  });

  test('deviceInstallId answers null when the native side refuses', async () => {
    fake.answer = () => Promise.reject('that command is not available from this window');
    assert.equal(await bridge.deviceInstallId(), null);
  });
});

describe('event wrappers', () => {
  // [wrapper, event, label, payload the native side sends, what the handler receives]
  const listeners = [
    ['onSelectionGesture', 'ortavo://selection-gesture', 'core', { x: 1, y: 2 }, [{ x: 1, y: 2 }]],
    ['onDoubleCopy', 'ortavo://double-copy', 'core', { x: 1, y: 2, changeCount: 9 }, [{ x: 1, y: 2, changeCount: 9 }]],
    ['onDismiss', 'ortavo://dismiss', 'core', { reason: 'service' }, ['service']],
    ['onButtonClick', 'ortavo://button-click', 'core', {}, []],
    ['onTray', 'ortavo://tray', 'core', { item: 'action', id: 'action:fix' }, [{ item: 'action', id: 'action:fix' }]],
    ['onMenuPick', 'ortavo://menu-pick', 'core', { id: 'action:fix' }, ['action:fix']],
    ['onService', 'ortavo://service', 'core', { id: 'service-1', action: 'fix', text: 't' }, [{ id: 'service-1', action: 'fix', text: 't' }]],
    ['onToastState', 'ortavo://toast-state', 'toast', { state: { kind: 'loading' }, seq: 4 }, [{ kind: 'loading' }, 4]],
    ['onToastAction', 'ortavo://toast-action', 'core', { kind: 'undo' }, [{ kind: 'undo' }]],
    ['onToastReady', 'ortavo://toast-ready', 'core', {}, []],
    ['onCoreReady', 'ortavo://core-ready', 'toast', {}, []],
  ];

  for (const [name, event, label, payload, received] of listeners) {
    test(`${name} listens to ${event} under "${label}" and hands over ${JSON.stringify(received)}`, async () => {
      const got = [];
      const unlisten = await bridge[name]((...args) => got.push(args));
      assert.equal(typeof unlisten, 'function');
      assert.equal(fake.listeners.length, 1);
      assert.equal(fake.listeners[0].event, event);
      assert.equal(fake.listeners[0].label, label);
      fake.listeners[0].handler(payload);
      assert.deepEqual(got, [received]);
    });
  }

  const emitters = [
    ['sendToastState', [{ kind: 'loading' }, 4], 'ortavo://toast-state', 'toast', { state: { kind: 'loading' }, seq: 4 }],
    ['sendToastAction', [{ kind: 'copy' }], 'ortavo://toast-action', 'core', { kind: 'copy' }],
    ['sendToastReady', [], 'ortavo://toast-ready', 'core', {}],
    ['sendCoreReady', [], 'ortavo://core-ready', 'toast', {}],
  ];
  for (const [name, params, event, label, payload] of emitters) {
    test(`${name} emits ${event} to "${label}" only`, async () => {
      await bridge[name](...params);
      assert.deepEqual(fake.calls, [{ emit: event, label, payload }]);
    });
  }

  test('every function the module exports is in one of the tables', () => {
    const utilities = ['usePrimitives', 'diagLog', 'pageLabel', 'trace', 'applyDocument'];
    const tabled = new Set([...cases.map(([name]) => name), ...[...listeners, ...emitters].map(([name]) => name), ...utilities]);
    const exported = Object.entries(bridge).filter(([, v]) => typeof v === 'function').map(([name]) => name);
    assert.deepEqual(exported.filter((name) => !tabled.has(name)), []);
  });

  test('every event has its listener, and the pages emit just the events the native side lets them send', () => {
    const events = Object.values(bridge).filter((v) => typeof v === 'string' && v.startsWith('ortavo://'));
    assert.deepEqual(events.filter((event) => !listeners.some(([, e]) => e === event)), [], 'events nobody listens to');
    const allowed = nativePageEvents();
    const emitted = emitters.map(([, , event, label]) => ({ event, to: label }));
    assert.deepEqual(
      emitted.map(({ event, to }) => `${event} to ${to}`).sort(),
      allowed.map(({ event, to }) => `${event} to ${to}`).sort(),
    );
    for (const { event, to } of allowed) {
      assert.ok(listeners.some(([, e, label]) => e === event && label === to), `${event} is heard under "${to}"`);
    }
  });
});

describe('page utilities', () => {
  const labels = [
    [{ pathname: '/core.html' }, 'core'],
    [{ pathname: '/settings.html' }, 'settings'],
    [{ pathname: '/assets/toast.html' }, 'toast'],
    [{ pathname: '/' }, 'window'],
    [{ pathname: '' }, 'window'],
    [undefined, 'window'],
  ];
  for (const [where, label] of labels) {
    test(`a page at ${JSON.stringify(where?.pathname)} logs as "${label}"`, () => {
      assert.equal(bridge.pageLabel(where ?? {}), label);
    });
  }
});

// The pages' one way to the native side: a small async function per native
// command, a typed emit or listen per event, and the page utilities every page
// uses at start. No other page code names a command or an event.
//
// The shell's primitives (invoke, listen, emitTo) are looked up on first use,
// never at import, so this module loads under Node with fakes.

import { getMessageOrKey, uiDirection, uiLanguage } from './i18n.js';
import { cutCodePoints } from './text.js';

/**
 * @typedef {object} Primitives
 * @property {(cmd: string, args?: Record<string, unknown>) => Promise<any>} invoke
 * @property {(event: string, label: string, handler: (payload: any) => void) => Promise<() => void>} listen
 * @property {(label: string, event: string, payload: unknown) => Promise<void>} emitTo
 */

/** @type {Primitives | null} */
let injected = null;

/** @returns {Primitives} */
function shell() {
  return injected ?? /** @type {any} */ (globalThis).__ORTAVO__;
}

/** Replaces the shell's primitives (tests); null restores them. @param {Primitives | null} p */
export function usePrimitives(p) {
  injected = p;
}

export const CORE = 'core';
export const TOAST = 'toast';

export const SELECTION_GESTURE = 'ortavo://selection-gesture';
export const DOUBLE_COPY = 'ortavo://double-copy';
export const DISMISS = 'ortavo://dismiss';
export const BUTTON_CLICK = 'ortavo://button-click';
export const TRAY = 'ortavo://tray';
export const MENU_PICK = 'ortavo://menu-pick';
export const SERVICE = 'ortavo://service';
export const TOAST_STATE = 'ortavo://toast-state';
export const TOAST_ACTION = 'ortavo://toast-action';
export const TOAST_READY = 'ortavo://toast-ready';
export const CORE_READY = 'ortavo://core-ready';

/**
 * Invokes a command with the given keys, leaving out those whose value is
 * undefined, and hands back the invoke promise unchanged.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
function call(cmd, args = {}) {
  /** @type {Record<string, unknown>} */
  const sent = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) sent[k] = v;
  return shell().invoke(cmd, sent);
}

/** @typedef {{x: number, y: number}} Point */

export const axTrusted = () => call('ax_trusted');
export const axPrompt = () => call('ax_prompt');
export const readSelection = () => call('read_selection');
export const copySelection = () => call('copy_selection');
/** @param {string} text @param {number | undefined} sourceId */
export const replaceSelection = (text, sourceId) => call('replace_selection', { text, sourceId });
/** @param {number | undefined} sourceId */
export const undoInFrontApp = (sourceId) => call('undo_in_front_app', { sourceId });
export const frontAppExcluded = () => call('front_app_excluded');
export const runningApps = () => call('running_apps');
/** @param {string[]} bundleIds */
export const appNames = (bundleIds) => call('app_names', { bundleIds });
/** @param {string} name */
export const secretGet = (name) => call('secret_get', { name });
/** @param {string} name @param {string} value */
export const secretSet = (name, value) => call('secret_set', { name, value });
/** @param {string} name */
export const secretDelete = (name) => call('secret_delete', { name });
/** @param {unknown} request */
export const httpRequest = (request) => call('http_request', { request });
export const showSettings = () => call('show_settings');
export const secureInputEnabled = () => call('secure_input_enabled');
export const sessionKind = () => call('session_kind');
export const trayShown = () => call('tray_shown');
/** @param {unknown} config */
export const setDesktopConfig = (config) => call('set_desktop_config', { config });
/** @param {null | 'forever' | number} until */
export const setPaused = (until) => call('set_paused', { until });
export const copyMenuEnabled = () => call('copy_menu_enabled');
/** @param {number | undefined} after */
export const clipboardText = (after) => call('clipboard_text', { after });
/** @param {Point} point */
export const showButton = (point) => call('show_button', { x: point.x, y: point.y });
export const hideButton = () => call('hide_button');
/** @param {string} label @param {number} height @param {boolean} rtl */
export const showPanel = (label, height, rtl) => call('show_panel', { label, height, rtl });
/** @param {string} label */
export const hidePanel = (label) => call('hide_panel', { label });
/** @param {unknown[]} items @param {Point} [at] */
export const showMenu = (items, at) => call('show_menu', { items, x: at?.x, y: at?.y });
/** @param {unknown} labels */
export const setTrayLabels = (labels) => call('set_tray_labels', { labels });
/** @param {string} line */
export const setTrayStatus = (line) => call('set_tray_status', { line });
/** @param {unknown[]} items */
export const setTrayActions = (items) => call('set_tray_actions', { items });
/** @param {string} id @param {string | undefined} text @param {string | undefined} error */
export const sendResult = (id, text, error) => call('service_result', { id, text, error });
export const announceReady = () => call('services_ready');

// The native log's own limits, in code points; cut here too so a long line
// never crosses the bridge whole.
export const maxLogLabelCodePoints = 16;
export const maxLogLineCodePoints = 400;

/**
 * Starts the log call and drops its answer: logging never fails, never waits.
 * @param {string} label @param {string} line
 */
export function diagLog(label, line) {
  try {
    call('diag_log', {
      label: cutCodePoints(label, maxLogLabelCodePoints),
      line: cutCodePoints(line, maxLogLineCodePoints),
    }).catch(() => {});
  } catch {
    // The shell may be missing (a page opened outside the program).
  }
}

/** Null on any failure. @param {string} [nonce] */
export function deviceInstallId(nonce) {
  try {
    return call('device_install_id', { nonce }).catch(() => null);
  } catch {
    return Promise.resolve(null);
  }
}

/**
 * @param {string} event @param {string} label
 * @param {(payload: any) => void} deliver
 */
const listen = (event, label, deliver) => shell().listen(event, label, deliver);

/** @param {(at: Point) => void} h */
export const onSelectionGesture = (h) => listen(SELECTION_GESTURE, CORE, (p) => h(p));
/** @param {(copied: {x: number, y: number, changeCount: number}) => void} h */
export const onDoubleCopy = (h) => listen(DOUBLE_COPY, CORE, (p) => h(p));
/** @param {(reason: string) => void} h */
export const onDismiss = (h) => listen(DISMISS, CORE, (p) => h(p?.reason));
/** @param {() => void} h */
export const onButtonClick = (h) => listen(BUTTON_CLICK, CORE, () => h());
/** @param {(pick: {item: string, id?: string}) => void} h */
export const onTray = (h) => listen(TRAY, CORE, (p) => h(p));
/** @param {(id: string) => void} h */
export const onMenuPick = (h) => listen(MENU_PICK, CORE, (p) => h(p?.id));
/** @param {(request: {id: string, action: string, text: string}) => void} h */
export const onService = (h) => listen(SERVICE, CORE, (p) => h(p));
/** @param {unknown} state @param {number} seq */
export const sendToastState = (state, seq) => shell().emitTo(TOAST, TOAST_STATE, { state, seq });
/** @param {(state: any, seq: number) => void} h */
export const onToastState = (h) => listen(TOAST_STATE, TOAST, (p) => h(p?.state, p?.seq));
/** @param {unknown} action */
export const sendToastAction = (action) => shell().emitTo(CORE, TOAST_ACTION, action);
/** @param {(action: any) => void} h */
export const onToastAction = (h) => listen(TOAST_ACTION, CORE, (p) => h(p));
export const sendToastReady = () => shell().emitTo(CORE, TOAST_READY, {});
/** @param {() => void} h */
export const onToastReady = (h) => listen(TOAST_READY, CORE, () => h());
export const sendCoreReady = () => shell().emitTo(TOAST, CORE_READY, {});
/** @param {() => void} h */
export const onCoreReady = (h) => listen(CORE_READY, TOAST, () => h());

/**
 * The page's name for the log: the last segment of its path without ".html",
 * or "window" when that is empty or the page has no location.
 * @param {{pathname?: string} | undefined} [where]
 */
export function pageLabel(where = globalThis.location) {
  const path = where?.pathname;
  if (typeof path !== 'string') return 'window';
  const last = (path.split('/').pop() ?? '').replace(/\.html$/, '');
  return last || 'window';
}

/** Writes a line to the diagnostic log under this page's name. @param {string} line */
export function trace(line) {
  diagLog(pageLabel(), line);
}

/** Gives a page its title, language and writing direction. @param {Document} doc */
export function applyDocument(doc) {
  doc.title = getMessageOrKey('options_title');
  doc.documentElement.lang = uiLanguage();
  doc.documentElement.dir = uiDirection();
}

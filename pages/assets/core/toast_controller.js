// Numbers and sends the toast states, takes the panel away when nobody
// dismisses it, carries out what the user does on the toast, and opens the
// action menu and turns its picks into runs.

import { trace as pageTrace } from '../lib/bridge.js';
import { swallow, thrownName } from '../lib/failures.js';
import { getMessageOrKey } from '../lib/i18n.js';
import { isBlank } from '../lib/text.js';
import { toastAutoCloseMs } from '../lib/toast_state.js';
import { actionMenuItems, parseMenuId } from './menu_items.js';

/** @typedef {import('../lib/toast_state.js').ToastState} ToastState */
/** @typedef {import('../lib/toast_state.js').ToastAction} ToastAction */
/** @typedef {import('./orchestrator.js').Orchestrator} Orchestrator */
/** @typedef {import('./menu_items.js').MenuItem} MenuItem */
/** @typedef {{x: number, y: number}} Point */
/** @typedef {{text: string, sourceId?: number | null}} TakenText */
/**
 * @typedef {object} MenuOptions
 * @property {string} [text] a text already in hand; the selection is then not read
 * @property {number | null} [sourceId] where that text came from
 * @property {Point} [at] where the menu opens; the pointer when absent
 */

/**
 * How long the panel stays up when nothing dismisses it; a loading toast
 * stays until its run moves on. A replaced toast outlives the toast page's
 * own auto-close, which the pointer can hold.
 * @type {Readonly<Record<ToastState['kind'], number | null>>}
 */
export const panelTimeoutMs = Object.freeze({
  loading: null,
  replaced: toastAutoCloseMs + 3_000,
  error: 30_000,
  result: 30_000,
});

/**
 * How long the text a menu was opened on stays after the menu closed: its
 * pick event may arrive just after the menu call answers.
 */
export const menuTextHoldMs = 1_000;

/**
 * @typedef {object} ToastControllerDeps
 * @property {Pick<Orchestrator, 'undo' | 'copyResult' | 'retry' | 'rerun' | 'cancel' | 'forget' | 'isRunning' | 'run' | 'generation'>} orchestrator
 * @property {(state: ToastState, seq: number) => Promise<unknown>} sendToastState
 * @property {() => Promise<unknown>} sendCoreReady
 * @property {() => Promise<unknown>} hideToastPanel
 * @property {() => Promise<unknown>} showSettings
 * @property {() => Promise<TakenText | null>} readSelection
 * @property {() => Promise<TakenText | null>} copySelection
 * @property {(items: MenuItem[], at?: Point) => Promise<boolean>} showMenu
 *   answers once the menu has closed; false when it drew nothing
 * @property {() => Promise<string>} loadTranslateTo
 * @property {() => unknown} [hideFloatingButton] absent while there is no button
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** @param {ToastControllerDeps} deps */
export function createToastController(deps) {
  const {
    orchestrator,
    sendToastState,
    sendCoreReady,
    hideToastPanel,
    showSettings,
    readSelection,
    copySelection,
    showMenu,
    loadTranslateTo,
    hideFloatingButton = () => {},
    trace = pageTrace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
  } = deps;

  /** @type {{state: ToastState, seq: number} | null} */
  let current = null;
  let seq = 0;
  /** @type {unknown} */
  let panelTimer = null;
  // A menu is being shown from the moment its text is taken until the menu
  // call answers; the opening text is what that menu stands on.
  let opening = false;
  /** @type {TakenText | null} */
  let openingText = null;
  /** @type {TakenText | null} */
  let menuText = null;
  /** @type {unknown} */
  let holdTimer = null;

  function stopPanelTimer() {
    if (panelTimer !== null) clearTimeout(panelTimer);
    panelTimer = null;
  }

  function stopHoldTimer() {
    if (holdTimer !== null) clearTimeout(holdTimer);
    holdTimer = null;
  }

  function startHoldTimer() {
    stopHoldTimer();
    holdTimer = setTimeout(() => {
      holdTimer = null;
      menuText = null;
      trace('menu: that menu is closed, letting go of the text it was opened on');
    }, menuTextHoldMs);
  }

  /** @param {{state: ToastState, seq: number}} toast */
  function send(toast) {
    swallow(() => sendToastState(toast.state, toast.seq), () => trace('toast: the state did not reach it'));
  }

  /** @param {ToastState} state */
  function showToast(state) {
    // The button's job is done once a run is out.
    if (state.kind === 'loading') swallow(hideFloatingButton, () => {});
    trace(`toast: ${state.kind}`);
    seq += 1;
    current = { state, seq };
    stopPanelTimer();
    const timeout = panelTimeoutMs[state.kind] ?? null;
    if (timeout !== null) {
      panelTimer = setTimeout(() => {
        panelTimer = null;
        trace('toast: taking it away, nothing dismissed it');
        void dismiss();
      }, timeout);
    }
    send(current);
  }

  // The one place that lets go of what the toast stood for. The texts of an
  // action menu are the menu's own: a toast that goes away while the menu is
  // up (its time-out, the toast page's auto-close) must not take the pick's
  // text with it. They go once the menu has closed and its hold ran out.
  function forget() {
    stopPanelTimer();
    current = null;
    orchestrator.forget();
  }

  async function dismiss() {
    forget();
    try {
      await hideToastPanel();
    } catch {
      trace('toast: could not hide the panel');
    }
  }

  function markToastReady() {
    if (!current) return;
    trace('toast: the window is listening, sending what it should be showing');
    send(current);
  }

  async function announceCoreReady() {
    try {
      await sendCoreReady();
    } catch {
      trace('toast: could not say core is listening');
    }
  }

  /** @param {ToastAction} action */
  async function handleToastAction(action) {
    const kind = action?.kind;
    trace(`toast action: ${kind}`);
    // An action belongs to the run whose toast it came from. A run that starts
    // while the action waits owns the toast from then on: the rest of the
    // action must neither forget that run's toast nor cover it.
    const generation = orchestrator.generation();
    const overtaken = () => {
      if (orchestrator.generation() === generation) return false;
      trace(`toast action ${kind}: a newer run has the toast, leaving it alone`);
      return true;
    };
    try {
      switch (action?.kind) {
        case 'undo': {
          await hideToastPanel();
          // The newer run dropped this paste's undo, or has a paste of its own.
          if (overtaken()) break;
          const undone = await orchestrator.undo();
          if (overtaken()) break;
          forget();
          // The user asked for their text back: a refusal must not pass in silence.
          if (undone !== true) {
            showToast({
              kind: 'error',
              message: getMessageOrKey('desktop_error_undo_failed'),
              settingsRelated: false,
              canRetry: false,
            });
          }
          break;
        }
        case 'copy': {
          const copied = await orchestrator.copyResult();
          if (overtaken()) break;
          if (copied !== false) {
            await dismiss();
          } else if (current?.state.kind === 'result') {
            // The text is still only here: the toast stays and says why.
            showToast({ ...current.state, note: getMessageOrKey('desktop_result_copy_failed') });
          }
          break;
        }
        // Retry and the reruns keep the last request; their run sends the next state.
        case 'retry':
          await hideToastPanel();
          await orchestrator.retry();
          break;
        case 'try-as':
          await hideToastPanel();
          await orchestrator.rerun({ action: action.action });
          break;
        case 'change-language':
          await hideToastPanel();
          await orchestrator.rerun({ language: action.language });
          break;
        case 'translate-to':
          await hideToastPanel();
          await orchestrator.rerun({ action: 'translate', targetLanguage: action.targetLanguage });
          break;
        case 'settings':
          await showSettings();
          if (!overtaken()) await dismiss();
          break;
        case 'close':
          if (current?.state.kind === 'loading') orchestrator.cancel();
          await dismiss();
          break;
        default:
          break;
      }
    } catch (thrown) {
      trace(`toast action ${kind} failed (${thrownName(thrown)})`);
    }
  }

  /** @param {MenuOptions} options @returns {Promise<TakenText | null>} */
  async function takeMenuText(options) {
    if (typeof options.text === 'string') return { text: options.text, sourceId: options.sourceId ?? null };
    return (await readSelection()) ?? (await copySelection());
  }

  /**
   * Opens the action menu on the given text or the selection. A failure to
   * read, to load the settings or to show the menu passes on to the caller.
   * @param {MenuOptions} [options]
   */
  async function openActionMenu(options = {}) {
    // Both tests and the flag come before any await, so two requests never
    // both get through and no menu opens over a run.
    if (orchestrator.isRunning()) {
      trace('menu: a run is in flight, this request draws nothing');
      return;
    }
    if (opening) {
      trace('menu: one is already up, this request draws nothing');
      return;
    }
    opening = true;
    stopHoldTimer();
    try {
      const taken = await takeMenuText(options ?? {});
      if (!taken || typeof taken.text !== 'string' || isBlank(taken.text)) {
        trace('menu: nothing selected');
        return;
      }
      openingText = taken;
      const translateTo = await loadTranslateTo();
      const shown = await showMenu(actionMenuItems(translateTo), options?.at);
      if (shown === true) menuText = taken;
      else trace('menu: the native side already had a menu up, this request drew nothing');
      startHoldTimer();
    } finally {
      opening = false;
      openingText = null;
      // A request that drew no menu still lets go of the last menu's text in time.
      if (menuText !== null && holdTimer === null) startHoldTimer();
    }
  }

  /** @param {unknown} id the picked item's id */
  async function handleMenuPick(id) {
    const pick = parseMenuId(id);
    if (!pick) {
      trace(`menu: ignoring ${id}`);
      return;
    }
    if (pick.kind === 'settings') {
      try {
        await showSettings();
      } catch {
        trace('menu: could not open the settings window');
      }
      return;
    }
    if (orchestrator.isRunning()) {
      trace('menu: a run is in flight, this pick is dropped');
      return;
    }
    // The pick may come before the menu call answers (the opening text) or
    // just after it (the held menu text).
    const taken = opening ? (openingText ?? menuText) : menuText;
    if (!taken) {
      trace('menu: a pick arrived with no text behind it');
      return;
    }
    const sourceId = taken.sourceId ?? null;
    await orchestrator.run({
      action: pick.action,
      text: taken.text,
      ...(sourceId !== null ? { sourceId } : {}),
      ...(pick.targetLanguage !== undefined ? { targetLanguage: pick.targetLanguage } : {}),
      source: 'menu',
    });
  }

  return {
    showToast,
    markToastReady,
    announceCoreReady,
    handleToastAction,
    openActionMenu,
    handleMenuPick,
    forget,
    dismiss,
  };
}

/** @typedef {ReturnType<typeof createToastController>} ToastController */

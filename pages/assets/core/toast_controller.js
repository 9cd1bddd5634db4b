// Numbers and sends the toast states, takes the panel away when nobody
// dismisses it, and carries out what the user does on the toast.

import { trace as pageTrace } from '../lib/bridge.js';
import { toastAutoCloseMs } from '../lib/toast_state.js';

/** @typedef {import('../lib/toast_state.js').ToastState} ToastState */
/** @typedef {import('../lib/toast_state.js').ToastAction} ToastAction */
/** @typedef {import('./orchestrator.js').Orchestrator} Orchestrator */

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
 * @typedef {object} ToastControllerDeps
 * @property {Pick<Orchestrator, 'undo' | 'copyResult' | 'retry' | 'rerun' | 'cancel' | 'forget'>} orchestrator
 * @property {(state: ToastState, seq: number) => Promise<unknown>} sendToastState
 * @property {() => Promise<unknown>} sendCoreReady
 * @property {() => Promise<unknown>} hideToastPanel
 * @property {() => Promise<unknown>} showSettings
 * @property {() => unknown} [hideFloatingButton] absent while there is no button
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** @param {unknown} thrown */
const thrownName = (thrown) => (thrown instanceof Error ? thrown.name : '?');

/**
 * Starts a call and logs its failure, whether it throws or rejects.
 * @param {() => unknown} call @param {() => void} onFailure
 */
function swallow(call, onFailure) {
  try {
    Promise.resolve(call()).catch(onFailure);
  } catch {
    onFailure();
  }
}

/** @param {ToastControllerDeps} deps */
export function createToastController(deps) {
  const {
    orchestrator,
    sendToastState,
    sendCoreReady,
    hideToastPanel,
    showSettings,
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

  function stopPanelTimer() {
    if (panelTimer !== null) clearTimeout(panelTimer);
    panelTimer = null;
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

  // The one place that lets go of what the toast stood for.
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
    try {
      switch (action?.kind) {
        case 'undo':
          await hideToastPanel();
          await orchestrator.undo();
          forget();
          break;
        case 'copy':
          await orchestrator.copyResult();
          await dismiss();
          break;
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
          await dismiss();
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

  return { showToast, markToastReady, announceCoreReady, handleToastAction, forget, dismiss };
}

/** @typedef {ReturnType<typeof createToastController>} ToastController */

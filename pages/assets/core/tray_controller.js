// Fills the tray menu (labels, action rows, status line), turns its action
// rows into runs after a short delay, and pauses and resumes Ortavo.

import { trace as pageTrace } from '../lib/bridge.js';
import { actionItems, parseMenuId } from './menu_items.js';

/** @typedef {import('./menu_items.js').MenuItem} MenuItem */
/** @typedef {import('./menu_items.js').TrayLabels} TrayLabels */
/** @typedef {number | 'forever' | null} PauseUntil epoch ms, until resumed, or not paused */

/** How long "Pause for 1 hour" lasts. */
export const pauseForMs = 3_600_000;
/**
 * Timers stall while the machine sleeps, so the end of the hour is also
 * checked against the clock this often.
 */
export const hourCheckPeriodMs = 15_000;
/** A timer may fire a little early; that still counts as the hour being up. */
export const hourToleranceMs = 50;
/** Lets the tray menu close and the front app take the focus back first. */
export const trayActionDelayMs = 400;

/**
 * @typedef {object} TrayControllerDeps
 * @property {(labels: TrayLabels) => Promise<unknown>} setTrayLabels
 * @property {(line: string) => Promise<unknown>} setTrayStatus
 * @property {(items: MenuItem[]) => Promise<unknown>} setTrayActions
 * @property {(until: PauseUntil) => Promise<unknown>} setPaused
 * @property {(on: boolean) => unknown} holdHotkeys
 * @property {() => TrayLabels} labels
 * @property {() => Promise<string>} loadTranslateTo
 * @property {(run: {action: string, targetLanguage?: string}) => unknown} runAction
 * @property {() => number} now epoch milliseconds
 * @property {number} pauseForMs
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 * @property {(fn: () => void, ms: number) => unknown} [setInterval]
 * @property {(id: any) => void} [clearInterval]
 */

/**
 * Awaits a call and logs its failure, whether it throws or rejects.
 * @param {() => unknown} call @param {() => void} onFailure
 */
async function logged(call, onFailure) {
  try {
    await call();
  } catch {
    onFailure();
  }
}

/** @param {TrayControllerDeps} deps */
export function createTrayController(deps) {
  const {
    setTrayLabels,
    setTrayStatus,
    setTrayActions,
    setPaused,
    holdHotkeys,
    labels,
    loadTranslateTo,
    runAction: run,
    now,
    pauseForMs: pauseMs,
    trace = pageTrace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
    setInterval = (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval = (id) => globalThis.clearInterval(id),
  } = deps;

  let paused = false;
  /** @type {number | null} */
  let pauseUntil = null;
  /** @type {unknown} */
  let hourTimer = null;
  /** @type {unknown} */
  let hourCheckTimer = null;
  /** @type {unknown} */
  let actionTimer = null;
  let pushes = 0;
  // Each pause change waits for the one before, so a quick pause and resume
  // cannot reach the hotkeys and the native side in a crossed order.
  /** @type {Promise<void>} */
  let pauseChain = Promise.resolve();

  async function start() {
    await logged(() => setTrayLabels(labels()), () => trace('tray: the labels did not get there'));
    await pushActions();
    await logged(() => setTrayStatus(''), () => trace('tray: the status line did not get there'));
  }

  async function pushActions() {
    const push = ++pushes;
    let translateTo = 'en';
    try {
      translateTo = await loadTranslateTo();
    } catch {
      // The rows still go out, naming English.
    }
    // A later push has read newer settings; this one would undo it.
    if (push !== pushes) return;
    await logged(() => setTrayActions(actionItems(translateTo)), () => trace('tray: the actions did not get there'));
  }

  function stopActionTimer() {
    if (actionTimer !== null) clearTimeout(actionTimer);
    actionTimer = null;
  }

  /** @param {unknown} id the picked row's id */
  function runAction(id) {
    stopActionTimer();
    const pick = parseMenuId(id);
    if (pick?.kind !== 'action') {
      trace(`tray: ignoring ${id}`);
      return;
    }
    actionTimer = setTimeout(() => {
      actionTimer = null;
      if (paused) {
        trace('tray: the action was dropped, Ortavo was paused in the meantime');
        return;
      }
      trace(`tray: running ${pick.action}`);
      run(pick.targetLanguage !== undefined ? { action: pick.action, targetLanguage: pick.targetLanguage } : { action: pick.action });
    }, trayActionDelayMs);
  }

  function clearHourState() {
    if (hourTimer !== null) clearTimeout(hourTimer);
    if (hourCheckTimer !== null) clearInterval(hourCheckTimer);
    hourTimer = null;
    hourCheckTimer = null;
    pauseUntil = null;
  }

  function checkHour() {
    if (pauseUntil === null || now() < pauseUntil - hourToleranceMs) return;
    clearHourState();
    trace('tray: the hour is up, Ortavo is back');
    void setPause(null);
  }

  /** @param {PauseUntil} until */
  async function applyPause(until) {
    if (until !== null) {
      await logged(() => holdHotkeys(true), () => trace('tray: hotkeys stayed registered'));
      await logged(() => setPaused(until), () => trace('tray: the pause did not reach the listener'));
    } else {
      await logged(() => setPaused(null), () => trace('tray: the pause did not reach the listener'));
      await logged(() => holdHotkeys(false), () => trace('tray: hotkeys stayed off'));
    }
  }

  /** @param {PauseUntil} until */
  function setPause(until) {
    paused = until !== null;
    pauseChain = pauseChain.then(() => applyPause(until));
    return pauseChain;
  }

  /** @param {unknown} item a tray item other than "action" */
  async function handle(item) {
    switch (item) {
      case 'pause-1h': {
        clearHourState();
        const until = now() + pauseMs;
        pauseUntil = until;
        hourTimer = setTimeout(checkHour, pauseMs);
        hourCheckTimer = setInterval(checkHour, hourCheckPeriodMs);
        trace('tray: paused for an hour');
        await setPause(until);
        break;
      }
      case 'pause':
        clearHourState();
        trace('tray: paused until the user says otherwise');
        await setPause('forever');
        break;
      case 'resume':
        clearHourState();
        trace('tray: resumed');
        await setPause(null);
        break;
      default:
        break;
    }
  }

  return { start, pushActions, runAction, handle, isPaused: () => paused };
}

/** @typedef {ReturnType<typeof createTrayController>} TrayController */

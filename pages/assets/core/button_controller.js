// The core page's answer to the two gestures seen in other applications: a
// selection offers the floating button, a double copy opens the action menu
// at once. A generation counter lets anything newer overtake a handler that
// is still waiting for the native side.

import { trace as pageTrace } from '../lib/bridge.js';
import { isBlank } from '../lib/text.js';

/** How long a button nobody clicks stays up. */
export const takeAwayMs = 8_000;
/** Space between the selection's bounds and the button. */
export const buttonGapPoints = 6;
/** The native button is square. */
export const buttonSizePoints = 28;
/** Where the button goes from the mouse when the bounds are missing. */
export const gestureOffsetPoints = 12;

/** @typedef {{x: number, y: number}} Point */
/** @typedef {{x: number, y: number, width: number, height: number}} Rect */
/** @typedef {{text: string, sourceId: number | null}} HeldText */

/**
 * @typedef {object} ButtonControllerDeps
 * @property {() => Promise<{text: string, rect: Rect | null, app?: unknown, sourceId?: number | null} | null>} readSelection
 * @property {() => Promise<boolean>} copyMenuEnabled
 * @property {() => Promise<{text: string, sourceId?: number | null} | null>} copySelection
 * @property {(changeCount: number | undefined) => Promise<{text: string, sourceId?: number | null} | null>} clipboardText
 * @property {(point: Point) => Promise<unknown>} showButton
 * @property {() => Promise<unknown>} hideButton
 * @property {(options: {text: string, sourceId: number | null, at: Point}) => Promise<unknown>} openMenu
 * @property {() => unknown} showEmptySelection
 * @property {() => boolean} isRtl
 * @property {() => boolean} isBusy
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** @param {unknown} value @returns {value is number} */
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

/** @param {unknown} rect @returns {rect is Rect} */
function usableRect(rect) {
  if (typeof rect !== 'object' || rect === null) return false;
  const r = /** @type {Record<string, unknown>} */ (rect);
  return finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height);
}

/**
 * The top-left point, in global screen points, at which the button is asked
 * for: just below the bounds past their trailing edge, or below and right of
 * the mouse when there are no usable bounds.
 * @param {Rect | null | undefined} rect @param {Point} at @param {boolean} rtl
 * @returns {Point}
 */
export function buttonPoint(rect, at, rtl) {
  if (!usableRect(rect)) return { x: at.x + gestureOffsetPoints, y: at.y + gestureOffsetPoints };
  const x = rtl ? rect.x - buttonSizePoints - buttonGapPoints : rect.x + rect.width + buttonGapPoints;
  return { x, y: rect.y + rect.height + buttonGapPoints };
}

/**
 * The text and its source when the answer carries a text that is not blank.
 * @param {unknown} answer @returns {HeldText | null}
 */
function usableText(answer) {
  if (typeof answer !== 'object' || answer === null) return null;
  const { text, sourceId } = /** @type {{text?: unknown, sourceId?: unknown}} */ (answer);
  if (typeof text !== 'string' || isBlank(text)) return null;
  return { text, sourceId: finite(sourceId) ? sourceId : null };
}

/**
 * Awaits a native read; a throw or a rejection reads as `fallback`.
 * @template T @param {() => Promise<T>} read @param {T} fallback @returns {Promise<T>}
 */
async function orElse(read, fallback) {
  try {
    return await read();
  } catch {
    return fallback;
  }
}

/** @param {ButtonControllerDeps} deps */
export function createButtonController(deps) {
  const {
    readSelection,
    copyMenuEnabled,
    copySelection,
    clipboardText,
    showButton,
    hideButton,
    openMenu,
    showEmptySelection,
    isRtl,
    isBusy,
    trace = pageTrace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
  } = deps;

  let generation = 0;
  /** @type {Point | null} */
  let point = null;
  /** @type {HeldText | null} none also for a button that will copy on click */
  let held = null;
  /** @type {unknown} */
  let timer = null;

  function stopTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function reset() {
    generation += 1;
    stopTimer();
    point = null;
    held = null;
  }

  // The reset happens before the first await, so the generation has moved
  // on by the time the caller goes on.
  async function takeAway() {
    const wasUp = point !== null;
    reset();
    if (!wasUp) return;
    try {
      await hideButton();
    } catch {
      trace('button: could not be taken away');
    }
  }

  /** @param {Point} at @param {HeldText | null} text */
  async function offer(at, text) {
    stopTimer();
    point = at;
    held = text;
    timer = setTimeout(() => {
      timer = null;
      trace('button: nobody wanted it, taking it away');
      void takeAway();
    }, takeAwayMs);
    const mine = generation;
    try {
      await showButton(at);
    } catch {
      trace('button: could not be shown');
      // Something newer owns the button by now; forgetting here would undo it.
      if (generation === mine) reset();
    }
  }

  /** @param {Point} at */
  async function handleGesture(at) {
    if (isBusy()) {
      trace('button: a run is in flight, this gesture is not read at all');
      return;
    }
    const mine = ++generation;
    const answer = await orElse(readSelection, null);
    if (generation !== mine) {
      trace('button: this gesture was overtaken while it was reading');
      return;
    }
    const text = usableText(answer);
    if (text) {
      await offer(buttonPoint(answer?.rect, at, isRtl()), text);
      return;
    }
    const copyEnabled = await orElse(copyMenuEnabled, false);
    if (generation !== mine) {
      trace('button: this gesture was overtaken while it asked the menu bar');
      return;
    }
    if (copyEnabled !== true) {
      trace('button: no selection to offer anything for');
      return;
    }
    await offer(buttonPoint(null, at, isRtl()), null);
  }

  /** @param {{x: number, y: number, changeCount?: number}} copied */
  async function handleDoubleCopy({ x, y, changeCount }) {
    if (isBusy()) {
      trace('double copy: a run is in flight, the clipboard is not read at all');
      return;
    }
    const hidden = takeAway();
    const mine = generation;
    await hidden;
    const text = usableText(await orElse(() => clipboardText(changeCount), null));
    if (generation !== mine) {
      trace('double copy: something else happened while the clipboard was read');
      return;
    }
    if (!text) {
      trace('double copy: the clipboard holds no text');
      return;
    }
    await openMenu({ ...text, at: { x, y } });
  }

  /** @param {string} reason */
  function handleDismiss(reason) {
    if (point !== null) trace(`button: dismissed (${reason})`);
    return takeAway();
  }

  async function handleClick() {
    const at = point;
    const kept = held;
    if (at === null) {
      trace('button: a click with no button up');
      return;
    }
    if (isBusy()) {
      trace('button: a run is in flight, this click is dropped');
      reset();
      return;
    }
    // The native side hid the button before it told us of the click.
    reset();
    const mine = generation;
    const text = kept ?? usableText(await orElse(copySelection, null));
    if (generation !== mine) {
      trace('button: the click was overtaken while it was copying');
      return;
    }
    if (!text) {
      trace('button: nothing to work on after all');
      showEmptySelection();
      return;
    }
    await openMenu({ ...text, at });
  }

  return { handleGesture, handleDoubleCopy, handleDismiss, handleClick, hide: takeAway };
}

/** @typedef {ReturnType<typeof createButtonController>} ButtonController */

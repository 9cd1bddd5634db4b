// Whether the Accessibility permission is granted, asked at start and on
// every return to the page, and every 2,000 ms while it is missing and the
// page is visible. Each question has a generation: an answer that comes
// after a newer question was asked is dropped.

/** @typedef {'unknown' | 'granted' | 'missing'} AxState */

/**
 * @typedef {object} AxPollerDeps
 * @property {() => Promise<unknown>} axTrusted
 * @property {() => boolean} isVisible
 * @property {(state: AxState) => void} onState
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** Time from one answer that says "missing" to the next question. */
export const axPollMs = 2_000;

/** @param {AxPollerDeps} deps */
export function createAxPoller(deps) {
  const {
    axTrusted,
    isVisible,
    onState,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
  } = deps;

  let generation = 0;
  /** @type {unknown} */
  let timer = null;
  let stopped = false;

  function stopTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  /** @param {number} asked @param {boolean} granted */
  function answer(asked, granted) {
    if (stopped || asked !== generation) return;
    onState(granted ? 'granted' : 'missing');
    if (!granted && isVisible()) {
      stopTimer();
      timer = setTimeout(() => {
        timer = null;
        ask();
      }, axPollMs);
    }
  }

  function ask() {
    if (stopped) return;
    stopTimer();
    const asked = ++generation;
    /** @type {Promise<unknown>} */
    let question;
    try {
      question = Promise.resolve(axTrusted());
    } catch (e) {
      question = Promise.reject(e);
    }
    question.then(
      (trusted) => answer(asked, trusted === true),
      () => answer(asked, false),
    );
  }

  return {
    /** The first question, when the page starts. */
    start: ask,

    /** Call on every visibility change: visible asks again, hidden stops asking. */
    visibilityChanged() {
      if (isVisible()) ask();
      else stopTimer();
    },

    /** No more questions; answers still out are dropped. */
    stop() {
      stopped = true;
      stopTimer();
    },
  };
}

// The core page's side of the Services menu: tells the native side that this
// window listens, answers each request exactly once, and refuses what it
// cannot read and anything while the user has paused Ortavo.

import { errorMessage } from '../engine/messages.js';
import { trace as pageTrace } from '../lib/bridge.js';
import { actionIds, getMessageOrKey } from '../lib/i18n.js';
import { thrownKind } from '../lib/failures.js';

/** @typedef {{ id: string, action: string, text: string }} ServiceRequest */
/** @typedef {{ text: string } | { text: null, error: string }} ServiceOutcome */

export const announceAttempts = 3;
/** The wait after the first failed announcement; it doubles after each one. */
export const announceRetryBaseMs = 200;

/**
 * @typedef {object} ServicesAnswererDeps
 * @property {(handler: (request: unknown) => void) => Promise<unknown>} onService
 * @property {(id: string, text: string | undefined, error: string | undefined) => Promise<boolean>} sendResult
 *   true while a Services call still waited for this answer
 * @property {() => Promise<unknown>} announceReady
 * @property {(call: {action: string, text: string, targetLanguage?: string}) => Promise<ServiceOutcome>} runService
 * @property {() => unknown} resultWentNowhere
 * @property {() => boolean | Promise<boolean>} isPaused
 * @property {() => string | Promise<string>} loadTranslateTo
 * @property {(ms: number) => Promise<unknown>} [wait]
 * @property {(line: string) => void} [trace]
 */

/**
 * A request this window can answer: a non-empty id, a text (empty allowed)
 * and one of the action ids.
 * @param {unknown} value
 * @returns {value is ServiceRequest}
 */
export function isServiceRequest(value) {
  if (typeof value !== 'object' || value === null) return false;
  const { id, action, text } = /** @type {Record<string, unknown>} */ (value);
  return (
    typeof id === 'string' &&
    id !== '' &&
    typeof text === 'string' &&
    typeof action === 'string' &&
    actionIds.includes(action)
  );
}

/** @param {number} ms */
const timerWait = (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms));

/** @param {ServicesAnswererDeps} deps */
export function createServicesAnswerer(deps) {
  const {
    onService,
    sendResult,
    announceReady,
    runService,
    resultWentNowhere,
    isPaused,
    loadTranslateTo,
    wait = timerWait,
    trace = pageTrace,
  } = deps;

  // Never reset: the native side forgets us only when this page goes away.
  let announced = false;
  /** @type {Promise<void> | null} */
  let announcing = null;

  async function announce() {
    for (let attempt = 1; attempt <= announceAttempts; attempt += 1) {
      try {
        await announceReady();
        announced = true;
        return;
      } catch {
        trace(`service: the native side was not told that this window listens (attempt ${attempt})`);
      }
      if (attempt < announceAttempts) {
        try {
          await wait(announceRetryBaseMs * 2 ** (attempt - 1));
        } catch {
          // A failed sleep only shortens the pause before the next attempt.
        }
      }
    }
    trace('service: giving up for now, the next settings push will say it again');
  }

  /** @returns {Promise<void>} */
  function announceAgain() {
    if (announced) return Promise.resolve();
    if (!announcing) {
      announcing = announce().finally(() => {
        announcing = null;
      });
    }
    return announcing;
  }

  /**
   * The native side keeps the first answer for an id; a second one from here
   * would only be refused there, so it never leaves.
   * @param {string} id
   */
  function answerOnce(id) {
    let used = false;
    /** @param {string | undefined} text @param {string | undefined} error @returns {Promise<boolean>} */
    return async (text, error) => {
      if (used) {
        trace(`service ${id}: already answered, dropping this one`);
        return false;
      }
      used = true;
      try {
        return (await sendResult(id, text, error)) === true;
      } catch {
        trace(`service ${id}: the answer did not reach the provider`);
        return false;
      }
    };
  }

  /**
   * Answers one "ortavo://service" request; never rejects, since nothing
   * awaits it.
   * @param {unknown} request
   */
  async function handle(request) {
    const given = typeof request === 'object' && request !== null ? /** @type {Record<string, unknown>} */ (request) : {};
    const id = typeof given.id === 'string' ? given.id : '?';
    const answer = answerOnce(id);
    try {
      if (!isServiceRequest(request)) {
        trace(`service ${id}: not a request this window knows how to answer`);
        await answer(undefined, errorMessage('bad_response'));
        return;
      }
      const { action, text } = request;
      trace(`service ${id} ${action}: ${text.length} characters`);

      if (Boolean(await isPaused())) {
        trace(`service ${id}: Ortavo is paused`);
        await answer(undefined, getMessageOrKey('desktop_error_paused'));
        return;
      }

      const targetLanguage = action === 'translate' ? await loadTranslateTo() : undefined;
      const outcome = await runService({
        action,
        text,
        ...(typeof targetLanguage === 'string' && targetLanguage !== '' ? { targetLanguage } : {}),
      });
      const rewritten = typeof outcome.text === 'string' ? outcome.text : undefined;
      trace(`service ${id}: ${rewritten !== undefined ? 'answered' : 'refused'}`);

      const error = rewritten === undefined && 'error' in outcome && typeof outcome.error === 'string' ? outcome.error : undefined;
      const delivered = await answer(rewritten, error);
      if (rewritten !== undefined && !delivered) {
        trace(`service ${id}: nothing was waiting for the answer any more`);
        resultWentNowhere();
      }
    } catch (thrown) {
      trace(`service ${id}: failed (${thrownKind(thrown)})`);
      await answer(undefined, errorMessage('bad_response'));
    }
  }

  async function start() {
    // Listening comes first: once announced, requests may arrive at any moment.
    await onService((request) => void handle(request));
    await announceAgain();
  }

  return { start, announceAgain, handle };
}

/** @typedef {ReturnType<typeof createServicesAnswerer>} ServicesAnswerer */

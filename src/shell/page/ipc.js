// The shell's page primitives: invoke, listen, emitTo.
//
// Injected by the shell into every window before the page's own scripts run,
// wrapped in a function that defines WINDOW_LABEL. The label only filters
// listeners; the native side always judges a call by the window it came from.
/* global WINDOW_LABEL */

const handler = window.webkit.messageHandlers.ortavo;

/** @type {Map<string, Set<(payload: unknown) => void>>} */
const listeners = new Map();

/**
 * The native side's answer, {"ok": result} or {"err": text}, read from what
 * the message handler settled with. The shell sends every answer as the text
 * of the handler's error channel, so a rejection carries it as its message;
 * anything else that settles the call is WebKit's own and passes as it is.
 * @param {unknown} carrier
 * @returns {unknown}
 */
function answerOf(carrier) {
  const text = typeof carrier === 'string' ? carrier : /** @type {any} */ (carrier)?.message;
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw carrier;
  }
  if (answer !== null && typeof answer === 'object') {
    if ('err' in answer) throw answer.err;
    if ('ok' in answer) return answer.ok;
  }
  throw carrier;
}

/**
 * Calls a native command or shell operation; resolves with its JSON result,
 * rejects with its error text (a plain string).
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<unknown>}
 */
function invoke(cmd, args = {}) {
  return handler.postMessage(JSON.stringify({ cmd, args })).then(answerOf, answerOf);
}

/**
 * Subscribes to an event addressed to the window with the given label.
 * @param {string} event
 * @param {string} label
 * @param {(payload: unknown) => void} callback
 * @returns {Promise<() => void>} the unsubscribe function
 */
function listen(event, label, callback) {
  if (label !== WINDOW_LABEL) return Promise.resolve(() => {});
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const entry = (/** @type {unknown} */ payload) => callback(payload);
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

/**
 * Sends an event with a JSON payload to the window with the given label.
 * @param {string} label
 * @param {string} event
 * @param {unknown} payload
 * @returns {Promise<void>}
 */
function emitTo(label, event, payload) {
  return invoke('shell|event.emit_to', { target: label, event, payload }).then(() => undefined);
}

/**
 * Called by the native side for each event sent to this window.
 * @param {string} event
 * @param {string} payloadJson
 */
function dispatch(event, payloadJson) {
  const set = listeners.get(event);
  if (!set) return;
  const payload = JSON.parse(payloadJson);
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

Object.defineProperty(window, '__ORTAVO__', {
  value: Object.freeze({ invoke, listen, emitTo, label: WINDOW_LABEL }),
  enumerable: false,
  writable: false,
  configurable: false,
});
Object.defineProperty(window, '__ortavoDispatch', {
  value: dispatch,
  enumerable: false,
  writable: false,
  configurable: false,
});

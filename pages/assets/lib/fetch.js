// The pages' fetch over the native side. Requests to other origins go through
// the `http_request` command instead of the web view's own networking; same-
// origin requests (the page's own assets) and other schemes stay with the web
// view. Callers simply call fetch and see the web platform's errors: an abort
// is an error named "AbortError", every native failure a TypeError carrying
// the native text.

import { httpRequest, trace } from './bridge.js';

const INSTALLED = Symbol.for('ortavo.httpFetch.installed');
// Statuses whose Response may not carry a body, not even an empty one.
const NULL_BODY_STATUSES = new Set([204, 205, 304]);

/** @typedef {(input: RequestInfo | URL, init?: RequestInit) => Promise<Response>} Fetch */

/**
 * @typedef {object} FetchShimOptions
 * @property {{fetch: Fetch}} [scope] whose fetch is replaced (default: the global object)
 * @property {Fetch} [pluginFetch] the transport for requests that go native
 * @property {string} [pageUrl] base for relative URLs; its origin counts as the page's own
 */

/**
 * @typedef {object} HttpResponse
 * @property {number} status
 * @property {[string, string][]} headers
 * @property {string} body
 */

/** @param {unknown} error */
const messageOf = (error) =>
  error instanceof Error ? error.message : typeof error === 'string' ? error : String(error);

/**
 * The failure a fetch caller sees: an AbortError stays one, a failure after the
 * caller aborted becomes one, and anything else is a TypeError.
 * @param {unknown} error
 * @param {AbortSignal | null | undefined} signal
 */
function fetchFailure(error, signal) {
  if (error instanceof Error && error.name === 'AbortError') return error;
  if (signal?.aborted) {
    const aborted = new Error(messageOf(error));
    aborted.name = 'AbortError';
    return aborted;
  }
  if (error instanceof TypeError) return error;
  return new TypeError(messageOf(error));
}

const abortError = () => new DOMException('aborted', 'AbortError');

/**
 * init's signal when init has one, else the Request's.
 * @param {RequestInfo | URL} input
 * @param {RequestInit} [init]
 */
const signalOf = (input, init) =>
  init?.signal ?? (input instanceof Request ? input.signal : undefined);

/**
 * A host no request can reach (".invalid" is reserved for that): a request to
 * it is answered inside the page while `answeredInPage` runs, and is neither
 * sent nor logged. The core page runs a rewrite there at idle, so that its
 * code is compiled before the user's first one.
 */
export const inPageHost = 'in-page.invalid';
/** @type {HttpResponse | null} */
let inPageAnswer = null;

/**
 * Runs `body` with requests to `inPageHost` answered by `answer`.
 * @template T
 * @param {HttpResponse} answer
 * @param {() => Promise<T>} body
 * @returns {Promise<T>}
 */
export async function answeredInPage(answer, body) {
  inPageAnswer = answer;
  try {
    return await body();
  } finally {
    inPageAnswer = null;
  }
}

/** @param {{url: string}} sent @param {boolean} inPage @returns {Promise<HttpResponse>} */
function sendOut(sent, inPage) {
  if (!inPage) return httpRequest(sent);
  return inPageAnswer ? Promise.resolve(inPageAnswer) : Promise.reject(new TypeError('nothing answers in the page'));
}

/**
 * The web platform's fetch, sent through the native `http_request` command.
 * An abort rejects at once; the native request still runs to its end, and its
 * answer is dropped.
 * @type {Fetch}
 */
export async function fetchOverNative(input, init) {
  const request = new Request(input, init);
  const signal = signalOf(input, init);
  if (signal?.aborted) throw abortError();
  try {
    const sent = {
      method: request.method,
      url: request.url,
      headers: [...request.headers],
      body: request.method === 'GET' || request.method === 'HEAD' ? undefined : await request.text(),
    };
    if (signal?.aborted) throw abortError();
    /** @type {HttpResponse} */
    const answer = await new Promise((resolve, reject) => {
      const onAbort = () => reject(abortError());
      signal?.addEventListener('abort', onAbort, { once: true });
      // A Request's URL is always absolute and valid.
      sendOut(sent, new URL(request.url).hostname === inPageHost)
        .then(resolve, reject)
        .finally(() => signal?.removeEventListener('abort', onAbort));
    });
    const body = NULL_BODY_STATUSES.has(answer.status) ? null : answer.body;
    return new Response(body, { status: answer.status, headers: answer.headers });
  } catch (error) {
    throw fetchFailure(error, signal);
  }
}

/**
 * @param {RequestInfo | URL} input
 * @param {string} base
 * @returns {URL | null}
 */
function targetUrl(input, base) {
  try {
    return new URL(input instanceof Request ? input.url : String(input), base);
  } catch {
    return null;
  }
}

/**
 * Replaces scope.fetch, once, with one that sends every cross-origin http or
 * https request through pluginFetch and logs it; a second call does nothing.
 * @param {FetchShimOptions} [options]
 */
export function installFetchShim(options = {}) {
  const scope = options.scope ?? globalThis;
  const current = scope.fetch;
  if (/** @type {any} */ (current)[INSTALLED]) return;
  const ownFetch = current.bind(scope);
  const pluginFetch = options.pluginFetch ?? fetchOverNative;
  const pageUrl = options.pageUrl ?? globalThis.location?.href ?? 'http://localhost/';
  const pageOrigin = new URL(pageUrl).origin;

  /** @type {Fetch} */
  const replacement = async (input, init) => {
    const url = targetUrl(input, pageUrl);
    if (!url || !['http:', 'https:'].includes(url.protocol) || url.origin === pageOrigin)
      return ownFetch(input, init);
    const signal = signalOf(input, init);
    const label = `${init?.method ?? 'GET'} ${url.host || '?'}`;
    const say = url.hostname === inPageHost ? () => {} : trace;
    say(`http: ${label} sent`);
    const started = Date.now();
    try {
      const response = await pluginFetch(input, signal ? { ...init, signal } : init);
      say(`http: ${label} ${response.status} in ${Date.now() - started} ms`);
      return response;
    } catch (error) {
      say(`http: ${label} failed in ${Date.now() - started} ms`);
      throw fetchFailure(error, signal);
    }
  };
  Object.defineProperty(replacement, INSTALLED, { value: true });
  scope.fetch = replacement;
}

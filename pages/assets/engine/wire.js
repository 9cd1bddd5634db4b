// The HTTP exchange the provider formats share. Requests go through the
// page's global fetch, looked up at each call: the core and settings pages
// replace it with one that runs over the native side.

import { cutCodePoints, shortenCodePoints } from '../lib/text.js';
import { AiError, fetchFailure } from './errors.js';
import { joinUrl } from './urls.js';

/** @typedef {import('./errors.js').AiErrorCode} AiErrorCode */
/** @typedef {import('./errors.js').AiErrorDetails} AiErrorDetails */

/** How much of an error body an error keeps as its message. */
export const errorBodyChars = 1000;
/** How long a provider's own error text may be. */
export const providerMessageChars = 160;

const modelComplaint =
  /model[^.]{0,60}(?:not exist|does not exist|doesn't exist|not found|unknown|invalid)|(?:invalid|unknown|unsupported) model/i;

/**
 * The error code for a failed answer's status and the kept start of its body.
 * @param {number} status
 * @param {string} bodyText
 * @returns {AiErrorCode}
 */
export function statusToCode(status, bodyText) {
  if (status === 401 || status === 403) return 'invalid_api_key';
  if (status === 404) return 'model_not_found';
  if (status === 429) return 'rate_limited';
  if (status === 400 && modelComplaint.test(bodyText)) return 'model_not_found';
  return 'provider_error';
}

/** @param {unknown} value @returns {value is Record<string, unknown>} */
function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The provider's own error text from an error body, on one line and cut to
 * 160 characters, or undefined when the body names none.
 * @param {string} bodyText
 * @returns {string | undefined}
 */
export function providerMessageOf(bodyText) {
  /** @type {unknown} */
  let body;
  try {
    body = JSON.parse(bodyText);
  } catch {
    return undefined;
  }
  if (!isObject(body)) return undefined;
  const candidates = [isObject(body.error) ? body.error.message : undefined, body.message, body.error];
  const found = candidates.find((c) => typeof c === 'string' && c.trim() !== '');
  if (typeof found !== 'string') return undefined;
  const line = found.replace(/\s+/g, ' ').trim();
  return shortenCodePoints(line, providerMessageChars);
}

/** The longest header value the native side sends. */
export const maxHeaderValueChars = 8192;
// TAB and printable ASCII, as the native side sends them.
const sendableValue = /^[\t\x20-\x7e]*$/;

/**
 * Runs one fetch; a failure of the request itself becomes an `AiError`
 * (`timeout` for an abort, `network` for everything fetch reports). A header
 * the native side would refuse is `unsendable_api_key` before anything goes
 * out: the key is the one header value that comes from the user.
 * @param {string} url
 * @param {RequestInit & { headers?: Record<string, string> }} init
 * @param {AiErrorDetails} details
 * @returns {Promise<Response>}
 */
export async function send(url, init, details) {
  const unsendable = (/** @type {string} */ value) =>
    value.length > maxHeaderValueChars || !sendableValue.test(value);
  if (Object.values(init.headers ?? {}).some(unsendable)) throw new AiError('unsendable_api_key', { ...details });
  try {
    return await globalThis.fetch(url, init);
  } catch (error) {
    throw fetchFailure(error, details);
  }
}

/**
 * A failed answer's whole body, so that a long one still yields the
 * provider's message; a body that cannot be read counts as empty.
 * @param {Response} response
 * @returns {Promise<string>}
 */
export async function errorBodyOf(response) {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

/**
 * The start of an error body that an error keeps as its message.
 * @param {string} body
 * @returns {string}
 */
export const keptErrorBody = (body) => cutCodePoints(body, errorBodyChars);

/**
 * A success answer's body as JSON; a body that is not JSON is `bad_response`.
 * @param {Response} response
 * @param {AiErrorDetails} details
 * @returns {Promise<unknown>}
 */
export async function jsonBodyOf(response, details) {
  let text;
  try {
    text = await response.text();
  } catch (error) {
    throw fetchFailure(error, details);
  }
  try {
    return JSON.parse(text);
  } catch {
    throw new AiError('bad_response', { ...details }, 'the answer is not JSON');
  }
}

/**
 * @typedef {object} PostJson
 * @property {string} baseUrl
 * @property {string} path
 * @property {Record<string, string>} headers the format's own headers
 * @property {unknown} body
 * @property {AbortSignal} signal
 * @property {AiErrorDetails} details provider and model of the call
 */

/**
 * POSTs a JSON body and answers the parsed JSON of a success answer; a failed
 * status throws an `AiError` by `statusToCode`, carrying the provider's text.
 * @param {PostJson} request
 * @returns {Promise<unknown>}
 */
export async function postJson({ baseUrl, path, headers, body, signal, details }) {
  const response = await send(
    joinUrl(baseUrl, path),
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify(body),
      signal,
    },
    details,
  );
  if (response.status < 200 || response.status > 299) {
    const body = await errorBodyOf(response);
    const kept = keptErrorBody(body);
    const providerMessage = providerMessageOf(body);
    throw new AiError(
      statusToCode(response.status, kept),
      { ...details, status: response.status, ...(providerMessage ? { providerMessage } : {}) },
      kept,
    );
  }
  return jsonBodyOf(response, details);
}

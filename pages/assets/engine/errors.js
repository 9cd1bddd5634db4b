// The engine's one error type and its codes. Every failure of a rewrite
// reaches the caller as an `AiError`; the pipeline turns it into a message.

/**
 * @typedef {'empty_selection' | 'text_too_long' | 'no_api_key' | 'invalid_base_url'
 *   | 'missing_host_permission' | 'plain_http_not_local' | 'model_not_found' | 'invalid_api_key'
 *   | 'unsendable_api_key' | 'rate_limited' | 'provider_error' | 'network' | 'timeout' | 'bad_response'
 *   | 'cloud_busy'} AiErrorCode
 */

/**
 * What a message needs to know about a failure; every member is optional.
 * @typedef {object} AiErrorDetails
 * @property {string} [provider] the provider's label
 * @property {string} [model] the model id of the call
 * @property {number} [status] the HTTP status of a failed answer
 * @property {string} [providerMessage] the provider's own error text, at most 160 characters
 * @property {number} [limit] a character limit named by the hosted service
 * @property {string} [host] the host a permission is missing for, or plain http may not go to
 */

/** @type {readonly AiErrorCode[]} */
export const aiErrorCodes = Object.freeze([
  'no_api_key',
  'missing_host_permission',
  'plain_http_not_local',
  'invalid_base_url',
  'invalid_api_key',
  'unsendable_api_key',
  'rate_limited',
  'model_not_found',
  'provider_error',
  'network',
  'timeout',
  'bad_response',
  'text_too_long',
  'empty_selection',
  'cloud_busy',
]);

export class AiError extends Error {
  /**
   * @param {AiErrorCode} code
   * @param {AiErrorDetails} [details]
   * @param {string} [message] for an HTTP failure, the start of the answer body
   */
  constructor(code, details = {}, message) {
    super(message || code);
    this.name = 'AiError';
    /** @type {AiErrorCode} */
    this.code = code;
    /** @type {AiErrorDetails} */
    this.details = details;
  }
}

/**
 * Any thrown value as an `AiError`. An abort of the call's signal is the
 * engine's own time-out; anything else is `provider_error`. A TypeError is no
 * network failure by itself (a storage refusal or a slip of code throws one
 * too): only what fetch rejected with is, and `fetchFailure` names that.
 * @param {unknown} error
 * @param {AiErrorDetails} [details] attached to a new error
 * @returns {AiError}
 */
export function toAiError(error, details = {}) {
  if (error instanceof AiError) return error;
  const name = /** @type {{ name?: unknown }} */ (error)?.name;
  if (name === 'AbortError') return new AiError('timeout', { ...details });
  const message = error instanceof Error ? error.message : String(error);
  return new AiError('provider_error', { ...details }, message);
}

/**
 * What a fetch call, or the reading of its answer, rejected with: an abort is
 * the time-out, anything else (the web platform's TypeError, which the fetch
 * over the native side raises for every native failure) means the request
 * could not be carried out.
 * @param {unknown} error
 * @param {AiErrorDetails} [details] attached to a new error
 * @returns {AiError}
 */
export function fetchFailure(error, details = {}) {
  const failure = toAiError(error, details);
  if (error instanceof AiError || failure.code !== 'provider_error') return failure;
  return new AiError('network', { ...details }, failure.message);
}

// The engine's two entries: rewrite a text, or test a provider's connection.
// Both check what they can before anything is sent, bound the whole call by
// one time-out and repeat it once when the provider reports rate limiting.

import { isBlank } from '../lib/text.js';
import { AiError, toAiError } from './errors.js';
import { isValidBaseUrl } from './urls.js';

/** @typedef {import('./prompt.js').RewriteRequest} RewriteRequest */
/** @typedef {import('./answer.js').Answer} Answer */
/** @typedef {import('./adapters.js').Provider} Provider */
/** @typedef {import('./adapters.js').CallSettings} CallSettings */
/** @typedef {import('./errors.js').AiErrorDetails} AiErrorDetails */

/**
 * @typedef {object} CallOptions
 * @property {Provider} provider
 * @property {string} [apiKey]
 * @property {string} [model]
 * @property {string} [baseUrl]
 * @property {{ installId?: string }} [cloud] the hosted service only
 * @property {number} [timeoutMs] the bound of the whole call, retry included
 * @property {number} [retryDelayMs] the pause before the one retry
 */

export const maxTextChars = 8000;
export const callTimeoutMs = 20_000;
export const rateLimitRetryDelayMs = 1_500;

/** @param {string | undefined} value */
const trimmed = (value) => String(value ?? '').trim();

/**
 * @param {CallOptions} options
 * @returns {AiErrorDetails}
 */
function detailsOf(options) {
  const model = trimmed(options.model);
  const provider = options.provider?.label;
  return { ...(provider ? { provider } : {}), ...(model ? { model } : {}) };
}

/**
 * Key, base URL and model, in that order.
 * @param {CallOptions} options
 * @param {AiErrorDetails} details
 */
function checkProviderSettings(options, details) {
  const { provider } = options;
  if (!provider) throw new Error('no provider given');
  if (provider.requiresApiKey && !trimmed(options.apiKey)) throw new AiError('no_api_key', { ...details });
  if (!isValidBaseUrl(trimmed(options.baseUrl))) throw new AiError('invalid_base_url', { ...details });
  if (provider.requiresModel && !trimmed(options.model)) throw new AiError('model_not_found', { ...details });
}

/**
 * Rejects as soon as the signal aborts.
 * @param {AbortSignal} signal
 * @returns {Promise<never>}
 */
function abortOf(signal) {
  return new Promise((_, reject) => {
    const fail = () => reject(signal.reason ?? new DOMException('aborted', 'AbortError'));
    if (signal.aborted) fail();
    else signal.addEventListener('abort', fail, { once: true });
  });
}

/**
 * @param {number} ms
 * @param {Promise<never>} aborted
 * @returns {Promise<void>}
 */
function pause(ms, aborted) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  const elapsed = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([elapsed, aborted]).finally(() => clearTimeout(timer)).then(() => {});
}

/**
 * Runs an adapter operation under the call's time-out, once more after a
 * pause when it is rate limited. The race with the abort keeps the bound even
 * for an operation that does not watch its signal.
 * @template T
 * @param {CallOptions} options
 * @param {(settings: CallSettings) => Promise<T>} operation
 * @returns {Promise<T>}
 */
async function boundedCall(options, operation) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? callTimeoutMs);
  const aborted = abortOf(controller.signal);
  aborted.catch(() => {});
  /** @type {CallSettings} */
  const settings = {
    apiKey: trimmed(options.apiKey),
    model: trimmed(options.model),
    baseUrl: trimmed(options.baseUrl),
    signal: controller.signal,
    ...(options.cloud ? { cloud: options.cloud } : {}),
  };
  const attempt = () => Promise.race([operation(settings), aborted]);
  try {
    try {
      return await attempt();
    } catch (error) {
      if (toAiError(error).code !== 'rate_limited') throw error;
    }
    await pause(options.retryDelayMs ?? rateLimitRetryDelayMs, aborted);
    return await attempt();
  } finally {
    clearTimeout(timer);
  }
}

/**
 * @param {RewriteRequest} request
 * @param {CallOptions} options
 * @returns {Promise<Answer>} or rejects with an `AiError`
 */
export async function rewriteText(request, options) {
  const details = detailsOf(options);
  try {
    const text = request.text;
    if (typeof text !== 'string' || isBlank(text)) throw new AiError('empty_selection', { ...details });
    if (text.length > maxTextChars) throw new AiError('text_too_long', { ...details });
    checkProviderSettings(options, details);
    return await boundedCall(options, (settings) => options.provider.rewrite(request, settings));
  } catch (error) {
    throw toAiError(error, details);
  }
}

/**
 * @param {CallOptions} options
 * @returns {Promise<void>} or rejects with an `AiError`
 */
export async function testProvider(options) {
  const details = detailsOf(options);
  try {
    checkProviderSettings(options, details);
    await boundedCall(options, (settings) => options.provider.testConnection(settings));
  } catch (error) {
    throw toAiError(error, details);
  }
}

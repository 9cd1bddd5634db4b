// Error codes as the user reads them, and which remedies a toast offers.

import { getMessageOrKey, uiLanguage } from '../lib/i18n.js';
import { isolate } from '../lib/text.js';
import { maxTextChars } from './ai.js';

/** @typedef {import('./errors.js').AiErrorDetails} AiErrorDetails */

/** Codes whose remedy lies in the settings. */
const settingsRelatedCodes = new Set([
  'no_api_key',
  'invalid_api_key',
  'missing_host_permission',
  'plain_http_not_local',
  'invalid_base_url',
  'model_not_found',
  'unsendable_api_key',
]);

/** Codes worth another try as they are. */
const retryableCodes = new Set(['rate_limited', 'provider_error', 'network', 'timeout', 'bad_response']);

/** @param {string} code @returns {boolean} */
export function settingsRelated(code) {
  return settingsRelatedCodes.has(code);
}

/** @param {string} code @returns {boolean} */
export function isRetryable(code) {
  return retryableCodes.has(code);
}

/**
 * @param {number} value
 * @param {string} locale
 * @returns {string}
 */
function grouped(value, locale) {
  try {
    return new Intl.NumberFormat(locale).format(value);
  } catch {
    return new Intl.NumberFormat('en').format(value);
  }
}

/**
 * The message for an error code in the UI language.
 * @param {string} code a rewriting error code
 * @param {AiErrorDetails} [details] may be empty
 * @param {string} [locale] how numbers are written; the UI language by default
 * @returns {string}
 */
export function errorMessage(code, details = {}, locale = uiLanguage()) {
  const d = details ?? {};
  // Names, ids and the provider's own words come from outside: each is its
  // own run, or a right-to-left message would tear a left-to-right one apart.
  const provider = d.provider ? isolate(d.provider) : getMessageOrKey('error_provider_generic');
  const host = d.host ? isolate(d.host) : getMessageOrKey('error_host_generic');
  /** @param {string} message */
  const withProviderText = (message) => (d.providerMessage ? `${message} (${isolate(d.providerMessage)})` : message);

  switch (code) {
    case 'no_api_key':
      return getMessageOrKey('error_no_api_key', provider);
    case 'missing_host_permission':
      return getMessageOrKey('error_missing_host_permission', host);
    case 'plain_http_not_local':
      return getMessageOrKey('error_plain_http_not_local', host);
    case 'invalid_base_url':
      return getMessageOrKey('error_invalid_base_url', provider);
    case 'invalid_api_key':
      return withProviderText(getMessageOrKey('error_invalid_api_key', provider));
    case 'unsendable_api_key':
      return getMessageOrKey('error_unsendable_api_key', provider);
    case 'rate_limited':
      return withProviderText(getMessageOrKey('error_rate_limited', provider));
    case 'model_not_found':
      if (!d.model?.trim()) return getMessageOrKey('error_choose_model');
      return withProviderText(getMessageOrKey('error_model_not_found', isolate(d.model)));
    case 'network':
      return getMessageOrKey('error_network', provider);
    case 'timeout':
      return getMessageOrKey('error_timeout');
    case 'bad_response':
      return getMessageOrKey('error_bad_response');
    case 'text_too_long':
      return getMessageOrKey(
        'error_text_too_long',
        grouped(typeof d.limit === 'number' ? d.limit : maxTextChars, locale),
      );
    case 'empty_selection':
      return getMessageOrKey('error_empty_selection');
    case 'cloud_busy':
      return getMessageOrKey('error_cloud_busy');
    default:
      // provider_error, and any code this page does not know.
      if (d.status === 402) return withProviderText(getMessageOrKey('error_no_credit', provider));
      if (typeof d.status === 'number') {
        return withProviderText(getMessageOrKey('error_provider_status', [provider, String(d.status)]));
      }
      return withProviderText(getMessageOrKey('error_provider', provider));
  }
}

// What the AI provider card shows for the provider and settings on screen:
// which fields it holds, the model options and price line, the base-URL
// warnings, and the connection test built from the unsaved values as they
// stand.

import {
  effectiveBaseUrl,
  effectiveModel,
  hasEditableBaseUrl,
  hostPermissionPattern,
  isValidBaseUrl,
  pricesAsOf,
  providerById,
} from '../engine/settings.js';
import { getMessageOrKey, priceLine, providerIds, uiLanguage } from '../lib/i18n.js';

/** @typedef {import('../engine/settings.js').Settings} Settings */
/** @typedef {import('../engine/settings.js').ApiKeyMap} ApiKeyMap */
/** @typedef {import('../engine/providers.js').ModelInfo} ModelInfo */
/** @typedef {import('../engine/pipeline.js').TestConnectionResult} TestConnectionResult */

/**
 * @typedef {object} ProviderLayout
 * @property {boolean} hostedOnly the card holds only the select and the test
 * @property {'field_api_key_placeholder' | 'field_api_key_optional'} keyPlaceholder
 * @property {'select' | 'text'} model a select of listed models, or a free text input
 * @property {'none' | 'open' | 'advanced'} baseUrl absent, standing open, or inside "Advanced"
 * @property {'hint_qwen_workspace' | 'hint_custom_endpoint' | null} baseUrlHint
 * @property {string | null} keyUrl the page the key link opens
 */

/** @typedef {{ value: string, label: string }} Option */
/** @typedef {{ provider: string, apiKey: string, model: string, baseUrl: string }} TestSubject */
/** @typedef {{ ok: boolean, text: string }} TestOutcome */
/** @typedef {{ subject: TestSubject, outcome: TestOutcome }} TestRecord a result with what it tried */

// Providers whose default base URL needs the user's hand: the field stands open.
const openBaseUrlHints = Object.freeze({ qwen: 'hint_qwen_workspace', custom: 'hint_custom_endpoint' });

/** The value of the "Custom…" model option; choosing it stores an empty model. */
export const customModelValue = '';

/** @returns {Option[]} the ten providers in their order, under their labels */
export function providerOptions() {
  return providerIds.map((id) => ({ value: id, label: providerById(id)?.label ?? id }));
}

/**
 * @param {string} providerId
 * @returns {ProviderLayout}
 */
export function providerLayout(providerId) {
  const provider = providerById(providerId);
  const hint = /** @type {Record<string, ProviderLayout['baseUrlHint']>} */ (openBaseUrlHints)[providerId] ?? null;
  return {
    hostedOnly: providerId === 'cloud',
    keyPlaceholder: provider?.requiresApiKey ? 'field_api_key_placeholder' : 'field_api_key_optional',
    model: (provider?.models.length ?? 0) > 0 ? 'select' : 'text',
    baseUrl: !hasEditableBaseUrl(providerId) ? 'none' : hint ? 'open' : 'advanced',
    baseUrlHint: hint,
    keyUrl: provider?.keyUrl ?? null,
  };
}

/**
 * The model select's options: each listed model, then "Custom…".
 * @param {string} providerId
 * @returns {Option[]}
 */
export function modelOptions(providerId) {
  const models = providerById(providerId)?.models ?? [];
  return [
    ...models.map((m) => ({ value: m.id, label: m.note ? `${m.label} — ${m.note}` : m.label })),
    { value: customModelValue, label: getMessageOrKey('field_model_custom') },
  ];
}

/**
 * The listed model the stored one names, or null when the select shows
 * "Custom…".
 * @param {Settings} settings
 * @param {string} providerId
 * @returns {ModelInfo | null}
 */
export function listedModel(settings, providerId) {
  const stored = (settings.models[providerId] ?? '').trim();
  if (stored === '') return null;
  return providerById(providerId)?.models.find((m) => m.id === stored) ?? null;
}

/**
 * What the model field of a provider with listed models shows: the select's
 * value, the listed model under it (for the price line) and whether the
 * custom id input stands open. While the user is typing a custom id the
 * select stays on "Custom…", even where the text so far names a listed model
 * (gpt-4.1-mini on the way to gpt-4.1-mini-2025-04-14); it moves only once
 * the input is committed.
 * @param {Settings} settings
 * @param {string} providerId
 * @param {boolean} typingCustomId
 * @returns {{ selected: string, listed: ModelInfo | null, customInput: boolean }}
 */
export function modelFieldView(settings, providerId, typingCustomId) {
  const listed = typingCustomId ? null : listedModel(settings, providerId);
  return { selected: listed?.id ?? customModelValue, listed, customInput: listed === null };
}

/**
 * The text of the base-URL field. While the user is editing it, exactly what
 * they typed, an emptied field included: putting the default back under the
 * caret would glue their typing to it. Otherwise the effective base URL, so a
 * field left empty shows the default again.
 * @param {Settings} settings
 * @param {string} providerId
 * @param {boolean} editing
 */
export function baseUrlFieldText(settings, providerId, editing) {
  return editing ? (settings.baseUrls[providerId] ?? '') : effectiveBaseUrl(settings, providerId);
}

/**
 * The day the prices were taken, as a date in the UI language.
 * @param {string} [language]
 * @returns {string}
 */
export function pricesAsOfDate(language = uiLanguage()) {
  const [year, month, day] = pricesAsOf.split('-').map(Number);
  const at = Date.UTC(year, month - 1, day);
  /** @type {Intl.DateTimeFormatOptions} */
  const options = { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' };
  try {
    return new Intl.DateTimeFormat(language, options).format(at);
  } catch {
    return new Intl.DateTimeFormat('en', options).format(at);
  }
}

/**
 * The muted line under a listed model.
 * @param {ModelInfo} model
 * @param {string} [language]
 */
export function priceNote(model, language = uiLanguage()) {
  return `${priceLine(model)} · ${getMessageOrKey('model_prices_as_of', pricesAsOfDate(language))}`;
}

const hostUnsupported = () => `${getMessageOrKey('warn_host_unsupported')} ${getMessageOrKey('hint_supported_hosts')}`;

/**
 * The warnings for the provider's effective base URL.
 * @param {Settings} settings
 * @param {string} providerId
 * @returns {string[]}
 */
export function baseUrlWarnings(settings, providerId) {
  const url = effectiveBaseUrl(settings, providerId);
  if (!isValidBaseUrl(url)) return [getMessageOrKey('warn_base_url', providerById(providerId)?.label ?? providerId)];
  if (hostPermissionPattern(url) === null) return [hostUnsupported()];
  return [];
}

/**
 * What a connection test of the provider would try as things stand on screen;
 * a result is shown only beside the same subject.
 * @param {Settings} settings
 * @param {ApiKeyMap} keys
 * @param {string} providerId
 * @returns {TestSubject}
 */
export function testSubject(settings, keys, providerId) {
  return {
    provider: providerId,
    apiKey: keys[providerId] ?? '',
    model: effectiveModel(settings, providerId),
    baseUrl: effectiveBaseUrl(settings, providerId),
  };
}

/**
 * The "TEST_CONNECTION" message for what is on screen, or the failure to show
 * at once when the base URL could never be reached.
 * @param {Settings} settings
 * @param {ApiKeyMap} keys
 * @param {string} providerId
 * @returns {{ message: { type: 'TEST_CONNECTION', provider: string, apiKey: string, model: string, baseUrl: string } }
 *   | { failure: string }}
 */
export function connectionTest(settings, keys, providerId) {
  const { provider, apiKey, model, baseUrl } = testSubject(settings, keys, providerId);
  if (!isValidBaseUrl(baseUrl) || hostPermissionPattern(baseUrl) === null) return { failure: hostUnsupported() };
  return { message: { type: 'TEST_CONNECTION', provider, apiKey, model, baseUrl } };
}

/**
 * The last test's result when it is about what the card shows now, else
 * null: a "Works" must not stand beside a key, model, base URL or provider it
 * never tried.
 * @param {TestRecord | null} last
 * @param {TestSubject} shown
 * @returns {TestOutcome | null}
 */
export function outcomeFor(last, shown) {
  if (!last) return null;
  const tested = last.subject;
  const same =
    tested.provider === shown.provider &&
    tested.apiKey === shown.apiKey &&
    tested.model === shown.model &&
    tested.baseUrl === shown.baseUrl;
  return same ? last.outcome : null;
}

/**
 * Runs the connection test and says how it went; never rejects.
 * @param {{ settings: Settings, keys: ApiKeyMap, providerId: string,
 *   sendMessage: (message: unknown) => Promise<unknown>, trace: (line: string) => void }} input
 * @returns {Promise<TestOutcome>}
 */
export async function runConnectionTest({ settings, keys, providerId, sendMessage, trace }) {
  const test = connectionTest(settings, keys, providerId);
  if ('failure' in test) {
    trace(`settings: the connection test of ${providerId} was not sent, its base URL cannot be reached`);
    return { ok: false, text: test.failure };
  }
  try {
    const result = /** @type {TestConnectionResult} */ (await sendMessage(test.message));
    if (result?.ok === true) {
      trace(`settings: the connection test of ${providerId} worked`);
      return { ok: true, text: getMessageOrKey('field_test_ok') };
    }
    trace(`settings: the connection test of ${providerId} failed (${result?.code ?? '?'})`);
    return { ok: false, text: String(result?.message ?? '') };
  } catch (e) {
    trace(`settings: the connection test of ${providerId} could not run (${e instanceof Error ? e.name : '?'})`);
    return { ok: false, text: e instanceof Error ? e.message : String(e) };
  }
}

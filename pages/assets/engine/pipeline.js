// The edge of the engine the pages call: one rewrite or one connection test,
// everything gathered from the settings, every outcome a plain record. These
// never reject.

import { rewriteText, testProvider } from './ai.js';
import { AiError, toAiError } from './errors.js';
import { errorMessage, settingsRelated } from './messages.js';
import { providerById } from './providers.js';
import * as settingsModel from './settings.js';
import { effectiveBaseUrl, effectiveModel, hostPermissionPattern, isValidBaseUrl } from './settings.js';

/** @typedef {import('./errors.js').AiErrorCode} AiErrorCode */
/** @typedef {import('./adapters.js').Provider} Provider */

/**
 * @typedef {object} PerformRewriteRequest
 * @property {string} text
 * @property {string} action an action id
 * @property {string} language "auto" (the settings decide) or two lower-case letters
 * @property {string} [targetLanguage] only read for "translate"
 * @property {string} [type] "REWRITE"; ignored
 */

/**
 * @typedef {{ ok: true, text: string, language: string, targetLanguage?: string }
 *   | { ok: false, code: AiErrorCode, message: string, settingsRelated: boolean }} RewriteResult
 */

/**
 * @typedef {{ ok: true } | { ok: false, code: AiErrorCode, message: string }} TestConnectionResult
 */

/**
 * What the pipelines read; the settings model's operations by default.
 * @typedef {object} PipelineDeps
 * @property {() => Promise<import('./settings.js').Settings>} [loadSettings]
 * @property {() => Promise<import('./settings.js').ApiKeyMap>} [loadApiKeys]
 * @property {(url: string) => Promise<boolean>} [hasHostPermission]
 * @property {() => Promise<string>} [getInstallId]
 */

/**
 * `invalid_base_url`, else `plain_http_not_local`, else
 * `missing_host_permission`, else nothing.
 * @param {Provider} provider
 * @param {string} baseUrl
 * @param {(url: string) => Promise<boolean>} hasHostPermission
 */
async function checkBaseUrl(provider, baseUrl, hasHostPermission) {
  const details = { provider: provider.label };
  if (!isValidBaseUrl(baseUrl)) throw new AiError('invalid_base_url', details);
  const { protocol, host } = new URL(baseUrl);
  // No permission is ever granted for these: asking for one would lead nowhere.
  if (protocol === 'http:' && hostPermissionPattern(baseUrl) === null) {
    throw new AiError('plain_http_not_local', { ...details, host });
  }
  if (!(await hasHostPermission(baseUrl))) throw new AiError('missing_host_permission', { ...details, host });
}

/**
 * @param {string} id
 * @returns {Provider}
 */
function knownProvider(id) {
  const provider = providerById(id);
  if (!provider) throw new Error(`unknown provider ${id}`);
  return provider;
}

/**
 * @typedef {Promise<{ settings: import('./settings.js').Settings, apiKeys: import('./settings.js').ApiKeyMap }>} RewriteInputs
 */

/**
 * The stored settings and keys one rewrite reads, both asked for at once. A
 * run asks for them as it is triggered, so that the keychain's answer comes
 * while the selection is read; a run that ends earlier just drops them.
 * @param {Pick<PipelineDeps, 'loadSettings' | 'loadApiKeys'>} [deps]
 * @returns {RewriteInputs}
 */
export function readRewriteInputs(deps = {}) {
  const { loadSettings = settingsModel.loadSettings, loadApiKeys = settingsModel.loadApiKeys } = deps;
  /** @template T @param {() => Promise<T>} read @returns {Promise<T>} */
  const started = (read) => new Promise((resolve) => resolve(read()));
  const inputs = Promise.all([started(loadSettings), started(loadApiKeys)]).then(([settings, apiKeys]) => ({
    settings,
    apiKeys,
  }));
  // Dropped unread, a failure is no one's to report.
  inputs.catch(() => {});
  return inputs;
}

/**
 * Rewrites one text with the stored settings.
 * @param {PerformRewriteRequest} request
 * @param {PipelineDeps} [deps]
 * @param {RewriteInputs} [inputs] read already, or else now
 * @returns {Promise<RewriteResult>}
 */
export async function performRewrite(request, deps = {}, inputs = readRewriteInputs(deps)) {
  const {
    hasHostPermission = settingsModel.hasHostPermission,
    getInstallId = settingsModel.getInstallId,
  } = deps;
  try {
    const { settings, apiKeys } = await inputs;
    const provider = knownProvider(settings.provider);
    const baseUrl = effectiveBaseUrl(settings, provider.id);
    const model = effectiveModel(settings, provider.id);
    await checkBaseUrl(provider, baseUrl, hasHostPermission);

    const language = request.language === 'auto' ? settings.language : request.language;
    const translate = request.action === 'translate';
    const targetLanguage = translate ? request.targetLanguage || settings.translateTo : undefined;
    const cloud = provider.id === 'cloud';
    const answer = await rewriteText(
      { text: request.text, action: request.action, language, ...(translate ? { targetLanguage } : {}) },
      {
        provider,
        // A key stored for the hosted service is never sent: it takes the install id.
        apiKey: cloud ? '' : (apiKeys[provider.id] ?? ''),
        model,
        baseUrl,
        ...(cloud ? { cloud: { installId: await getInstallId() } } : {}),
      },
    );
    return {
      ok: true,
      text: answer.text,
      language: answer.language,
      ...(translate ? { targetLanguage: /** @type {string} */ (targetLanguage) } : {}),
    };
  } catch (error) {
    const { code, details } = toAiError(error);
    return { ok: false, code, message: errorMessage(code, details), settingsRelated: settingsRelated(code) };
  }
}

/**
 * Tests what the settings page shows, not what is stored.
 * @param {string} providerId
 * @param {string} apiKey
 * @param {string} model
 * @param {string} baseUrl
 * @param {Pick<PipelineDeps, 'hasHostPermission'>} [deps]
 * @returns {Promise<TestConnectionResult>}
 */
export async function performTestConnection(providerId, apiKey, model, baseUrl, deps = {}) {
  const { hasHostPermission = settingsModel.hasHostPermission } = deps;
  try {
    const provider = knownProvider(providerId);
    await checkBaseUrl(provider, String(baseUrl ?? '').trim(), hasHostPermission);
    await testProvider({ provider, apiKey, model, baseUrl });
    return { ok: true };
  } catch (error) {
    const { code, details } = toAiError(error);
    return { ok: false, code, message: errorMessage(code, details) };
  }
}

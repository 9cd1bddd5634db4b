// The ten providers, in the order of `providerIds`, each paired with its wire
// format. Constant for the life of the page.

import {
  chatCompletionsProvider,
  generateContentProvider,
  hostedProvider,
  messagesProvider,
} from './adapters.js';

/** @typedef {import('./adapters.js').Provider} Provider */
/** @typedef {import('./adapters.js').ModelInfo} ModelInfo */

/** The hosted rewriting service. */
export const hostedServiceUrl = 'https://api.ortavo.app';

/** The day the listed prices were taken (year-month-day). */
export const pricesAsOf = '2026-09-10';

/**
 * @param {string} id
 * @param {string} label
 * @param {number | null} inputPrice
 * @param {number | null} outputPrice
 * @param {string} [note]
 * @returns {ModelInfo}
 */
function model(id, label, inputPrice, outputPrice, note) {
  return Object.freeze({ id, label, inputPrice, outputPrice, ...(note ? { note } : {}) });
}

/** @type {readonly Provider[]} */
const providers = [
  hostedProvider({
    id: 'cloud',
    label: 'Ortavo',
    defaultBaseUrl: hostedServiceUrl,
    keyUrl: null,
    requiresApiKey: false,
    requiresModel: false,
    models: [],
  }),
  chatCompletionsProvider({
    id: 'openai',
    label: 'OpenAI',
    defaultBaseUrl: 'https://api.openai.com/v1',
    keyUrl: 'https://platform.openai.com/api-keys',
    requiresApiKey: true,
    jsonMode: 'json_schema',
    models: [
      model('gpt-4.1-mini', 'GPT-4.1 mini', 0.4, 1.6, 'recommended'),
      model('gpt-4.1-nano', 'GPT-4.1 nano', 0.1, 0.4, 'cheapest, weaker outside English'),
      model('gpt-5-mini', 'GPT-5 mini', 0.25, 2.0, 'reasoning model, slower'),
    ],
  }),
  messagesProvider({
    id: 'anthropic',
    label: 'Anthropic',
    defaultBaseUrl: 'https://api.anthropic.com',
    keyUrl: 'https://console.anthropic.com/settings/keys',
    requiresApiKey: true,
    models: [
      model('claude-haiku-4-5', 'Claude Haiku 4.5', 1.0, 5.0, 'recommended'),
      model('claude-sonnet-5', 'Claude Sonnet 5', 2.0, 10.0),
    ],
  }),
  generateContentProvider({
    id: 'gemini',
    label: 'Google Gemini',
    defaultBaseUrl: 'https://generativelanguage.googleapis.com/v1beta',
    keyUrl: 'https://aistudio.google.com/app/apikey',
    requiresApiKey: true,
    models: [model('gemini-3.5-flash-lite', 'Gemini 3.5 Flash-Lite', 0.3, 2.5, 'recommended, free tier available')],
  }),
  chatCompletionsProvider({
    id: 'deepseek',
    label: 'DeepSeek',
    defaultBaseUrl: 'https://api.deepseek.com',
    keyUrl: 'https://platform.deepseek.com/api_keys',
    requiresApiKey: true,
    jsonMode: 'json_object',
    models: [
      model('deepseek-v4-flash', 'DeepSeek V4 Flash', 0.22, 0.66, 'recommended; peak hours $0.44 / $1.32'),
      model('deepseek-v4-pro', 'DeepSeek V4 Pro', null, null),
    ],
  }),
  chatCompletionsProvider({
    id: 'qwen',
    label: 'Qwen (Alibaba Cloud)',
    // The user puts their workspace id in place of the placeholder.
    defaultBaseUrl: 'https://{WorkspaceId}.ap-southeast-1.maas.aliyuncs.com/compatible-mode/v1',
    keyUrl: 'https://modelstudio.console.alibabacloud.com/?tab=dashboard#/api-key',
    requiresApiKey: true,
    jsonMode: 'json_object',
    models: [
      model('qwen-flash', 'Qwen Flash', 0.1, 0.4, 'recommended'),
      model('qwen-plus', 'Qwen Plus', 0.4, 2.4),
    ],
  }),
  chatCompletionsProvider({
    id: 'kimi',
    label: 'Kimi (Moonshot)',
    defaultBaseUrl: 'https://api.moonshot.ai/v1',
    keyUrl: 'https://platform.moonshot.ai/console/api-keys',
    requiresApiKey: true,
    jsonMode: 'json_object',
    models: [
      model('kimi-k2.6', 'Kimi K2.6', 0.95, 4.0, 'recommended'),
      model('kimi-k3', 'Kimi K3', 3.0, 15.0),
    ],
  }),
  chatCompletionsProvider({
    id: 'glm',
    label: 'GLM',
    defaultBaseUrl: 'https://api.z.ai/api/paas/v4',
    keyUrl: 'https://z.ai/manage-apikey/apikey-list',
    requiresApiKey: true,
    jsonMode: 'json_object',
    models: [
      model('glm-4.7-flash', 'GLM-4.7 Flash', 0, 0, 'recommended, free'),
      model('glm-5.3-flash', 'GLM-5.3 Flash', 0.075, 0.25),
    ],
  }),
  chatCompletionsProvider({
    id: 'minimax',
    label: 'MiniMax',
    defaultBaseUrl: 'https://api.minimax.io/v1',
    keyUrl: 'https://platform.minimax.io/user-center/basic-information/interface-key',
    requiresApiKey: true,
    jsonMode: 'none',
    models: [model('MiniMax-M3', 'MiniMax M3', 0.3, 1.2, 'recommended')],
  }),
  chatCompletionsProvider({
    id: 'custom',
    label: 'Custom (OpenAI-compatible)',
    defaultBaseUrl: '',
    keyUrl: 'https://ortavo.app/help/custom-provider',
    requiresApiKey: false,
    jsonMode: 'none',
    models: [],
  }),
].map((p) => Object.freeze({ ...p, models: Object.freeze([...p.models]) }));

/** Every provider by id. @type {Readonly<Record<string, Provider>>} */
export const providerRegistry = Object.freeze(Object.fromEntries(providers.map((p) => [p.id, p])));

/**
 * @param {string} id a provider id
 * @returns {Provider | undefined} undefined for an id outside the ten
 */
export function providerById(id) {
  return Object.hasOwn(providerRegistry, id) ? providerRegistry[id] : undefined;
}

/**
 * The provider's recommended model, "" when it lists none.
 * @param {string} id
 * @returns {string}
 */
export function firstModelId(id) {
  return providerById(id)?.models[0]?.id ?? '';
}

const editableBaseUrl = new Set(['openai', 'deepseek', 'qwen', 'kimi', 'glm', 'minimax', 'custom']);

/**
 * Whether the settings page lets the user change the provider's base URL.
 * @param {string} id
 * @returns {boolean}
 */
export function hasEditableBaseUrl(id) {
  return editableBaseUrl.has(id);
}

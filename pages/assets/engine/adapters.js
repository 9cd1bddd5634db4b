// The four wire formats. Each factory takes a provider's description and adds
// the two operations of its format, `rewrite` and `testConnection`.
//
// Every field of an answer is checked before it is used: a malformed answer
// is `bad_response`, never a stray TypeError.

import * as v from 'valibot';

import { answerOf, parseAnswer } from './answer.js';
import { AiError } from './errors.js';
import { answerSchema, buildSystemPrompt, maxTokensFor, testSentence, wrapText } from './prompt.js';
import { joinUrl } from './urls.js';
import { errorBodyOf, jsonBodyOf, keptErrorBody, postJson, send } from './wire.js';

/** @typedef {import('./prompt.js').RewriteRequest} RewriteRequest */
/** @typedef {import('./answer.js').Answer} Answer */
/** @typedef {import('./errors.js').AiErrorCode} AiErrorCode */
/** @typedef {import('./errors.js').AiErrorDetails} AiErrorDetails */

/**
 * What an adapter operation is handed for one call.
 * @typedef {object} CallSettings
 * @property {string} apiKey trimmed
 * @property {string} model trimmed
 * @property {string} baseUrl trimmed
 * @property {AbortSignal} signal aborted by the call's time-out
 * @property {{ installId?: string }} [cloud] the hosted service only
 */

/**
 * @typedef {object} ModelInfo
 * @property {string} id the provider's public model id, sent unchanged
 * @property {string} label
 * @property {number | null} inputPrice US dollars per million input tokens; null when not listed
 * @property {number | null} outputPrice US dollars per million output tokens; null when not listed
 * @property {string} [note] an English remark
 */

/**
 * @typedef {'json_schema' | 'json_object' | 'none'} JsonMode
 */

/**
 * A registry entry without its wire operations.
 * @typedef {object} ProviderDescription
 * @property {string} id
 * @property {string} label
 * @property {string} defaultBaseUrl
 * @property {string | null} keyUrl null when the provider has no key page
 * @property {boolean} requiresApiKey
 * @property {boolean} [requiresModel]
 * @property {JsonMode} [jsonMode] chat completions only
 * @property {readonly ModelInfo[]} models recommended first
 */

/**
 * @typedef {Omit<ProviderDescription, 'requiresModel'> & {
 *   requiresModel: boolean,
 *   rewrite: (request: RewriteRequest, settings: CallSettings) => Promise<Answer>,
 *   testConnection: (settings: CallSettings) => Promise<void>,
 * }} Provider
 */

/** @type {RewriteRequest} */
const testRequest = Object.freeze({ text: testSentence, action: 'fix', language: 'auto' });

/** @param {unknown} value @returns {value is Record<string, unknown>} */
const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/** @param {unknown} value @returns {unknown[]} */
const listOf = (value) => (Array.isArray(value) ? value : []);

/**
 * @param {string} message
 * @param {AiErrorDetails} details
 * @returns {never}
 */
function badResponse(message, details) {
  throw new AiError('bad_response', { ...details }, message);
}

/**
 * @param {ProviderDescription} description
 * @param {(request: RewriteRequest, settings: CallSettings) => Promise<Answer>} rewrite
 * @returns {Provider}
 */
function withRewrite(description, rewrite) {
  return {
    ...description,
    requiresModel: description.requiresModel ?? true,
    rewrite,
    testConnection: async (settings) => {
      await rewrite(testRequest, settings);
    },
  };
}

/**
 * OpenAI-compatible chat completions.
 * @param {ProviderDescription} description
 * @returns {Provider}
 */
export function chatCompletionsProvider(description) {
  const jsonMode = description.jsonMode ?? 'none';
  return withRewrite(description, async (request, settings) => {
    const details = { provider: description.label, model: settings.model };
    /** @type {Record<string, unknown>} */
    const body = {
      model: settings.model,
      messages: [
        { role: 'system', content: buildSystemPrompt(request) },
        { role: 'user', content: wrapText(request.text) },
      ],
    };
    if (jsonMode === 'json_schema') {
      body.response_format = {
        type: 'json_schema',
        json_schema: { name: 'rewrite', strict: true, schema: answerSchema },
      };
    } else if (jsonMode === 'json_object') {
      body.response_format = { type: 'json_object' };
    }
    // A local endpoint may take no key at all; an empty bearer would be refused.
    /** @type {Record<string, string>} */
    const headers = settings.apiKey ? { Authorization: `Bearer ${settings.apiKey}` } : {};
    const data = await postJson({
      baseUrl: settings.baseUrl,
      path: '/chat/completions',
      headers,
      body,
      signal: settings.signal,
      details,
    });
    const choice = isObject(data) ? listOf(data.choices)[0] : undefined;
    const message = isObject(choice) ? choice.message : undefined;
    const content = isObject(message) ? message.content : undefined;
    if (typeof content !== 'string') return badResponse('the answer has no message content', details);
    return parseAnswer(content, details);
  });
}

/**
 * Anthropic Messages.
 * @param {ProviderDescription} description
 * @returns {Provider}
 */
export function messagesProvider(description) {
  return withRewrite(description, async (request, settings) => {
    const details = { provider: description.label, model: settings.model };
    const data = await postJson({
      baseUrl: settings.baseUrl,
      path: '/v1/messages',
      headers: {
        'x-api-key': settings.apiKey,
        'anthropic-version': '2023-06-01',
        'anthropic-dangerous-direct-browser-access': 'true',
      },
      body: {
        model: settings.model,
        max_tokens: maxTokensFor(request.text),
        system: buildSystemPrompt(request),
        messages: [{ role: 'user', content: wrapText(request.text) }],
        output_config: { format: { type: 'json_schema', schema: answerSchema } },
      },
      signal: settings.signal,
      details,
    });
    if (!isObject(data)) return badResponse('the answer is not an object', details);
    if (data.stop_reason === 'refusal') return badResponse('the model refused', details);
    const block = listOf(data.content).find(
      (part) => isObject(part) && part.type === 'text' && typeof part.text === 'string',
    );
    const text = isObject(block) ? block.text : undefined;
    if (typeof text !== 'string' || text === '') return badResponse('the answer has no text block', details);
    return parseAnswer(text, details);
  });
}

/**
 * Google Gemini generateContent.
 * @param {ProviderDescription} description
 * @returns {Provider}
 */
export function generateContentProvider(description) {
  return withRewrite(description, async (request, settings) => {
    const details = { provider: description.label, model: settings.model };
    const data = await postJson({
      baseUrl: settings.baseUrl,
      path: `/models/${encodeURIComponent(settings.model)}:generateContent`,
      headers: { 'x-goog-api-key': settings.apiKey },
      body: {
        systemInstruction: { parts: [{ text: buildSystemPrompt(request) }] },
        contents: [{ role: 'user', parts: [{ text: wrapText(request.text) }] }],
        generationConfig: {
          responseMimeType: 'application/json',
          responseSchema: {
            type: 'OBJECT',
            properties: { text: { type: 'STRING' }, language: { type: 'STRING' } },
            required: ['text', 'language'],
          },
          maxOutputTokens: maxTokensFor(request.text),
        },
      },
      signal: settings.signal,
      details,
    });
    if (!isObject(data)) return badResponse('the answer is not an object', details);
    if (isObject(data.promptFeedback) && data.promptFeedback.blockReason) {
      return badResponse('the prompt was blocked', details);
    }
    const candidate = listOf(data.candidates)[0];
    const content = isObject(candidate) ? candidate.content : undefined;
    const parts = isObject(content) ? listOf(content.parts) : [];
    const text = parts.map((part) => (isObject(part) && typeof part.text === 'string' ? part.text : '')).join('');
    if (text === '') return badResponse('the answer has no text parts', details);
    return parseAnswer(text, details);
  });
}

/** Error names the hosted service may answer with, each a code of its own. */
export const hostedErrorNames = Object.freeze(['text_too_long', 'cloud_busy', 'rate_limited', 'timeout']);

const hostedErrorBody = v.object({ error: v.string(), limit: v.optional(v.number()) });

/**
 * The hosted rewriting service.
 * @param {ProviderDescription} description
 * @returns {Provider}
 */
export function hostedProvider(description) {
  const details = { provider: description.label };
  return {
    ...description,
    requiresModel: description.requiresModel ?? false,
    rewrite: async (request, settings) => {
      const installId = settings.cloud?.installId;
      if (!installId) throw new AiError('provider_error', { ...details }, 'no install id');
      const response = await send(
        joinUrl(settings.baseUrl, '/v1/rewrite'),
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({
            text: request.text,
            action: request.action,
            language: request.language,
            ...(request.action === 'translate' ? { targetLanguage: request.targetLanguage } : {}),
            installId,
          }),
          signal: settings.signal,
        },
        details,
      );
      if (response.status < 200 || response.status > 299) {
        const text = await errorBodyOf(response);
        throw hostedFailure(response.status, text, details);
      }
      return answerOf(await jsonBodyOf(response, details), details);
    },
    testConnection: async (settings) => {
      const response = await send(
        joinUrl(settings.baseUrl, '/v1/health'),
        { method: 'GET', signal: settings.signal },
        details,
      );
      if (response.status < 200 || response.status > 299) {
        throw new AiError('cloud_busy', { ...details, status: response.status });
      }
    },
  };
}

/**
 * @param {number} status
 * @param {string} text the whole error body
 * @param {AiErrorDetails} details
 * @returns {AiError}
 */
function hostedFailure(status, text, details) {
  /** @type {unknown} */
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  const kept = keptErrorBody(text);
  const parsed = v.safeParse(hostedErrorBody, body);
  if (parsed.success && hostedErrorNames.includes(parsed.output.error)) {
    const { error, limit } = parsed.output;
    return new AiError(
      /** @type {AiErrorCode} */ (error),
      { ...details, status, ...(limit !== undefined ? { limit } : {}) },
      kept,
    );
  }
  return new AiError(status >= 500 ? 'cloud_busy' : 'provider_error', { ...details, status }, kept);
}

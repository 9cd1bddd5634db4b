// Reading the model's answer: a JSON object {text, language}, however the
// model dressed it up (a code fence, words around it).

import * as v from 'valibot';

import { isBlank } from '../lib/text.js';
import { AiError } from './errors.js';

/** @typedef {import('./errors.js').AiErrorDetails} AiErrorDetails */

/**
 * @typedef {object} Answer
 * @property {string} text the rewritten text as the model wrote it, without NUL characters
 * @property {string} language a two-letter lower-case code, or "und"
 */

/**
 * Two letters at the start, alone or before a region or script.
 * @param {unknown} value
 * @returns {string}
 */
export function languageCodeOf(value) {
  if (typeof value !== 'string') return 'und';
  const match = /^([a-z]{2})(?:$|[-_])/i.exec(value.trim());
  return match ? match[1].toLowerCase() : 'und';
}

// Other members are ignored.
const answerShape = v.looseObject({ text: v.string(), language: v.string() });

/**
 * @param {unknown} value
 * @param {AiErrorDetails} [details] the call's, carried by a `bad_response`
 * @returns {Answer} or throws `bad_response` when it is not {text, language} with a text
 */
export function answerOf(value, details = {}) {
  const parsed = v.safeParse(answerShape, value);
  if (!parsed.success) throw new AiError('bad_response', { ...details }, 'the answer is not {text, language}');
  // A NUL ends the text for whatever takes it next (a D-Bus reply, an
  // application's paste), which would keep only what comes before it.
  const text = parsed.output.text.replaceAll('\0', '');
  if (isBlank(text)) throw new AiError('bad_response', { ...details }, 'the answer has no text');
  return { text, language: languageCodeOf(parsed.output.language) };
}

/**
 * @param {string} modelText what the model wrote
 * @param {AiErrorDetails} [details] the call's, carried by a `bad_response`
 * @returns {Answer}
 */
export function parseAnswer(modelText, details = {}) {
  let text = String(modelText).trim();
  const fence = /^```(?:json)?([\s\S]*)```$/i.exec(text);
  if (fence) text = fence[1].trim();
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  if (first < 0 || last < first) throw new AiError('bad_response', { ...details }, 'the answer holds no JSON object');
  /** @type {unknown} */
  let parsed;
  try {
    parsed = JSON.parse(text.slice(first, last + 1));
  } catch {
    throw new AiError('bad_response', { ...details }, 'the answer is not valid JSON');
  }
  return answerOf(parsed, details);
}

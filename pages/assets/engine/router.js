// The engine's message entry for the page API's `sendMessage`. On the
// desktop only the settings page's connection test arrives here.

import * as v from 'valibot';

import { providerIds } from '../lib/i18n.js';
import { performTestConnection } from './pipeline.js';

/** @typedef {import('./pipeline.js').TestConnectionResult} TestConnectionResult */

export const unhandledMessage = 'The message could not be handled by the Ortavo desktop app';

// Members beyond these are ignored.
const testConnectionMessage = v.object({
  type: v.literal('TEST_CONNECTION'),
  provider: v.picklist(providerIds),
  apiKey: v.string(),
  model: v.string(),
  baseUrl: v.string(),
});

/**
 * @typedef {object} RouterDeps
 * @property {typeof performTestConnection} [testConnection]
 */

/**
 * @param {unknown} message
 * @param {RouterDeps} [deps]
 * @returns {Promise<TestConnectionResult>}
 */
export async function route(message, deps = {}) {
  const { testConnection = performTestConnection } = deps;
  const parsed = v.safeParse(testConnectionMessage, message);
  if (!parsed.success) throw new Error(unhandledMessage);
  const { provider, apiKey, model, baseUrl } = parsed.output;
  return testConnection(provider, apiKey, model, baseUrl);
}

// The first rewrite after start would run the engine's code for the first
// time, and the script engine compiles each function at its first call, while
// the user waits. Once the start is over, the core page runs one rewrite the
// whole way, settings, prompt, request, answer and its checks, against a host
// that is answered inside the page: nothing is sent, stored or shown.

import { performRewrite } from '../engine/pipeline.js';
import { mergeSettings, parseSettings } from '../engine/settings.js';
import { answeredInPage, inPageHost } from '../lib/fetch.js';

const providerId = 'custom';
const text = 'Their going to the store.';
const rewritten = 'They are going to the store.';

/** The made-up provider's answer, as an OpenAI-compatible endpoint gives it. */
const answer = {
  status: 200,
  headers: /** @type {[string, string][]} */ ([['content-type', 'application/json']]),
  body: JSON.stringify({
    choices: [{ index: 0, message: { role: 'assistant', content: JSON.stringify({ text: rewritten, language: 'en' }) } }],
  }),
};

/**
 * Runs the one rewrite; answers whether it went the whole way.
 * @param {typeof performRewrite} [perform]
 * @returns {Promise<boolean>}
 */
export async function warmUpRewrite(perform = performRewrite) {
  const settings = mergeSettings(parseSettings(undefined), {
    provider: providerId,
    baseUrls: { [providerId]: `https://${inPageHost}/v1` },
    models: { [providerId]: 'in-page' },
  });
  const result = await answeredInPage(answer, () =>
    perform(
      { type: 'REWRITE', text, action: 'fix', language: 'auto' },
      { hasHostPermission: async () => true },
      Promise.resolve({ settings, apiKeys: { [providerId]: 'in-page' } }),
    ),
  );
  return result.ok && result.text === rewritten;
}

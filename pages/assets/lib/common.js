// The module every page loads first: it is ready only once the message
// catalogues of the user's language are loaded, so no page code runs before
// its texts are there.

import englishBase from '../_locales/en/messages.json';
import englishOverlay from '../_locales/en/desktop.json';
import { defaultLocale, fetchFromAssets, loadCatalogues } from './i18n.js';

// English, every page's fallback and the language most users see, comes with
// the page's script: a page in English starts without waiting on a fetch.
const english = { base: englishBase, overlay: englishOverlay };

await loadCatalogues({
  fetchCatalogue: (locale, part) =>
    locale === defaultLocale ? Promise.resolve(english[part]) : fetchFromAssets(locale, part),
});

export * from './i18n.js';
export * from './bridge.js';
export { extensionApi, sendMessage, useRouterLoader } from './extension_api.js';

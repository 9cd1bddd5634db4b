// The module every page loads first: it is ready only once the message
// catalogues of the user's language are loaded, so no page code runs before
// its texts are there.

import { loadCatalogues } from './i18n.js';

await loadCatalogues();

export * from './i18n.js';
export * from './bridge.js';
export { extensionApi, sendMessage, useRouterLoader } from './extension_api.js';

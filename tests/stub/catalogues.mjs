// The pages' real message catalogues, loaded from the source tree as a page
// in the given UI language would load them.

import { readFile } from 'node:fs/promises';

import { loadCatalogues, resetForTests } from '../../pages/assets/lib/i18n.js';

const localesDir = new URL('../../pages/assets/_locales/', import.meta.url);
const files = { base: 'messages.json', overlay: 'desktop.json' };

/** @param {string} tag a language tag such as "en-US" */
export function useRealCatalogues(tag) {
  resetForTests();
  return loadCatalogues({
    languageTag: () => tag,
    fetchCatalogue: async (locale, part) => JSON.parse(await readFile(new URL(`${locale}/${files[part]}`, localesDir), 'utf8')),
  });
}

// The pages follow the user's language from the process locale: catalogue
// texts, the document's lang, and its writing direction.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { Ortavo, evalIn, repoRoot } from './lib.mjs';

const message = (locale, key) =>
  JSON.parse(readFileSync(join(repoRoot, 'pages/assets/_locales', locale, 'messages.json'), 'utf8'))[key]
    .message;

describe('the pages speak the language of the process locale', () => {
  const cases = [
    { LANG: 'de_DE.UTF-8', tag: 'de-DE', locale: 'de', dir: 'ltr' },
    { LANG: 'ar_EG.UTF-8', tag: 'ar-EG', locale: 'ar', dir: 'rtl' },
    { LANG: 'ja_JP.UTF-8', tag: 'ja-JP', locale: 'ja', dir: 'ltr' },
    // No language at all: English, whose tag the page can hand on.
    { LANG: 'C.UTF-8', tag: 'en', locale: 'en', dir: 'ltr' },
  ];
  for (const { LANG, tag, locale, dir } of cases) {
    test(`with LANG=${LANG} the settings page is in "${locale}", lang ${tag}, dir ${dir}`, async () => {
      const app = await Ortavo.start({ env: { LANG, LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
      try {
        // The page's own start runs once its catalogues are in.
        await app.loadSettingsPage();
        const page = await evalIn(
          'settings',
          `return [navigator.language, document.documentElement.lang, document.documentElement.dir, document.title]`,
        );
        assert.deepEqual(page, [tag, tag, dir, message(locale, 'options_title')]);
      } finally {
        await app.stop();
      }
    });
  }
});

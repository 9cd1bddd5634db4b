import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';

import {
  actionIds,
  actionName,
  englishLanguageName,
  getMessage,
  getMessageOrKey,
  getUILanguage,
  languageDisplayName,
  languageList,
  loadCatalogues,
  loadingLabel,
  priceLine,
  resetForTests,
  resolveLocale,
  sortedLanguages,
  tryAsName,
  uiDirection,
  uiLanguage,
  uiLocales,
} from '../../pages/assets/lib/i18n.js';

const localesDir = new URL('../../pages/assets/_locales/', import.meta.url);
const fileOf = { base: 'messages.json', overlay: 'desktop.json' };

/** A catalogue in the message-file layout from key -> text. */
function catalogue(texts) {
  return Object.fromEntries(
    Object.entries(texts).map(([key, message]) => [key, { message, description: `note for ${key}` }]),
  );
}

/**
 * A fetcher over fixtures keyed "locale/part"; a fixture that is an Error
 * rejects, a missing one answers null.
 */
function fixtureFetch(fixtures) {
  const calls = [];
  const fetchCatalogue = async (locale, part) => {
    calls.push(`${locale}/${part}`);
    const fixture = fixtures[`${locale}/${part}`];
    if (fixture instanceof Error) throw fixture;
    return fixture ?? null;
  };
  return { fetchCatalogue, calls };
}

/** The real English catalogues, read from disk. */
async function englishFetch(locale, part) {
  if (locale !== 'en') return null;
  return JSON.parse(await readFile(new URL(`en/${fileOf[part]}`, localesDir), 'utf8'));
}

/** Replaces properties of `target` for the length of `body` and restores them even when it throws. */
async function withProperties(target, replacements, body) {
  const saved = Object.keys(replacements).map((name) => [name, Object.getOwnPropertyDescriptor(target, name)]);
  try {
    for (const [name, descriptor] of Object.entries(replacements)) {
      Object.defineProperty(target, name, { configurable: true, ...descriptor });
    }
    return await body();
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(target, name, descriptor);
      else delete target[name];
    }
  }
}

const withGlobals = (replacements, body) => withProperties(globalThis, replacements, body);

beforeEach(() => resetForTests());

describe('locale resolution', () => {
  const cases = [
    ['en-US', 'en'], ['en-GB', 'en'], ['de-CH', 'de'], ['de_DE', 'de'],
    ['pt', 'pt_BR'], ['pt-BR', 'pt_BR'], ['pt-PT', 'pt_PT'], ['pt_PT', 'pt_PT'],
    ['zh', 'zh_CN'], ['zh-CN', 'zh_CN'], ['zh-Hans', 'zh_CN'],
    ['zh-TW', 'zh_TW'], ['zh-HK', 'zh_TW'], ['zh-MO', 'zh_TW'], ['zh-Hant', 'zh_TW'], ['zh-hant-CN', 'zh_TW'],
    ['nb-NO', 'no'], ['nn', 'no'], ['no', 'no'],
    ['sr-Latn-RS', 'sr'], ['es-419', 'es'], ['FR-ca', 'fr'], ['fil', 'en'], ['', 'en'], ['--', 'en'],
  ];
  for (const [tag, expected] of cases) {
    test(`the tag "${tag}" resolves to ${expected}`, () => {
      assert.equal(resolveLocale(tag, uiLocales), expected);
    });
  }

  test('a language with a region prefers a regional catalogue when one exists', () => {
    assert.equal(resolveLocale('de-AT', ['de', 'de_AT', 'en']), 'de_AT');
    assert.equal(resolveLocale('sr-Latn-RS', ['sr_RS', 'sr']), 'sr_RS');
  });

  test('a tag falls back to its bare language when its variant has no catalogue, and to English when neither has', () => {
    assert.equal(resolveLocale('pt-PT', ['en', 'pt']), 'pt');
    assert.equal(resolveLocale('zh-TW', ['en', 'zh_CN']), 'en');
  });

  test('there are 35 UI locales including English and both Portuguese and Chinese variants', () => {
    assert.equal(new Set(uiLocales).size, 35);
    for (const code of ['en', 'pt_BR', 'pt_PT', 'zh_CN', 'zh_TW', 'no', 'ar', 'he']) assert.ok(uiLocales.includes(code));
  });
});

describe('loading', () => {
  test('the locale and English catalogues are all requested before any of them answers', async () => {
    const calls = [];
    const pending = [];
    const fetchCatalogue = (locale, part) => {
      calls.push(`${locale}/${part}`);
      return new Promise((resolve) => pending.push(resolve));
    };
    const done = loadCatalogues({ languageTag: () => 'de-CH', fetchCatalogue });
    assert.deepEqual(calls.sort(), ['de/base', 'de/overlay', 'en/base', 'en/overlay']);
    pending.forEach((resolve) => resolve(null));
    assert.equal(await done, 'de');
  });

  const requested = [
    ['en-GB', ['en/base', 'en/overlay']],
    ['pt', ['en/base', 'en/overlay', 'pt_BR/base', 'pt_BR/overlay']],
    ['zh-HK', ['en/base', 'en/overlay', 'zh_TW/base', 'zh_TW/overlay']],
  ];
  for (const [tag, expected] of requested) {
    test(`a page in "${tag}" loads exactly ${expected.join(', ')}`, async () => {
      const { fetchCatalogue, calls } = fixtureFetch({});
      await loadCatalogues({ languageTag: () => tag, fetchCatalogue });
      assert.deepEqual(calls.sort(), expected);
    });
  }

  test('the default loader fetches both catalogues relative to the page, not to the bundled module', async () => {
    const urls = [];
    const fakeFetch = async (url) => {
      urls.push(String(url));
      if (String(url).endsWith('/desktop.json')) return { ok: false, json: async () => ({}) };
      return { ok: true, json: async () => catalogue({ ui_direction: 'ltr', greeting: 'Hallo' }) };
    };
    await withGlobals(
      {
        document: { value: { baseURI: 'ortavo://localhost/settings.html' } },
        fetch: { value: fakeFetch },
        navigator: { value: { language: 'de-DE' } },
      },
      async () => {
        assert.equal(await loadCatalogues(), 'de');
        assert.equal(getUILanguage(), 'de-DE');
        assert.equal(getMessage('greeting'), 'Hallo');
      },
    );
    assert.deepEqual(urls.sort(), [
      'ortavo://localhost/assets/_locales/de/desktop.json',
      'ortavo://localhost/assets/_locales/de/messages.json',
      'ortavo://localhost/assets/_locales/en/desktop.json',
      'ortavo://localhost/assets/_locales/en/messages.json',
    ]);
  });

  test('importing the module reads no navigator, location, document or fetch', async () => {
    const touched = [];
    const trap = (name) => ({
      get() {
        touched.push(name);
        return undefined;
      },
    });
    await withGlobals(
      { navigator: trap('navigator'), location: trap('location'), document: trap('document'), fetch: trap('fetch') },
      () => import('../../pages/assets/lib/i18n.js?fresh-import'),
    );
    assert.deepEqual(touched, []);
  });
});

describe('lookup', () => {
  const fixtures = {
    'en/base': catalogue({ greeting: 'Hello', only_en_base: 'English base', in_en_overlay_and_de_base: 'en base' }),
    'en/overlay': catalogue({ desktop_only_en: 'English overlay', desktop_x: 'en overlay', in_en_overlay_and_de_base: 'en overlay' }),
    'de/base': catalogue({ greeting: 'Hallo', in_both_de: 'de base', in_en_overlay_and_de_base: 'de base' }),
    'de/overlay': catalogue({ desktop_x: 'de overlay', in_both_de: 'de overlay' }),
  };

  const chain = [
    ['greeting', 'Hallo'],
    ['desktop_x', 'de overlay'],
    ['in_both_de', 'de overlay'],
    ['in_en_overlay_and_de_base', 'de base'],
    ['desktop_only_en', 'English overlay'],
    ['only_en_base', 'English base'],
    ['nowhere', ''],
  ];
  for (const [key, expected] of chain) {
    test(`on a German page the key "${key}" reads ${JSON.stringify(expected)}`, async () => {
      await loadCatalogues({ languageTag: () => 'de-DE', ...fixtureFetch(fixtures) });
      assert.equal(getMessage(key), expected);
    });
  }

  test('a key that no catalogue has shows as the key itself', async () => {
    await loadCatalogues({ languageTag: () => 'de', ...fixtureFetch(fixtures) });
    assert.equal(getMessageOrKey('nowhere'), 'nowhere');
    assert.equal(getMessageOrKey('greeting'), 'Hallo');
  });

  test('before any catalogue is loaded every key shows as itself', () => {
    assert.equal(getMessage('greeting'), '');
    assert.equal(getMessageOrKey('greeting'), 'greeting');
  });

  const failures = [
    ['the German overlay rejects', { 'de/overlay': new Error('boom') }, 'desktop_x', 'en overlay'],
    ['the German base answers null', { 'de/base': null }, 'greeting', 'Hello'],
    ['the German base is not an object', { 'de/base': 'not json' }, 'greeting', 'Hello'],
    ['the English base rejects', { 'en/base': new Error('boom') }, 'only_en_base', ''],
    ['every catalogue rejects', Object.fromEntries(Object.keys(fixtures).map((k) => [k, new Error('x')])), 'greeting', ''],
  ];
  for (const [name, broken, key, expected] of failures) {
    test(`when ${name}, "${key}" falls through to ${JSON.stringify(expected)}`, async () => {
      await loadCatalogues({ languageTag: () => 'de', ...fixtureFetch({ ...fixtures, ...broken }) });
      assert.equal(getMessage(key), expected);
    });
  }

  test('a later change of the language uses only catalogues already loaded, else English', async () => {
    let tag = 'de';
    await loadCatalogues({ languageTag: () => tag, ...fixtureFetch(fixtures) });
    tag = 'fr-FR';
    assert.equal(getMessage('greeting'), 'Hello');
    tag = 'de-AT';
    assert.equal(getMessage('greeting'), 'Hallo');
  });

  test('a language source that throws makes getMessageOrKey answer the key and uiLanguage answer en', async () => {
    let broken = false;
    await loadCatalogues({ languageTag: () => (broken ? assert.fail('no tag') : 'de'), ...fixtureFetch(fixtures) });
    broken = true;
    assert.equal(getMessageOrKey('greeting'), 'greeting');
    assert.equal(uiLanguage(), 'en');
  });

  test('an empty language tag reads as en', async () => {
    await loadCatalogues({ languageTag: () => '', ...fixtureFetch(fixtures) });
    assert.equal(getUILanguage(), 'en');
    assert.equal(uiLanguage(), 'en');
    assert.equal(getMessage('greeting'), 'Hello');
  });
});

describe('substitution', () => {
  const cases = [
    ['Translate to $1', 'German', 'Translate to German'],
    ['$1 returned an error ($2).', 'OpenAI', 'OpenAI returned an error ().'],
    ['$1 returned an error ($2).', ['OpenAI', 500], 'OpenAI returned an error (500).'],
    ['$1 stays empty', undefined, ' stays empty'],
    ['$2 before $1, $1 again', ['a', 'b'], 'b before a, a again'],
    ['Costs $0 today', ['x'], 'Costs $0 today'],
    ['Pay $ now or $', ['x'], 'Pay $ now or $'],
    ['$10', ['a', 'b'], 'a0'],
    ['$$1', ['a'], '$a'],
    ['[$1]', [0], '[0]'],
    ['[$1][$2]', ['$2', 'b'], '[$2][b]'],
    ['$9', ['1', '2', '3', '4', '5', '6', '7', '8', 'nine'], 'nine'],
  ];
  const fixture = catalogue(Object.fromEntries(cases.map(([text], i) => [`case_${i}`, text])));

  cases.forEach(([text, substitutions, expected], i) => {
    test(`"${text}" with ${JSON.stringify(substitutions)} reads "${expected}"`, async () => {
      await loadCatalogues({ languageTag: () => 'en', ...fixtureFetch({ 'en/base': fixture }) });
      assert.equal(getMessage(`case_${i}`, substitutions), expected);
    });
  });
});

describe('direction and action labels', () => {
  const directions = [['ar', 'rtl'], ['he-IL', 'rtl'], ['de', 'ltr'], ['en', 'ltr'], ['fr', 'ltr']];
  for (const [tag, expected] of directions) {
    test(`a page in "${tag}" is written ${expected}`, async () => {
      const fixtures = {
        'en/base': catalogue({ ui_direction: 'ltr' }),
        'ar/base': catalogue({ ui_direction: 'rtl' }),
        'he/base': catalogue({ ui_direction: 'rtl' }),
        'de/base': catalogue({ ui_direction: 'ltr' }),
      };
      await loadCatalogues({ languageTag: () => tag, ...fixtureFetch(fixtures) });
      assert.equal(uiDirection(), expected);
    });
  }

  test('each action has its name, try-as name and progress label from the English catalogue', async () => {
    await loadCatalogues({ languageTag: () => 'en-US', fetchCatalogue: englishFetch });
    const rows = actionIds.map((id) => [id, actionName(id), tryAsName(id), loadingLabel(id)]);
    assert.deepEqual(rows, [
      ['fix', 'Fix grammar', 'Fix grammar', 'Fixing grammar…'],
      ['professional', 'Make professional', 'Professional', 'Making professional…'],
      ['friendly', 'Make friendly', 'Friendly', 'Making friendly…'],
      ['concise', 'Make concise', 'Concise', 'Making concise…'],
      ['translate', 'Translate', 'try_as_translate', 'Translating…'],
    ]);
  });
});

describe('language names', () => {
  const english = [
    ['de', 'German'], ['bs', 'Bosnian'], ['zh', 'Chinese'], ['iw', 'Hebrew'], ['sh', 'Serbo-Croatian'],
    ['in', 'Indonesian'], ['ji', 'Yiddish'], ['mo', 'Moldovan'], ['xx', 'XX'], ['und', 'Unknown'],
    ['constructor', 'CONSTRUCTOR'],
  ];
  for (const [code, expected] of english) {
    test(`the English name of "${code}" is ${expected}`, () => {
      assert.equal(englishLanguageName(code), expected);
    });
  }

  test('the language list holds the 35 rewriting languages in their fixed order', () => {
    assert.equal(languageList.length, 35);
    assert.deepEqual(languageList.slice(0, 6).map((l) => l.code), ['en', 'sr', 'hr', 'bs', 'sl', 'mk']);
    assert.deepEqual(languageList.slice(-3), [{ code: 'vi', name: 'Vietnamese' }, { code: 'id', name: 'Indonesian' }, { code: 'th', name: 'Thai' }]);
    assert.equal(new Set(languageList.map((l) => l.code)).size, 35);
  });

  test('"und" is shown as the language_unknown message of the UI language', async () => {
    const fixtures = { 'en/base': catalogue({ language_unknown: 'Unknown' }), 'de/base': catalogue({ language_unknown: 'Unbekannt' }) };
    await loadCatalogues({ languageTag: () => 'de', ...fixtureFetch(fixtures) });
    assert.equal(languageDisplayName('und'), 'Unbekannt');
  });

  const display = [
    ['de', 'fr', 'allemand'],
    ['ja', 'de', 'Japanisch'],
    ['de', 'en_US', 'German'],
    ['mo', 'en_US', 'Moldovan'],
    ['not a code', 'fr', 'NOT A CODE'],
  ];
  for (const [code, language, expected] of display) {
    test(`"${code}" in the UI language "${language}" is named ${expected}`, () => {
      assert.equal(languageDisplayName(code, language), expected);
    });
  }

  test('display names default to the UI language of the page', async () => {
    await loadCatalogues({ languageTag: () => 'fr-FR', ...fixtureFetch({}) });
    assert.equal(languageDisplayName('de'), 'allemand');
  });

  test('display-name objects are made once per UI language, a refused one included', async () => {
    const Real = Intl.DisplayNames;
    const made = [];
    class Counting extends Real {
      constructor(locales, options) {
        made.push(String(locales));
        super(locales, options);
      }
    }
    await withProperties(Intl, { DisplayNames: { value: Counting } }, () => {
      for (let i = 0; i < 3; i++) {
        languageDisplayName('de', 'fr');
        languageDisplayName('ja', 'fr');
        assert.equal(languageDisplayName('de', 'en_US'), 'German');
      }
    });
    assert.deepEqual(made, ['fr', 'en_US']);
  });
});

describe('sorted languages', () => {
  test('two calls answer equal lists whose entries are different objects', () => {
    const first = sortedLanguages('fr');
    const second = sortedLanguages('fr');
    assert.deepEqual(first, second);
    first.forEach((entry, i) => assert.notEqual(entry, second[i]));
    first[0].name = 'changed';
    assert.notEqual(sortedLanguages('fr')[0].name, 'changed');
  });

  test('the list is named and sorted for the UI language', () => {
    const sorted = sortedLanguages('fr');
    const collator = new Intl.Collator('fr');
    assert.equal(sorted.length, 35);
    assert.deepEqual(new Set(sorted.map((l) => l.code)), new Set(languageList.map((l) => l.code)));
    for (let i = 1; i < sorted.length; i++) assert.ok(collator.compare(sorted[i - 1].name, sorted[i].name) <= 0);
    const names = sorted.map((l) => l.name);
    // An accented initial sorts among its letter, not after "z" as code points would.
    assert.ok(names.indexOf('hébreu') < names.indexOf('hindi'));
    assert.ok(names.indexOf('grec') < names.indexOf('hébreu'));
  });

  test('a refused UI language gives English names in English order', () => {
    const names = sortedLanguages('en_US').map((l) => l.name);
    assert.deepEqual(names, [...languageList.map((l) => l.name)].sort(new Intl.Collator('en').compare));
  });

  test('the default UI language is the page language', async () => {
    await loadCatalogues({ languageTag: () => 'de-DE', ...fixtureFetch({}) });
    assert.equal(sortedLanguages().find((l) => l.code === 'fr')?.name, 'Französisch');
  });
});

describe('price line', () => {
  const cases = [
    [{ inputPrice: 0.15, outputPrice: 0.6 }, '$0.15 / $0.60 per 1M tokens'],
    [{ inputPrice: 3, outputPrice: 15 }, '$3.00 / $15.00 per 1M tokens'],
    [{ inputPrice: 0, outputPrice: 0.5 }, '$0.00 / $0.50 per 1M tokens'],
    [{ inputPrice: 0, outputPrice: 0 }, 'Free'],
    [{ inputPrice: null, outputPrice: 0 }, 'Price not listed'],
    [{ inputPrice: 1, outputPrice: null }, 'Price not listed'],
    [{}, 'Price not listed'],
    // Decimals whose binary neighbour lies just below the half: toFixed rounds them down.
    [{ inputPrice: 0.075, outputPrice: 0.25 }, '$0.08 / $0.25 per 1M tokens'],
    [{ inputPrice: 1.005, outputPrice: 2.675 }, '$1.01 / $2.68 per 1M tokens'],
    [{ inputPrice: 0.015, outputPrice: 0.045 }, '$0.02 / $0.05 per 1M tokens'],
    [{ inputPrice: 1.255, outputPrice: 8.325 }, '$1.26 / $8.33 per 1M tokens'],
    [{ inputPrice: 0.125, outputPrice: 0.375 }, '$0.13 / $0.38 per 1M tokens'],
    [{ inputPrice: 0.0749, outputPrice: 0.0051 }, '$0.07 / $0.01 per 1M tokens'],
    [{ inputPrice: 0.004, outputPrice: 1e-7 }, '$0.00 / $0.00 per 1M tokens'],
    [{ inputPrice: 0.95, outputPrice: 15 }, '$0.95 / $15.00 per 1M tokens'],
  ];
  for (const [model, expected] of cases) {
    test(`prices ${JSON.stringify(model)} read "${expected}"`, async () => {
      await loadCatalogues({ languageTag: () => 'en', fetchCatalogue: englishFetch });
      assert.equal(priceLine(model), expected);
    });
  }
});

describe('the shipped catalogues', async () => {
  const placeholders = (text) => (String(text).match(/\$[1-9]/g) ?? []).sort();
  const isOverlayKey = (key) => key.startsWith('desktop_') || key.startsWith('tray_');
  const present = (await readdir(localesDir, { withFileTypes: true })).filter((e) => e.isDirectory()).map((e) => e.name).sort();
  const read = async (locale, part) => JSON.parse(await readFile(new URL(`${locale}/${fileOf[part]}`, localesDir), 'utf8'));
  const english = { base: await read('en', 'base'), overlay: await read('en', 'overlay') };
  const englishKeys = [...Object.keys(english.base), ...Object.keys(english.overlay)].sort();

  test('English has 146 keys, each with a text and a description for translators', () => {
    assert.equal(englishKeys.length, 146);
    for (const part of ['base', 'overlay']) {
      for (const [key, entry] of Object.entries(english[part])) {
        assert.equal(typeof entry.message, 'string', key);
        assert.ok(entry.description, `${key} has no description`);
      }
    }
  });

  test('no text or translators\' note of any catalogue names macOS or its places', async () => {
    const foreign = /macos|menu[- ]bar|system settings|secure input/i;
    const found = [];
    for (const locale of present) {
      for (const part of ['base', 'overlay']) {
        for (const [key, entry] of Object.entries(await read(locale, part))) {
          if (foreign.test(entry.message) || foreign.test(entry.description)) found.push(`${locale}/${key}`);
        }
      }
    }
    assert.deepEqual(found, []);
  });

  test('every UI locale has a catalogue folder', () => {
    const missing = uiLocales.filter((l) => !present.includes(l));
    assert.ok(missing.length === 0, `missing locale folders: ${missing.join(', ')}`);
  });

  test('every catalogue folder is a UI locale', () => {
    assert.deepEqual(present.filter((l) => !uiLocales.includes(l)), []);
  });

  for (const locale of present) {
    test(`the ${locale} catalogues match English in keys, placeholders and layout`, async (t) => {
      const cat = { base: await read(locale, 'base'), overlay: await read(locale, 'overlay') };
      const baseKeys = Object.keys(cat.base);
      const overlayKeys = Object.keys(cat.overlay);
      t.diagnostic(`${locale}: ${baseKeys.length} + ${overlayKeys.length} = ${baseKeys.length + overlayKeys.length} keys`);

      assert.deepEqual([...baseKeys, ...overlayKeys].sort(), englishKeys, `${locale}: keys differ from English`);
      assert.deepEqual(baseKeys.filter((k) => Object.hasOwn(cat.overlay, k)), [], `${locale}: keys in both catalogues`);
      assert.deepEqual(overlayKeys.filter((k) => !isOverlayKey(k)), [], `${locale}: overlay holds other keys`);
      assert.deepEqual(baseKeys.filter(isOverlayKey), [], `${locale}: base holds desktop or tray keys`);

      for (const part of ['base', 'overlay']) {
        for (const [key, entry] of Object.entries(cat[part])) {
          assert.equal(typeof entry?.message, 'string', `${locale}/${key}: no message text`);
          const en = english.base[key] ?? english.overlay[key];
          assert.deepEqual(placeholders(entry.message), placeholders(en.message), `${locale}/${key}: placeholders differ`);
        }
        if (locale !== 'en') {
          const untranslated = Object.keys(cat[part]).every((k) => cat[part][k].message === (english[part][k]?.message));
          assert.ok(!untranslated, `${locale}/${fileOf[part]} is the English catalogue`);
        }
      }

      const direction = cat.base.ui_direction?.message ?? cat.overlay.ui_direction?.message;
      assert.equal(direction, locale === 'ar' || locale === 'he' ? 'rtl' : 'ltr', `${locale}: ui_direction`);
    });
  }
});

// Message catalogues, locale matching and the fixed lists every page shares.
// Nothing here runs at import: a page calls `loadCatalogues` once before it
// shows any text, so tests can load fixture catalogues the same way.

/** @typedef {'base' | 'overlay'} CataloguePart */
/** @typedef {Record<string, unknown>} Catalogue */
/** @typedef {string | number | null | undefined} Substitution */
/** @typedef {Substitution | readonly Substitution[]} Substitutions */
/** @typedef {{ code: string, name: string }} Language */

/**
 * @typedef {object} LoadOptions
 * @property {() => string} [languageTag] the web view's language tag; read again at every lookup
 * @property {(locale: string, part: CataloguePart) => Promise<object | null>} [fetchCatalogue]
 *   one catalogue's JSON; a rejection or null counts as a missing catalogue
 */

/** The catalogue codes; every one has a base and an overlay catalogue. */
export const uiLocales = Object.freeze([
  'ar', 'bg', 'cs', 'da', 'de', 'el', 'en', 'es', 'fi', 'fr', 'he', 'hi', 'hr', 'hu', 'id', 'it',
  'ja', 'ko', 'nl', 'no', 'pl', 'pt_BR', 'pt_PT', 'ro', 'ru', 'sk', 'sl', 'sr', 'sv', 'th', 'tr',
  'uk', 'vi', 'zh_CN', 'zh_TW',
]);

export const defaultLocale = 'en';

/** File names of the two catalogues inside a locale folder. */
export const catalogueFiles = Object.freeze({ base: 'messages.json', overlay: 'desktop.json' });

export const actionIds = Object.freeze(['fix', 'professional', 'friendly', 'concise', 'translate']);

export const providerIds = Object.freeze([
  'cloud', 'openai', 'anthropic', 'gemini', 'deepseek', 'qwen', 'kimi', 'glm', 'minimax', 'custom',
]);

/** @param {[string, string][]} pairs */
const languages = (pairs) => Object.freeze(pairs.map(([code, name]) => Object.freeze({ code, name })));

/** The languages the rewriting detects and translates into, with their English names. */
export const languageList = languages([
  ['en', 'English'], ['sr', 'Serbian'], ['hr', 'Croatian'], ['bs', 'Bosnian'],
  ['sl', 'Slovenian'], ['mk', 'Macedonian'], ['de', 'German'], ['fr', 'French'],
  ['es', 'Spanish'], ['it', 'Italian'], ['pt', 'Portuguese'], ['nl', 'Dutch'],
  ['pl', 'Polish'], ['cs', 'Czech'], ['sk', 'Slovak'], ['hu', 'Hungarian'],
  ['ro', 'Romanian'], ['bg', 'Bulgarian'], ['el', 'Greek'], ['ru', 'Russian'],
  ['uk', 'Ukrainian'], ['tr', 'Turkish'], ['sv', 'Swedish'], ['da', 'Danish'],
  ['no', 'Norwegian'], ['fi', 'Finnish'], ['ar', 'Arabic'], ['he', 'Hebrew'],
  ['hi', 'Hindi'], ['zh', 'Chinese'], ['ja', 'Japanese'], ['ko', 'Korean'],
  ['vi', 'Vietnamese'], ['id', 'Indonesian'], ['th', 'Thai'],
]);

/** English names of legacy and extra codes that models or platforms may still answer with. */
export const extraEnglishNames = Object.freeze({
  sh: 'Serbo-Croatian',
  iw: 'Hebrew',
  in: 'Indonesian',
  ji: 'Yiddish',
  mo: 'Moldovan',
});

/**
 * The catalogue code for a language tag such as "pt-BR", "zh-Hant" or "de_DE".
 * @param {string} tag
 * @param {Iterable<string>} [codes] the catalogue codes to choose from
 * @returns {string}
 */
export function resolveLocale(tag, codes = uiLocales) {
  const available = codes instanceof Set ? codes : new Set(codes);
  const parts = String(tag ?? '').replaceAll('_', '-').split('-').filter(Boolean);
  const language = (parts[0] ?? '').toLowerCase();
  const rest = parts.slice(1);
  const script = rest.find((p) => /^[a-z]{4}$/i.test(p))?.toLowerCase();
  const region = rest.find((p) => /^[a-z]{2}$/i.test(p))?.toUpperCase();

  /** @type {string[]} */
  const candidates = [];
  if (language === 'zh') {
    candidates.push(script === 'hant' || ['TW', 'HK', 'MO'].includes(region ?? '') ? 'zh_TW' : 'zh_CN');
  } else if (language === 'pt') {
    candidates.push(region === 'PT' ? 'pt_PT' : 'pt_BR');
  } else if (language === 'nb' || language === 'nn' || language === 'no') {
    candidates.push('no');
  } else if (region) {
    candidates.push(`${language}_${region}`);
  }
  candidates.push(language);
  return candidates.find((c) => available.has(c)) ?? defaultLocale;
}

/** @returns {string} */
function platformLanguageTag() {
  return globalThis.navigator?.language ?? '';
}

/** @type {(locale: string, part: CataloguePart) => Promise<object | null>} */
export async function fetchFromAssets(locale, part) {
  // Resolved against the page, not this module: bundling moves the module.
  const url = new URL(`assets/_locales/${locale}/${catalogueFiles[part]}`, document.baseURI);
  const response = await fetch(url);
  return response.ok ? response.json() : null;
}

/** @type {() => string} */
let languageTag = platformLanguageTag;
/** @type {{ base: Map<string, Catalogue>, overlay: Map<string, Catalogue> }} */
let loaded = { base: new Map(), overlay: new Map() };
/** @type {Map<string, Intl.DisplayNames | null>} */
const displayNamesByLanguage = new Map();
/** @type {Map<string, Intl.Collator>} */
const collatorsByTag = new Map();
/** @type {Map<string, Language[]>} */
const sortedByLanguage = new Map();

/** @param {unknown} value @returns {value is Catalogue} */
const isCatalogue = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * Loads the base and overlay catalogues of the UI locale and of English, in
 * parallel. Call once per page, before any text is shown; a later call
 * replaces what an earlier one loaded.
 * @param {LoadOptions} [options]
 * @returns {Promise<string>} the resolved UI locale
 */
export async function loadCatalogues(options = {}) {
  languageTag = options.languageTag ?? platformLanguageTag;
  const fetchCatalogue = options.fetchCatalogue ?? fetchFromAssets;
  const locale = resolveLocale(getUILanguage(), uiLocales);
  const locales = locale === defaultLocale ? [locale] : [locale, defaultLocale];
  /** @type {CataloguePart[]} */
  const parts = ['base', 'overlay'];
  const jobs = locales.flatMap((l) => parts.map((part) => ({ locale: l, part })));
  const results = await Promise.allSettled(jobs.map((j) => fetchCatalogue(j.locale, j.part)));

  /** @type {typeof loaded} */
  const next = { base: new Map(), overlay: new Map() };
  results.forEach((result, i) => {
    const value = result.status === 'fulfilled' ? result.value : null;
    if (isCatalogue(value)) next[jobs[i].part].set(jobs[i].locale, value);
  });
  loaded = next;
  return locale;
}

/**
 * Forgets loaded catalogues, the language source and every cache, so each
 * test starts as a freshly opened page.
 */
export function resetForTests() {
  languageTag = platformLanguageTag;
  loaded = { base: new Map(), overlay: new Map() };
  displayNamesByLanguage.clear();
  collatorsByTag.clear();
  sortedByLanguage.clear();
}

/**
 * @param {Catalogue | undefined} catalogue
 * @param {string} key
 * @returns {string | undefined}
 */
function textIn(catalogue, key) {
  if (!catalogue || !Object.hasOwn(catalogue, key)) return undefined;
  const entry = catalogue[key];
  if (typeof entry !== 'object' || entry === null) return undefined;
  const message = /** @type {{ message?: unknown }} */ (entry).message;
  return typeof message === 'string' ? message : undefined;
}

/**
 * @param {string} text
 * @param {Substitutions} substitutions
 * @returns {string}
 */
function substitute(text, substitutions) {
  /** @type {readonly Substitution[]} */
  const list = substitutions == null ? [] : Array.isArray(substitutions) ? substitutions : [substitutions];
  return text.replace(/\$([1-9])/g, (_, digit) => {
    const value = list[Number(digit) - 1];
    return value == null ? '' : String(value);
  });
}

/**
 * The message for a key in the UI language, with "$1".."$9" filled in, or ""
 * when no loaded catalogue has the key.
 * @param {string} key
 * @param {Substitutions} [substitutions] nothing, one value, or a list
 * @returns {string}
 */
export function getMessage(key, substitutions) {
  const locale = resolveLocale(getUILanguage(), uiLocales);
  const text =
    textIn(loaded.overlay.get(locale), key) ??
    textIn(loaded.base.get(locale), key) ??
    textIn(loaded.overlay.get(defaultLocale), key) ??
    textIn(loaded.base.get(defaultLocale), key) ??
    '';
  return substitute(text, substitutions);
}

/**
 * The web view's language tag, "en" when it gives none.
 * @returns {string}
 */
export function getUILanguage() {
  return languageTag() || defaultLocale;
}

/**
 * What pages show: the message, or the key itself so a missing text is never
 * an empty label.
 * @param {string} key
 * @param {Substitutions} [substitutions]
 * @returns {string}
 */
export function getMessageOrKey(key, substitutions) {
  try {
    return getMessage(key, substitutions) || key;
  } catch {
    return key;
  }
}

/**
 * The language tag used for the document's lang, display names and sorting.
 * @returns {string}
 */
export function uiLanguage() {
  try {
    return getUILanguage() || defaultLocale;
  } catch {
    return defaultLocale;
  }
}

/** @returns {'rtl' | 'ltr'} */
export function uiDirection() {
  return getMessage('ui_direction') === 'rtl' ? 'rtl' : 'ltr';
}

/** @param {string} actionId @returns {string} */
export function actionName(actionId) {
  return getMessageOrKey(`action_${actionId}`);
}

/** @param {string} actionId one of the actions other than "translate" @returns {string} */
export function tryAsName(actionId) {
  return getMessageOrKey(`try_as_${actionId}`);
}

/** @param {string} actionId @returns {string} */
export function loadingLabel(actionId) {
  return getMessageOrKey(`loading_${actionId}`);
}

/**
 * The English name of a language, as the prompts name it.
 * @param {string} code
 * @returns {string}
 */
export function englishLanguageName(code) {
  if (code === 'und') return 'Unknown';
  const listed = languageList.find((l) => l.code === code);
  if (listed) return listed.name;
  if (Object.hasOwn(extraEnglishNames, code)) {
    return extraEnglishNames[/** @type {keyof typeof extraEnglishNames} */ (code)];
  }
  return String(code).toUpperCase();
}

/** @param {string} language @returns {Intl.DisplayNames | null} */
function displayNamesFor(language) {
  let names = displayNamesByLanguage.get(language);
  if (names === undefined) {
    try {
      names = new Intl.DisplayNames([language], { type: 'language', fallback: 'none' });
    } catch {
      names = null;
    }
    displayNamesByLanguage.set(language, names);
  }
  return names;
}

/**
 * A language's name in the UI language, falling back to its English name.
 * @param {string} code
 * @param {string} [language] the UI language
 * @returns {string}
 */
export function languageDisplayName(code, language = uiLanguage()) {
  if (code === 'und') return getMessageOrKey('language_unknown');
  try {
    const name = displayNamesFor(language)?.of(code);
    if (name) return name;
  } catch {
    // A code the platform cannot parse gets the English name below.
  }
  return englishLanguageName(code);
}

/** @param {string} tag @returns {Intl.Collator} */
function collatorFor(tag) {
  let collator = collatorsByTag.get(tag);
  if (!collator) {
    try {
      collator = new Intl.Collator([tag]);
    } catch {
      collator = new Intl.Collator([defaultLocale]);
    }
    collatorsByTag.set(tag, collator);
  }
  return collator;
}

/**
 * The rewriting languages with names in the UI language, sorted for it.
 * Every call answers new entry objects, so callers may change them.
 * @param {string} [language] the UI language
 * @returns {Language[]}
 */
export function sortedLanguages(language = uiLanguage()) {
  let sorted = sortedByLanguage.get(language);
  if (!sorted) {
    const collator = collatorFor(language);
    sorted = languageList
      .map((l) => ({ code: l.code, name: languageDisplayName(l.code, language) }))
      .sort((a, b) => collator.compare(a.name, b.name));
    sortedByLanguage.set(language, sorted);
  }
  return sorted.map((l) => ({ ...l }));
}

/**
 * A price to two decimals, half away from zero, rounding the decimal the
 * number is written as: 0.075 reads 0.08, where toFixed rounds its binary
 * neighbour 0.07499… down.
 * @param {number} value
 * @returns {string}
 */
function twoDecimals(value) {
  const [mantissa, exponent] = Math.abs(value).toExponential().split('e');
  const hundredths = Math.round(Number(`${mantissa}e${Number(exponent) + 2}`));
  return `${value < 0 ? '-' : ''}${(hundredths / 100).toFixed(2)}`;
}

/**
 * A model's price per million tokens, in US dollars.
 * @param {{ inputPrice?: number | null, outputPrice?: number | null } | null | undefined} model
 * @returns {string}
 */
export function priceLine(model) {
  const input = model?.inputPrice;
  const output = model?.outputPrice;
  if (input == null || output == null) return getMessageOrKey('price_not_listed');
  if (input === 0 && output === 0) return getMessageOrKey('price_free');
  return getMessageOrKey('price_format', [`$${twoDecimals(input)}`, `$${twoDecimals(output)}`]);
}

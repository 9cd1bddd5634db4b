// Writes the desktop entry and the metainfo from their templates:
//   node tools/localize_entries.mjs VERSION LOCALES_DIR OUT_DIR TEMPLATE.in...
// A desktop-entry text may name catalogue texts as __MSG_key__, the catalogues'
// own placeholder form: the English text fills the key, and every catalogue
// that translates all the texts a line names adds that key for its locale.
// The metainfo takes no catalogue texts: a software centre shows a language's
// description made of that language's paragraphs only, so a description
// translated in part would hide the English paragraphs from its readers.

import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const translatableKeys = new Set(['Name', 'GenericName', 'Comment', 'Keywords']);
const listKeys = new Set(['Keywords']);
const placeholder = /__MSG_(\w+)__/g;

// The desktop matches POSIX locale names, and no locale is named "no"; the
// program itself shows its Norwegian catalogue to both written forms.
const desktopLocales = /** @type {Record<string, string[]>} */ ({ no: ['nb', 'nn'] });

/**
 * Every catalogue folder's texts, key -> message, the desktop overlay over the base.
 * @param {string} dir
 * @returns {Promise<Map<string, Record<string, string>>>}
 */
export async function readCatalogues(dir) {
  const catalogues = new Map();
  const folders = (await readdir(dir, { withFileTypes: true })).filter((e) => e.isDirectory());
  for (const { name } of folders.sort((a, b) => (a.name < b.name ? -1 : 1))) {
    /** @type {Record<string, string>} */
    const texts = {};
    for (const part of ['messages.json', 'desktop.json']) {
      const entries = JSON.parse(await readFile(path.join(dir, name, part), 'utf8'));
      for (const [key, entry] of Object.entries(entries)) texts[key] = entry.message;
    }
    catalogues.set(name, texts);
  }
  return catalogues;
}

/**
 * A text as a desktop-entry value: one line, and in a list `;` only between items.
 * @param {string} text
 * @param {boolean} inList
 */
export function desktopValue(text, inList) {
  let value = text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\t/g, '\\t').replace(/\r/g, '\\r');
  if (inList) value = value.replace(/;/g, '\\;');
  return value.replace(/^ /, '\\s');
}

/**
 * The desktop entry with its catalogue texts filled in, English first, then
 * one line per locale whose text differs from the English.
 * @param {string} template
 * @param {Map<string, Record<string, string>>} catalogues
 */
export function localizeDesktopEntry(template, catalogues) {
  const english = catalogues.get('en');
  if (!english) throw new Error('no English catalogue');
  return template
    .split('\n')
    .flatMap((line) => {
      const match = /^([A-Za-z0-9-]+)=(.*)$/.exec(line);
      if (!match || !match[2].includes('__MSG_')) return [line];
      const [, key, value] = match;
      if (!translatableKeys.has(key)) throw new Error(`${key} takes no catalogue texts`);
      /** @param {Record<string, string>} texts */
      const fill = (texts) => {
        let complete = true;
        const filled = value.replace(placeholder, (_, name) => {
          const text = texts[name];
          if (text === undefined) complete = false;
          else if (/\$\d|\$\w+\$/.test(text)) throw new Error(`${name} is not a fixed text: ${text}`);
          return desktopValue(text ?? '', listKeys.has(key));
        });
        return complete ? filled : undefined;
      };
      const untranslated = fill(english);
      if (untranslated === undefined) throw new Error(`${line}: the English catalogue lacks a text it names`);
      const translated = [...catalogues]
        .filter(([code]) => code !== 'en')
        .flatMap(([code, texts]) => (desktopLocales[code] ?? [code]).map((locale) => [locale, fill(texts)]))
        .filter(([, filled]) => filled !== undefined && filled !== untranslated)
        .sort(([a], [b]) => (a < b ? -1 : 1))
        .map(([locale, filled]) => `${key}[${locale}]=${filled}`);
      return [`${key}=${untranslated}`, ...translated];
    })
    .join('\n');
}

/**
 * The metainfo as it is, once its newest release is the project's version.
 * @param {string} template
 * @param {string} version
 */
export function checkMetainfo(template, version) {
  if (template.includes('__MSG_')) throw new Error('the metainfo takes no catalogue texts');
  const newest = /<release\s[^>]*>/.exec(template)?.[0] ?? '';
  const released = /\sversion="([^"]*)"/.exec(newest)?.[1];
  if (released !== version)
    throw new Error(`the newest release is ${released ?? 'missing'}, the project is ${version}: add a <release> for it`);
  if (!/\sdate="\d{4}-\d{2}-\d{2}"/.test(newest)) throw new Error(`the release ${version} has no date`);
  return template;
}

async function main() {
  const [version, localesDir, outDir, ...templates] = process.argv.slice(2);
  if (!version || !localesDir || !outDir || templates.length === 0)
    throw new Error('usage: localize_entries.mjs VERSION LOCALES_DIR OUT_DIR TEMPLATE.in...');
  const catalogues = await readCatalogues(localesDir);
  await mkdir(outDir, { recursive: true });
  for (const template of templates) {
    const name = path.basename(template, '.in');
    const text = await readFile(template, 'utf8');
    try {
      const output = name.endsWith('.desktop')
        ? localizeDesktopEntry(text, catalogues)
        : checkMetainfo(text, version);
      await writeFile(path.join(outDir, name), output);
    } catch (e) {
      throw new Error(`${template}: ${e instanceof Error ? e.message : e}`);
    }
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(`localize_entries: ${e.message}`);
    process.exit(1);
  });
}

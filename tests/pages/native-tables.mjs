// The native side's own tables, read from its source so the page tests check
// the pages against them: the one table of commands with the arguments each
// reads, and the events one page may send another.

import { readFileSync } from 'node:fs';

const source = (path) => readFileSync(new URL(`../../src/${path}`, import.meta.url), 'utf8');

/** What a JSON value must be for the native reader of each argument kind. */
const kinds = {
  String: (v) => typeof v === 'string',
  Number: (v) => typeof v === 'number',
  Boolean: (v) => typeof v === 'boolean',
  U64: (v) => Number.isInteger(v) && v >= 0,
  I64: (v) => Number.isInteger(v),
  Strings: (v) => Array.isArray(v) && v.every((s) => typeof s === 'string'),
  DesktopConfig: (v) => typeof v === 'object' && v !== null && !Array.isArray(v),
  Until: (v) => v === null || v === 'forever' || Number.isInteger(v),
  HttpRequest: (v) => typeof v === 'object' && v !== null && !Array.isArray(v),
  Object: (v) => typeof v === 'object' && v !== null && !Array.isArray(v),
  Array: (v) => Array.isArray(v),
  MenuItems: (v) => Array.isArray(v) && v.every((item) => typeof item === 'object' && item !== null && !Array.isArray(item)),
};

/**
 * @typedef {{ key: string, kind: string, optional: boolean, accepts: (v: unknown) => boolean }} NativeArg
 * @returns {Map<string, NativeArg[]>} command name -> the arguments it reads, in order
 */
export function nativeCommands() {
  const text = source('commands/allow_list.cpp');
  /** @type {Map<string, NativeArg[]>} */
  const specs = new Map();
  for (const [, name, body] of text.matchAll(/constexpr ArgSpec (k\w+)\[\] = \{(.*?)\};/gs)) {
    const args = [...body.matchAll(/\{"(\w+)", Kind::(\w+)(, true)?\}/g)].map(([, key, kind, optional]) => {
      if (!kinds[kind]) throw new Error(`argument kind ${kind} of ${key} is new to the page tests`);
      return { key, kind, optional: Boolean(optional), accepts: kinds[kind] };
    });
    specs.set(name, args);
  }
  const table = text.slice(text.indexOf('kTable'));
  const commands = new Map();
  for (const [, name, args] of table.matchAll(/\{"(\w+)", (?:Main|Async), \w+, Check::\w+, (k\w+|\{\})\}/g)) {
    if (args !== '{}' && !specs.has(args)) throw new Error(`no argument list ${args} for ${name}`);
    commands.set(name, args === '{}' ? [] : specs.get(args));
  }
  return commands;
}

/** @returns {{ event: string, from: string, to: string }[]} the events pages may emit to one another */
export function nativePageEvents() {
  const text = source('run/context.cpp');
  const block = text.slice(text.indexOf('c.page_events'));
  const rows = block.slice(0, block.indexOf('};'));
  return [...rows.matchAll(/\{"(ortavo:\/\/[\w-]+)", "(\w+)", "(\w+)"\}/g)].map(([, event, from, to]) => ({ event, from, to }));
}

/** @param {string} label @returns {string[]} the URL patterns the window `label` may open */
export function nativeOpenUrlScope(label) {
  const text = source('run/context.cpp');
  const block = text.slice(text.indexOf('c.open_url_scopes'));
  const start = block.indexOf(`{"${label}",`);
  if (start < 0) return [];
  const website = source('common/identity.hpp').match(/kWebsiteHost = "([^"]+)"/)?.[1];
  const row = block
    .slice(start, block.indexOf('}}}', start))
    .replace(/std::string\("https:\/\/"\) \+ identity::kWebsiteHost \+ "([^"]*)"/g, `"https://${website}$1"`);
  return [...row.matchAll(/"(https:\/\/[^"]+)"/g)].map(([, pattern]) => pattern);
}

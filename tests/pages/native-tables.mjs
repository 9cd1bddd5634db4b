// The native side's own tables, which the build writes as JSON (tools/native_tables.cpp)
// so the page tests check the pages against them: the one table of commands with the
// arguments each reads, the events one page may send another, and the URLs each
// window may open.

import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
const file = resolve(root, process.env.ORTAVO_BUILD_DIR ?? 'build', 'native-tables.json');

/**
 * @typedef {{ key: string, kind: string, optional: boolean }} TableArg
 * @typedef {{ name: string, mode: string, windows: string[], check: string, args: TableArg[] }} TableCommand
 * @typedef {{ event: string, from: string, to: string }} PageEvent
 * @typedef {{ commands: TableCommand[], permissions: { operations: string[], windows: string[] }[],
 *   page_events: PageEvent[], fetch_scope: string[], open_url_scopes: Record<string, string[]> }} Tables
 */

/** @type {Tables | undefined} */
let tables;
/** @returns {Tables} */
function native() {
  if (!tables) {
    if (!existsSync(file)) throw new Error(`${file} is missing: scripts/build writes it`);
    tables = JSON.parse(readFileSync(file, 'utf8'));
  }
  return /** @type {Tables} */ (tables);
}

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
  return new Map(
    native().commands.map(({ name, args }) => [
      name,
      args.map(({ key, kind, optional }) => {
        if (!kinds[kind]) throw new Error(`argument kind ${kind} of ${key} is new to the page tests`);
        return { key, kind, optional, accepts: kinds[kind] };
      }),
    ]),
  );
}

/** @returns {PageEvent[]} the events pages may emit to one another */
export function nativePageEvents() {
  return native().page_events;
}

/** @param {string} label @returns {string[]} the URL patterns the window `label` may open */
export function nativeOpenUrlScope(label) {
  return native().open_url_scopes[label] ?? [];
}

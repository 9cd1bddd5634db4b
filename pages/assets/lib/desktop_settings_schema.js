// The desktop settings' record (floating button, double copy, the two global
// shortcuts, the quiet applications, launch at login): its fields, their
// defaults and rules, and the quiet applications' patterns. Shared by the
// core and settings pages, so nothing here imports the engine.

import * as v from 'valibot';

/**
 * @typedef {object} DesktopSettings
 * @property {boolean} floatingButton
 * @property {number} buttonDelayMs 0..`maxButtonDelayMs`, not rounded
 * @property {boolean} doubleCopy
 * @property {string | null} fixHotkey null switches it off
 * @property {string | null} menuHotkey null switches it off
 * @property {string[]} excluded bundle-id patterns the user added
 * @property {string[]} removedBuiltins built-in exclusions the user removed
 * @property {boolean} launchAtLogin
 */

export const maxButtonDelayMs = 1500;
/**
 * The most entries of their own the user can add to the quiet list. With the
 * defaults they stay within the 200 ids the desktop names in one call, and a
 * list this long still draws at once. A longer list stored before stays whole
 * and in force.
 */
export const maxOwnExclusions = 150;
export const defaultFixHotkey = 'CommandOrControl+Shift+G';

const appIdentifier = 'app.ortavo.Ortavo';

/**
 * What a field reads as when nothing valid is stored.
 * @type {Readonly<Omit<DesktopSettings, 'excluded' | 'removedBuiltins'>
 *   & { excluded: readonly string[], removedBuiltins: readonly string[] }>}
 */
export const defaultDesktopSettings = Object.freeze({
  floatingButton: true,
  buttonDelayMs: 400,
  doubleCopy: true,
  fixHotkey: defaultFixHotkey,
  menuHotkey: null,
  excluded: Object.freeze([]),
  removedBuiltins: Object.freeze([]),
  launchAtLogin: true,
});

/**
 * Applications the program stays quiet in, until the user removes one, by
 * their ids on this desktop: the desktop-file id, else the window's class.
 * Flathub ids sit beside the distributions' where the two differ.
 */
export const builtinExclusions = Object.freeze([
  // Terminals read Control+C and Control+Z as signals to the program that
  // runs in them. The native side also knows a terminal by its desktop
  // entry's category and by the role of its screen, listed or not.
  'debian-xterm',
  'debian-uxterm',
  'xterm',
  'uxterm',
  'lxterminal',
  'mate-terminal',
  'qterminal',
  'org.gnome.Console',
  'org.gnome.Terminal',
  'org.kde.konsole',
  'xfce4-terminal',
  'org.xfce.terminal',
  'terminator',
  'com.gexperts.Tilix',
  'rxvt-unicode',
  'foot',
  'st-256color',
  'Alacritty',
  'com.alacritty.Alacritty',
  'kitty',
  'org.wezfurlong.wezterm',
  'dev.warp.Warp',
  // Code editors and IDEs, whose keys are their own: Emacs takes Control+C
  // for a prefix and Control+Z for suspending its frame, GVim Control+V for
  // a block selection.
  'code',
  'code-oss',
  'codium',
  'com.visualstudio.code',
  'sublime_text',
  'com.sublimetext.three',
  'jetbrains-*',
  'com.jetbrains.*',
  'emacs',
  'gvim',
  'org.gnome.Builder',
  // Spreadsheets: what they copy and paste are cells, not the text shown.
  'libreoffice-calc',
  'gnumeric',
  // Password managers and the keyring manager.
  'org.keepassxc.KeePassXC',
  '1password',
  'bitwarden',
  'com.bitwarden.desktop',
  'org.gnome.seahorse.Application',
  'org.kde.kwalletmanager5',
  appIdentifier,
]);

const textList = v.array(v.string());
const shortcutText = v.nullable(v.string());

/** Each field is checked on its own, so one bad field keeps the others. */
const fieldRules = {
  floatingButton: v.boolean(),
  buttonDelayMs: v.pipe(
    v.number(),
    v.finite(),
    v.transform((ms) => Math.min(maxButtonDelayMs, Math.max(0, ms))),
  ),
  doubleCopy: v.boolean(),
  fixHotkey: shortcutText,
  menuHotkey: shortcutText,
  excluded: textList,
  removedBuiltins: textList,
  launchAtLogin: v.boolean(),
};

export const fields = /** @type {(keyof DesktopSettings)[]} */ (Object.keys(fieldRules));

/** @param {unknown} value @returns {value is Record<string, unknown>} */
export const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * The field's value when it passes its rule (clamped where the rule clamps),
 * else undefined.
 * @param {keyof DesktopSettings} field @param {unknown} value
 * @returns {unknown}
 */
export function checkField(field, value) {
  const result = v.safeParse(fieldRules[field], value);
  return result.success ? result.output : undefined;
}

/**
 * Any stored value as a complete record; never fails.
 * @param {unknown} value
 * @returns {DesktopSettings}
 */
export function parseDesktopSettings(value) {
  const stored = isPlainObject(value) ? value : {};
  /** @type {Record<string, unknown>} */
  const record = {};
  for (const field of fields) {
    const checked = Object.hasOwn(stored, field) ? checkField(field, stored[field]) : undefined;
    const fallback = defaultDesktopSettings[field];
    record[field] = checked !== undefined ? checked : Array.isArray(fallback) ? [...fallback] : fallback;
  }
  // Built-ins that are no longer among them (earlier defaults named macOS
  // programs) name nothing to remove, and would offer a reset of nothing.
  record.removedBuiltins = /** @type {string[]} */ (record.removedBuiltins).filter((p) => builtinExclusions.includes(p));
  // A record stored before launch at login was offered never turned it on.
  if (value !== undefined && value !== null && typeof stored.launchAtLogin !== 'boolean') {
    record.launchAtLogin = false;
  }
  return /** @type {DesktopSettings} */ (record);
}

/**
 * The patterns in force: the built-ins the user kept, then the user's own,
 * each once.
 * @param {Pick<DesktopSettings, 'excluded' | 'removedBuiltins'>} record
 * @returns {string[]}
 */
export function effectiveExclusions(record) {
  const removed = new Set(Array.isArray(record?.removedBuiltins) ? record.removedBuiltins : []);
  const own = Array.isArray(record?.excluded) ? record.excluded : [];
  return [...new Set([...builtinExclusions.filter((p) => !removed.has(p)), ...own])];
}

/**
 * The test of bundle ids against the patterns, prepared once for many ids: a
 * pattern ending in "*" matches every id that begins with the rest, an empty
 * one nothing, any other only the same id. A check looks up the id itself and
 * its own beginning of each prefix length, so it costs the same however long
 * the list is.
 * @param {readonly unknown[]} patterns
 * @returns {(bundleId: unknown) => boolean}
 */
export function exclusionMatcher(patterns) {
  /** @type {Set<string>} */
  const exact = new Set();
  /** @type {Set<string>} */
  const prefixes = new Set();
  for (const pattern of Array.isArray(patterns) ? patterns : []) {
    if (typeof pattern !== 'string' || pattern === '') continue;
    if (pattern.endsWith('*')) prefixes.add(pattern.slice(0, -1));
    else exact.add(pattern);
  }
  const lengths = [...new Set([...prefixes].map((prefix) => prefix.length))].sort((a, b) => a - b);
  return (bundleId) => {
    if (typeof bundleId !== 'string') return false;
    if (exact.has(bundleId)) return true;
    for (const length of lengths) {
      if (length > bundleId.length) return false;
      if (prefixes.has(bundleId.slice(0, length))) return true;
    }
    return false;
  };
}

/**
 * Whether a bundle id falls under one of the patterns; for many ids against
 * one list, `exclusionMatcher` prepares the list once.
 * @param {string} bundleId @param {readonly unknown[]} patterns
 */
export function matchesExclusion(bundleId, patterns) {
  return Array.isArray(patterns) && exclusionMatcher(patterns)(bundleId);
}

// The desktop settings (floating button, double copy, the two global
// shortcuts, the quiet applications, launch at login) kept under
// "desktopSettings" in the "local" area, the hotkey suspension flag the
// settings page raises while it records a shortcut, and the hotkey manager
// that keeps the core page's two shortcuts registered. Shared by the core and
// settings pages, so nothing here imports the engine.

import * as v from 'valibot';

import { trace as pageTrace } from './bridge.js';
import { extensionApi } from './extension_api.js';
import { thrownName } from './failures.js';
import { serialQueue, watchStoredKey } from './stored_keys.js';

/** @typedef {import('./shell_services.js').ShortcutEvent} ShortcutEvent */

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

/** @typedef {'fix' | 'menu'} HotkeySlot */
/** @typedef {{ which: HotkeySlot }} HotkeyError */

/**
 * The parts of the page API this module uses.
 * @typedef {object} StorageAreaLike
 * @property {(keys?: string | string[]) => Promise<Record<string, unknown>>} get
 * @property {(items: Record<string, unknown>) => Promise<void>} set
 * @property {(keys: string | string[]) => Promise<void>} remove
 *
 * @typedef {Record<string, { oldValue?: unknown, newValue?: unknown }>} ChangeSet
 * @typedef {(changes: ChangeSet, areaName: string) => void} ChangeListener
 *
 * @typedef {object} DesktopSettingsApi
 * @property {{ local: StorageAreaLike, onChanged: {
 *   addListener: (listener: ChangeListener) => void,
 *   removeListener: (listener: ChangeListener) => void } }} storage
 */

/**
 * @typedef {object} HotkeyManagerDeps
 * @property {(shortcut: string, handler: (event: ShortcutEvent) => void) => Promise<unknown>} register
 * @property {(shortcut: string) => Promise<unknown>} unregister
 * @property {() => unknown} onFix
 * @property {() => unknown} onMenu
 * @property {(line: string) => void} [trace]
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

const settingsKey = 'desktopSettings';
const suspendedKey = 'hotkeysSuspended';
const hotkeyErrorKey = 'hotkeyError';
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

const fields = /** @type {(keyof DesktopSettings)[]} */ (Object.keys(fieldRules));

/** @param {unknown} value @returns {value is Record<string, unknown>} */
const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * The field's value when it passes its rule (clamped where the rule clamps),
 * else undefined.
 * @param {keyof DesktopSettings} field @param {unknown} value
 * @returns {unknown}
 */
function checkField(field, value) {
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

// Shortcut names as the shell's shortcut service reads them: the same words,
// the same canonical order, so two texts the service takes for one shortcut
// read the same here.
const modifierWords = new Map([
  ['commandorcontrol', 'Control'],
  ['cmdorctrl', 'Control'],
  ['control', 'Control'],
  ['ctrl', 'Control'],
  ['shift', 'Shift'],
  ['alt', 'Alt'],
  ['option', 'Alt'],
  ['super', 'Super'],
  ['meta', 'Super'],
  ['command', 'Super'],
  ['cmd', 'Super'],
  ['win', 'Super'],
]);
const modifierOrder = ['Control', 'Alt', 'Shift', 'Super'];
const namedKeys = new Map([
  ['space', 'space'],
  ['enter', 'Return'],
  ['return', 'Return'],
  ['tab', 'Tab'],
  ['esc', 'Escape'],
  ['escape', 'Escape'],
  ['backspace', 'BackSpace'],
  ['delete', 'Delete'],
  ['insert', 'Insert'],
  ['home', 'Home'],
  ['end', 'End'],
  ['pageup', 'Page_Up'],
  ['pagedown', 'Page_Down'],
  ['up', 'Up'],
  ['down', 'Down'],
  ['left', 'Left'],
  ['right', 'Right'],
]);
const maxFunctionKey = 35;

/** ASCII-only, as the service lower-cases. @param {string} text */
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** @param {string} text @returns {string[]} */
function shortcutParts(text) {
  const parts = [];
  let start = 0;
  for (;;) {
    let plus = text.indexOf('+', start);
    // A "+" right after a separator, at the very end, is the key ("Control++").
    if (plus === start && plus + 1 === text.length) plus = -1;
    parts.push(plus === -1 ? text.slice(start) : text.slice(start, plus));
    if (plus === -1) return parts;
    start = plus + 1;
  }
}

/**
 * The key as the canonical name writes it, or null when the service would
 * refuse it.
 * @param {string} key
 */
function keyName(key) {
  const lower = asciiLower(key);
  const named = namedKeys.get(lower);
  if (named) return named;
  // One printable ASCII character; anything else of one character has no key.
  if (key.length === 1) return /^[\x20-\x7e]$/.test(key) ? key.toUpperCase() : null;
  const fn = /^f(\d{1,2})$/.exec(lower);
  if (fn) {
    const n = Number(fn[1]);
    return fn[1][0] !== '0' && n <= maxFunctionKey ? `F${n}` : null;
  }
  // Any other key symbol name, as written: the names are case-sensitive.
  return /^[A-Za-z0-9_]+$/.test(key) ? key : null;
}

/**
 * The canonical text of a shortcut ("Control+Alt+Shift+Super+G", modifiers in
 * that order), or null when the text is not one.
 * @param {unknown} text
 * @returns {string | null}
 */
export function normalizeShortcut(text) {
  if (typeof text !== 'string') return null;
  const parts = shortcutParts(text);
  const modifiers = new Set();
  for (const part of parts.slice(0, -1)) {
    const modifier = modifierWords.get(asciiLower(part));
    if (!modifier) return null;
    modifiers.add(modifier);
  }
  const key = /** @type {string} */ (parts.at(-1));
  if (key === '' || modifierWords.has(asciiLower(key))) return null;
  const name = keyName(key);
  if (name === null) return null;
  return [...modifierOrder.filter((m) => modifiers.has(m)), name].join('+');
}

/**
 * Whether two texts name one shortcut; a text that is not one is no shortcut.
 * @param {unknown} a @param {unknown} b
 */
export function sameShortcut(a, b) {
  const name = normalizeShortcut(a);
  return name !== null && name === normalizeShortcut(b);
}

/**
 * The shortcut a stored text asks for: trimmed, none when blank.
 * @param {unknown} text @returns {string | null}
 */
const wantedShortcut = (text) => (typeof text === 'string' && text.trim() !== '' ? text.trim() : null);

/**
 * The desktop settings operations over one page API. The page's own use the
 * real `extensionApi`; tests build them over fakes.
 * @param {DesktopSettingsApi} api
 */
export function createDesktopSettings(api) {
  // One queue for the record, so each update is a whole read-merge-write
  // step that no other update of this page can split.
  const writeQueue = serialQueue();
  const suspendQueue = serialQueue();

  /** @returns {Promise<DesktopSettings>} */
  async function loadDesktopSettings() {
    const stored = await api.storage.local.get(settingsKey);
    return parseDesktopSettings(stored[settingsKey]);
  }

  /**
   * Whether a record was ever stored; null counts as none, as it parses.
   * @returns {Promise<boolean>}
   */
  async function everStored() {
    const stored = await api.storage.local.get(settingsKey);
    return stored[settingsKey] !== undefined && stored[settingsKey] !== null;
  }

  /**
   * Lays the patch over the stored record and writes it. A member that fails
   * its field's rule is left out, so a bad value never costs the stored one.
   * @param {Partial<DesktopSettings>} patch
   * @returns {Promise<DesktopSettings>}
   */
  function updateDesktopSettings(patch) {
    return writeQueue(async () => {
      /** @type {Record<string, unknown>} */
      const next = { ...(await loadDesktopSettings()) };
      const members = isPlainObject(patch) ? patch : {};
      for (const field of fields) {
        if (!Object.hasOwn(members, field) || members[field] === undefined) continue;
        const checked = checkField(field, members[field]);
        if (checked !== undefined) next[field] = checked;
      }
      const record = parseDesktopSettings(next);
      await api.storage.local.set({ [settingsKey]: record });
      return record;
    });
  }

  /**
   * Calls back with the new record after every change, this page's own writes
   * included; a removal gives the defaults.
   * @param {(settings: DesktopSettings) => void} callback
   * @returns {() => void} ends the watch
   */
  function watchDesktopSettings(callback) {
    return watchStoredKey(api.storage.onChanged, 'local', settingsKey, (value) => callback(parseDesktopSettings(value)));
  }

  /**
   * True while a shortcut is being recorded; false removes the flag, which is
   * never stored as false.
   * @param {boolean} suspended
   * @returns {Promise<void>}
   */
  function setHotkeysSuspended(suspended) {
    return suspendQueue(async () => {
      if (suspended === true) await api.storage.local.set({ [suspendedKey]: true });
      else await api.storage.local.remove(suspendedKey);
    });
  }

  /**
   * @param {(suspended: boolean) => void} callback
   * @returns {() => void} ends the watch
   */
  function watchHotkeysSuspended(callback) {
    return watchStoredKey(api.storage.onChanged, 'local', suspendedKey, (value) => callback(value === true));
  }

  /**
   * Keeps the two global shortcuts registered as the applied settings ask,
   * none while any hold reason stands, and notes in "hotkeyError" the slot
   * whose shortcut could not be had.
   * @param {HotkeyManagerDeps} deps
   */
  function hotkeyManager(deps) {
    const { register, unregister, onFix, onMenu, trace = pageTrace } = deps;
    const queue = serialQueue();
    /** @type {Record<HotkeySlot, string | null>} the text each was registered with */
    const registered = { fix: null, menu: null };
    /** @type {Pick<DesktopSettings, 'fixHotkey' | 'menuHotkey'> | null} only the shortcuts, not the whole record */
    let applied = null;
    /** @type {Set<string>} */
    const holds = new Set();
    /** @type {HotkeySlot | null | undefined} undefined until the first report */
    let reported;

    /**
     * @param {HotkeySlot} slot @param {string | null} wanted @param {() => unknown} action
     * @returns {Promise<boolean>} whether the slot holds what is wanted
     */
    async function setSlot(slot, wanted, action) {
      const current = registered[slot];
      if (current === wanted || (wanted !== null && current !== null && sameShortcut(wanted, current))) {
        return true;
      }
      if (current !== null) {
        try {
          await unregister(current);
        } catch {
          // Gone or not, the slot no longer counts on it.
        }
        registered[slot] = null;
      }
      if (wanted === null) {
        trace(`hotkey: ${slot} is switched off`);
        return true;
      }
      /** @param {ShortcutEvent} event */
      const handler = (event) => {
        if (event?.state === 'Pressed') action();
      };
      try {
        await register(wanted, handler);
      } catch (thrown) {
        trace(`hotkey: could not register ${slot} (${thrownName(thrown)})`);
        return false;
      }
      registered[slot] = wanted;
      trace(`hotkey: ${slot} is ${wanted}`);
      return true;
    }

    /** @param {HotkeySlot | null} failed */
    async function report(failed) {
      if (reported !== undefined && reported === failed) return;
      reported = failed;
      try {
        if (failed === null) await api.storage.local.remove(hotkeyErrorKey);
        else await api.storage.local.set({ [hotkeyErrorKey]: { which: failed } });
      } catch {
        // The note is for the settings page; the shortcuts stand as they are.
      }
    }

    async function refresh() {
      const held = holds.size > 0;
      const settings = held ? null : applied;
      const fixOk = await setSlot('fix', wantedShortcut(settings?.fixHotkey), onFix);
      const menuOk = await setSlot('menu', wantedShortcut(settings?.menuHotkey), onMenu);
      if (held) return;
      await report(!fixOk ? 'fix' : !menuOk ? 'menu' : null);
    }

    return {
      /**
       * @param {DesktopSettings} settings
       * @returns {Promise<void>} settles once the shortcuts follow them
       */
      apply: (settings) =>
        queue(async () => {
          applied = { fixHotkey: settings.fixHotkey, menuHotkey: settings.menuHotkey };
          await refresh();
        }),
      /**
       * @param {string} reason such as "recording" or "paused"
       * @param {boolean} on
       * @returns {Promise<void>} settles once the shortcuts follow
       */
      hold: (reason, on) =>
        queue(async () => {
          if (on) holds.add(reason);
          else holds.delete(reason);
          await refresh();
        }),
    };
  }

  return {
    loadDesktopSettings,
    everStored,
    updateDesktopSettings,
    watchDesktopSettings,
    setHotkeysSuspended,
    watchHotkeysSuspended,
    hotkeyManager,
  };
}

/** @typedef {ReturnType<ReturnType<typeof createDesktopSettings>['hotkeyManager']>} HotkeyManager */

export const {
  loadDesktopSettings,
  everStored,
  updateDesktopSettings,
  watchDesktopSettings,
  setHotkeysSuspended,
  watchHotkeysSuspended,
  hotkeyManager,
} = createDesktopSettings(extensionApi);

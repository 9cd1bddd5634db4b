// The desktop settings as stored: the record under "desktopSettings" in the
// "local" area, read, merged and watched, and the hotkey suspension flag the
// settings page raises while it records a shortcut. Shared by the core and
// settings pages, so nothing here imports the engine.

import { extensionApi } from './extension_api.js';
import { checkField, fields, isPlainObject, parseDesktopSettings } from './desktop_settings_schema.js';
import { createHotkeyManager } from './hotkey_manager.js';
import { serialQueue, watchStoredKey } from './stored_keys.js';

/** @typedef {import('./desktop_settings_schema.js').DesktopSettings} DesktopSettings */
/** @typedef {import('./hotkey_manager.js').HotkeyManagerDeps} HotkeyManagerDeps */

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

const settingsKey = 'desktopSettings';
const suspendedKey = 'hotkeysSuspended';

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
   * The core page's hotkey manager, noting its failures beside the record.
   * @param {HotkeyManagerDeps} deps
   */
  const hotkeyManager = (deps) => createHotkeyManager(api.storage.local, deps);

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

export const {
  loadDesktopSettings,
  everStored,
  updateDesktopSettings,
  watchDesktopSettings,
  setHotkeysSuspended,
  watchHotkeysSuspended,
  hotkeyManager,
} = createDesktopSettings(extensionApi);

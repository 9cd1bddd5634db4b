// The core page's hotkey manager: the two global shortcuts kept registered
// as the settings ask, held off while the settings page records one.

import { trace as pageTrace } from './bridge.js';
import { thrownName } from './failures.js';
import { sameShortcut, wantedShortcut } from './shortcut_text.js';
import { serialQueue } from './stored_keys.js';

/** @typedef {import('./shell_services.js').ShortcutEvent} ShortcutEvent */
/** @typedef {import('./desktop_settings.js').StorageAreaLike} StorageAreaLike */
/** @typedef {import('./desktop_settings_schema.js').DesktopSettings} DesktopSettings */

/** @typedef {'fix' | 'menu'} HotkeySlot */
/** @typedef {{ which: HotkeySlot }} HotkeyError */

/**
 * @typedef {object} HotkeyManagerDeps
 * @property {(shortcut: string, handler: (event: ShortcutEvent) => void) => Promise<unknown>} register
 * @property {(shortcut: string) => Promise<unknown>} unregister
 * @property {() => unknown} onFix
 * @property {() => unknown} onMenu
 * @property {(line: string) => void} [trace]
 */

const hotkeyErrorKey = 'hotkeyError';

/**
 * Keeps the two global shortcuts registered as the applied settings ask,
 * none while any hold reason stands, and notes in "hotkeyError" of `storage`
 * the slot whose shortcut could not be had.
 * @param {Pick<StorageAreaLike, 'set' | 'remove'>} storage
 * @param {HotkeyManagerDeps} deps
 */
export function createHotkeyManager(storage, deps) {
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
      if (failed === null) await storage.remove(hotkeyErrorKey);
      else await storage.set({ [hotkeyErrorKey]: { which: failed } });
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

/** @typedef {ReturnType<typeof createHotkeyManager>} HotkeyManager */

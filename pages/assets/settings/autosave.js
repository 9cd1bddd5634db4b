// The rewriting settings and API keys as the page shows them, and their
// autosave. Every edit shows at once and goes out 400 ms after the last one,
// one round at a time. What a round could not save stays pending under the
// newer edits and goes out with the next change, so no edit is lost silently.

import { mergeSettings } from '../engine/settings.js';
import { getMessageOrKey } from '../lib/i18n.js';

/** @typedef {import('../engine/settings.js').Settings} Settings */
/** @typedef {import('../engine/settings.js').SettingsPatch} SettingsPatch */
/** @typedef {import('../engine/settings.js').ApiKeyMap} ApiKeyMap */
/**
 * "no_keyring" is a failed save whose key found no keyring to go to.
 * @typedef {'loading' | 'idle' | 'saving' | 'saved' | 'failed' | 'no_keyring'} SaveStatus
 */

/**
 * @typedef {object} AutosaveState
 * @property {Settings | null} settings null until loaded
 * @property {ApiKeyMap} keys provider id -> the key as shown (as typed while unsaved)
 * @property {SaveStatus} status
 */

/**
 * @typedef {object} AutosaveDeps
 * @property {() => Promise<Settings>} loadSettings
 * @property {() => Promise<ApiKeyMap>} loadApiKeys
 * @property {(patch: SettingsPatch) => Promise<Settings>} updateSettings
 * @property {(providerId: string, key: string) => Promise<ApiKeyMap>} setApiKey
 * @property {(line: string) => void} trace
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 */

/** Quiet time after the last edit before it is saved. */
export const autosaveDelayMs = 400;
/** How long "Saved" stays in the header. */
export const savedShownMs = 1_500;

/**
 * `later` laid over `earlier`; their `models` and `baseUrls` merge key by key.
 * @param {SettingsPatch} earlier
 * @param {SettingsPatch} later
 * @returns {SettingsPatch}
 */
export function mergePatch(earlier, later) {
  /** @type {Record<string, unknown>} */
  const merged = { ...earlier };
  for (const [field, value] of Object.entries(later)) {
    if (value === undefined) continue;
    const before = merged[field];
    merged[field] =
      (field === 'models' || field === 'baseUrls') && before && typeof before === 'object'
        ? { ...before, ...value }
        : value;
  }
  return merged;
}

/** @type {Readonly<Record<SaveStatus, string | null>>} */
const statusKeys = Object.freeze({
  loading: 'status_loading',
  idle: null,
  saving: 'status_saving',
  saved: 'status_saved',
  failed: 'desktop_status_save_failed',
  no_keyring: 'desktop_status_save_failed',
});

/** Whether a status is a save that did not happen. @param {SaveStatus} status */
export const isSaveFailure = (status) => status === 'failed' || status === 'no_keyring';

// How the keychain's client says that no Secret Service answered: nobody owns
// its bus name and none can be started, or there is no session bus at all.
// A keyring that answered and refused (locked, dismissed) says otherwise.
const noKeyringPatterns = [/\borg\.freedesktop\.secrets\b/, /\bdbus-launch\b/, /\bautolaunch D-Bus\b/, /^Could not connect: /];

/**
 * Whether a failed key save met no keyring at all.
 * @param {unknown} error the rejection, the keychain's own text
 */
export function isNoKeyringError(error) {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  return noKeyringPatterns.some((pattern) => pattern.test(text));
}

/**
 * What the header shows for a save status; nothing while idle.
 * @param {SaveStatus} status
 * @returns {string}
 */
export function saveStatusText(status) {
  const key = statusKeys[status];
  return key ? getMessageOrKey(key) : '';
}

/** @param {SettingsPatch} patch */
const isEmpty = (patch) => Object.keys(patch).length === 0;

/** @param {AutosaveDeps} deps */
export function createAutosave(deps) {
  const {
    loadSettings,
    loadApiKeys,
    updateSettings,
    setApiKey,
    trace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
  } = deps;

  /** @type {AutosaveState} */
  let state = { settings: null, keys: {}, status: 'loading' };
  /** @type {Set<(state: AutosaveState) => void>} */
  const listeners = new Set();

  /** @type {SettingsPatch} */
  let pendingPatch = {};
  /** @type {Map<string, string>} */
  let pendingKeys = new Map();
  /** @type {unknown} */
  let saveTimer = null;
  /** @type {unknown} */
  let savedTimer = null;
  let saving = false;
  // A save asked for while a round is out runs as soon as that round ends.
  let saveAgain = false;
  let disposed = false;

  /** @param {Partial<AutosaveState>} change */
  function publish(change) {
    state = { ...state, ...change };
    for (const listener of [...listeners]) listener(state);
  }

  function stopSaveTimer() {
    if (saveTimer !== null) clearTimeout(saveTimer);
    saveTimer = null;
  }

  function stopSavedTimer() {
    if (savedTimer !== null) clearTimeout(savedTimer);
    savedTimer = null;
  }

  function restartSaveTimer() {
    stopSaveTimer();
    saveTimer = setTimeout(() => {
      saveTimer = null;
      void save();
    }, autosaveDelayMs);
  }

  const hasPending = () => !isEmpty(pendingPatch) || pendingKeys.size > 0;

  /**
   * The stored key map with every value that is not saved yet laid over it,
   * so keystrokes made while a save is out are not wiped by its answer.
   * @param {ApiKeyMap} stored
   * @param {Map<string, string>} unsaved this round's keys not yet confirmed
   */
  const shownKeys = (stored, unsaved) => ({
    ...stored,
    ...Object.fromEntries(unsaved),
    ...Object.fromEntries(pendingKeys),
  });

  /** @returns {Promise<void>} */
  async function save() {
    if (saving) {
      saveAgain = true;
      return;
    }
    if (!hasPending()) return;
    saving = true;
    const patch = pendingPatch;
    const keys = pendingKeys;
    pendingPatch = {};
    pendingKeys = new Map();
    stopSavedTimer();
    publish({ status: 'saving' });

    /** @type {SettingsPatch | null} */
    let failedPatch = null;
    if (!isEmpty(patch)) {
      try {
        await updateSettings(patch);
      } catch {
        failedPatch = patch;
      }
    }
    const unsaved = new Map(keys);
    /** @type {Map<string, string>} */
    const failedKeys = new Map();
    let noKeyring = false;
    for (const [providerId, key] of keys) {
      try {
        const stored = await setApiKey(providerId, key);
        unsaved.delete(providerId);
        publish({ keys: shownKeys(stored, unsaved) });
      } catch (e) {
        failedKeys.set(providerId, key);
        noKeyring ||= isNoKeyringError(e);
      }
    }
    saving = false;

    const failed = failedPatch !== null || failedKeys.size > 0;
    if (failed) {
      // Newer edits win over what this round failed to write.
      pendingPatch = mergePatch(failedPatch ?? {}, pendingPatch);
      for (const [providerId, key] of failedKeys) {
        if (!pendingKeys.has(providerId)) pendingKeys.set(providerId, key);
      }
      trace('settings: a change could not be saved, it goes out again with the next one');
    }
    if (saveAgain) {
      saveAgain = false;
      if (hasPending()) return save();
    }
    if (failed) {
      publish({ status: noKeyring ? 'no_keyring' : 'failed' });
      return;
    }
    publish({ status: 'saved' });
    if (disposed) return;
    savedTimer = setTimeout(() => {
      savedTimer = null;
      publish({ status: 'idle' });
    }, savedShownMs);
  }

  return {
    /** @returns {AutosaveState} */
    getState: () => state,

    /**
     * @param {(state: AutosaveState) => void} listener
     * @returns {() => void} ends the subscription
     */
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },

    /** Reads the settings, then the keys; a failed settings read leaves the page loading. */
    async load() {
      /** @type {Settings} */
      let settings;
      try {
        settings = await loadSettings();
      } catch {
        trace('settings: the settings could not be read');
        return;
      }
      /** @type {ApiKeyMap} */
      let keys = {};
      try {
        keys = await loadApiKeys();
      } catch {
        trace('settings: the API keys could not be read');
      }
      if (!disposed) publish({ settings, keys: { ...keys }, status: 'idle' });
    },

    /** Shows a settings edit and saves it with the next round. @param {SettingsPatch} edit */
    editSettings(edit) {
      if (disposed || !state.settings) return;
      pendingPatch = mergePatch(pendingPatch, edit);
      publish({ settings: mergeSettings(state.settings, edit) });
      restartSaveTimer();
    },

    /** Shows a provider's key as typed and saves it with the next round. @param {string} providerId @param {string} key */
    editKey(providerId, key) {
      if (disposed || !state.settings) return;
      pendingKeys.set(providerId, key);
      publish({ keys: { ...state.keys, [providerId]: key } });
      restartSaveTimer();
    },

    /** Saves what is pending now instead of waiting (the page is going away). */
    flush() {
      stopSaveTimer();
      return save();
    },

    /** Teardown: pending edits are saved at once, later edits are ignored. */
    dispose() {
      if (disposed) return Promise.resolve();
      disposed = true;
      stopSavedTimer();
      stopSaveTimer();
      return save();
    },
  };
}

/** @typedef {ReturnType<typeof createAutosave>} Autosave */

// The rewriting settings, the API keys and the install id, read from and
// written to the storage areas on every call: nothing is cached, so a change
// made in the settings window is in force for the core page's next request.

import * as v from 'valibot';

import { extensionApi } from '../lib/extension_api.js';
import { serialQueue, watchStoredKey } from '../lib/stored_keys.js';
import { languageList, providerIds } from '../lib/i18n.js';
import { firstModelId, hostedServiceUrl, providerById } from './providers.js';
import { hostPermissionPattern, isValidBaseUrl } from './urls.js';

export { hostPermissionPattern, isValidBaseUrl };
export { firstModelId, hasEditableBaseUrl, hostedServiceUrl, pricesAsOf, providerById, providerRegistry } from './providers.js';

/**
 * @typedef {object} Settings
 * @property {1} version
 * @property {string} provider a provider id
 * @property {Record<string, string>} models exactly the ten provider ids, in order
 * @property {Record<string, string>} baseUrls exactly the ten provider ids, in order
 * @property {string} language "auto" or a two-letter code
 * @property {string} translateTo a code of the language list
 * @property {boolean} showExtraActions
 * @property {boolean} syncApiKeys true: the keys live in "sync", false: in "local"
 */

/** @typedef {Partial<Omit<Settings, 'version'>> & { version?: unknown }} SettingsPatch */
/** @typedef {Record<string, string>} ApiKeyMap provider id -> key */
/** @typedef {'sync' | 'local'} AreaName */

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
 * @typedef {object} SettingsApi
 * @property {{ sync: StorageAreaLike, local: StorageAreaLike, onChanged: {
 *   addListener: (listener: ChangeListener) => void,
 *   removeListener: (listener: ChangeListener) => void } }} storage
 * @property {{ contains: (request: { origins: string[] }) => Promise<boolean>,
 *   request: (request: { origins: string[] }) => Promise<boolean> }} permissions
 */

const settingsKey = 'settings';
const apiKeysKey = 'apiKeys';
const installIdKey = 'installId';

const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const stringMap = v.record(v.string(), v.string());

/** Each field is checked on its own, so one bad field keeps the others. */
const fieldSchemas = {
  provider: v.picklist(providerIds),
  models: stringMap,
  baseUrls: stringMap,
  language: v.string(),
  translateTo: v.picklist(languageList.map((l) => l.code)),
  showExtraActions: v.boolean(),
  syncApiKeys: v.boolean(),
};

/** @param {unknown} value @returns {value is Record<string, unknown>} */
const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * @template T
 * @param {v.GenericSchema<unknown, T>} schema
 * @param {unknown} value
 * @param {T} fallback
 * @returns {T}
 */
function valid(schema, value, fallback) {
  const result = v.safeParse(schema, value);
  return result.success ? result.output : fallback;
}

/**
 * @param {Record<string, string> | undefined} stored
 * @param {(id: string) => string} fallback
 * @returns {Record<string, string>}
 */
function perProvider(stored, fallback) {
  return Object.fromEntries(
    providerIds.map((id) => [id, stored && Object.hasOwn(stored, id) ? stored[id] : fallback(id)]),
  );
}

/**
 * Any stored value as a complete settings record; never fails.
 * @param {unknown} stored
 * @returns {Settings}
 */
export function parseSettings(stored) {
  const value = isPlainObject(stored) ? stored : {};
  return {
    version: 1,
    provider: valid(fieldSchemas.provider, value.provider, 'openai'),
    models: perProvider(valid(fieldSchemas.models, value.models, undefined), firstModelId),
    baseUrls: perProvider(
      valid(fieldSchemas.baseUrls, value.baseUrls, undefined),
      (id) => providerById(id)?.defaultBaseUrl ?? '',
    ),
    language: valid(fieldSchemas.language, value.language, 'auto'),
    translateTo: valid(fieldSchemas.translateTo, value.translateTo, 'en'),
    showExtraActions: valid(fieldSchemas.showExtraActions, value.showExtraActions, true),
    syncApiKeys: valid(fieldSchemas.syncApiKeys, value.syncApiKeys, true),
  };
}

/**
 * The record with a patch applied; the patch's `models` and `baseUrls` are
 * merged key by key.
 * @param {Settings} settings
 * @param {SettingsPatch} patch
 * @returns {Settings}
 */
export function mergeSettings(settings, patch) {
  /** @type {Record<string, unknown>} */
  const merged = { ...settings };
  for (const [field, value] of Object.entries(patch ?? {})) {
    if (value === undefined) continue;
    merged[field] =
      (field === 'models' || field === 'baseUrls') && isPlainObject(value)
        ? { ...settings[field], ...value }
        : value;
  }
  return parseSettings(merged);
}

/**
 * The model a request uses: the stored one, or the provider's recommended one.
 * @param {Settings} settings
 * @param {string} providerId
 * @returns {string}
 */
export function effectiveModel(settings, providerId) {
  return (settings.models[providerId] ?? '').trim() || firstModelId(providerId);
}

/**
 * The base URL a request goes to. The hosted service's is fixed.
 * @param {Settings} settings
 * @param {string} providerId
 * @returns {string}
 */
export function effectiveBaseUrl(settings, providerId) {
  if (providerId === 'cloud') return hostedServiceUrl;
  return (settings.baseUrls[providerId] ?? '').trim() || (providerById(providerId)?.defaultBaseUrl ?? '');
}

/**
 * Whether the chosen provider has what a request needs: a base URL requests
 * can go to, and its key where it takes one. The keys are read only then, so
 * a keyless provider leaves the keyring alone.
 * @param {Settings} settings
 * @param {() => Promise<ApiKeyMap>} loadKeys
 * @returns {Promise<boolean>}
 */
export async function providerReady(settings, loadKeys) {
  const provider = providerById(settings.provider);
  if (!provider || !isValidBaseUrl(effectiveBaseUrl(settings, provider.id))) return false;
  return !provider.requiresApiKey || Boolean((await loadKeys())[provider.id]);
}

/**
 * Only non-blank string members survive, trimmed.
 * @param {unknown} stored
 * @returns {ApiKeyMap}
 */
function parseApiKeys(stored) {
  if (!isPlainObject(stored)) return {};
  /** @type {ApiKeyMap} */
  const keys = {};
  for (const [id, key] of Object.entries(stored)) {
    if (typeof key === 'string' && key.trim() !== '') keys[id] = key.trim();
  }
  return keys;
}

/**
 * The settings operations over one page API. The page's own model uses the
 * real `extensionApi`; tests build one over fakes.
 * @param {SettingsApi} api
 */
export function createSettingsModel(api) {
  // Settings and key writes share one queue, so each is a whole
  // read-merge-write step that no other write of this page can split.
  const writeQueue = serialQueue();
  const installIdQueue = serialQueue();

  /** @returns {Promise<Settings>} */
  async function loadSettings() {
    const stored = await api.storage.sync.get(settingsKey);
    return parseSettings(stored[settingsKey]);
  }

  /**
   * @param {SettingsPatch} patch
   * @returns {Promise<Settings>}
   */
  function updateSettings(patch) {
    return writeQueue(async () => {
      const next = mergeSettings(await loadSettings(), patch);
      await api.storage.sync.set({ [settingsKey]: next });
      return next;
    });
  }

  /**
   * Calls the listener with the new record after every change of the stored
   * settings, this page's own writes included; a removal gives the defaults.
   * @param {(settings: Settings) => void} listener
   * @returns {() => void} ends the watch
   */
  function watchSettings(listener) {
    return watchStoredKey(api.storage.onChanged, 'sync', settingsKey, (value) => listener(parseSettings(value)));
  }

  /** @param {string} url @returns {Promise<boolean>} */
  async function hasHostPermission(url) {
    const pattern = hostPermissionPattern(url);
    return pattern !== null && (await api.permissions.contains({ origins: [pattern] })) === true;
  }

  /** @param {string} url @returns {Promise<boolean>} */
  async function requestHostPermission(url) {
    const pattern = hostPermissionPattern(url);
    return pattern !== null && (await api.permissions.request({ origins: [pattern] })) === true;
  }

  /** @param {AreaName} area @returns {Promise<ApiKeyMap>} */
  async function readApiKeys(area) {
    const stored = await api.storage[area].get(apiKeysKey);
    return parseApiKeys(stored[apiKeysKey]);
  }

  /**
   * The keys of both areas; the active one is where `syncApiKeys` puts them.
   * @returns {Promise<{ active: AreaName, other: AreaName, activeKeys: ApiKeyMap, otherKeys: ApiKeyMap }>}
   */
  async function readBothKeyAreas() {
    const { syncApiKeys } = await loadSettings();
    /** @type {[AreaName, AreaName]} */
    const [active, other] = syncApiKeys ? ['sync', 'local'] : ['local', 'sync'];
    const [activeKeys, otherKeys] = await Promise.all([readApiKeys(active), readApiKeys(other)]);
    return { active, other, activeKeys, otherKeys };
  }

  /**
   * Reads the keys and moves any left in the other area into the active one,
   * the active area's key winning. Only ever runs on the write queue, so a
   * key saved meanwhile is not lost.
   * @returns {Promise<{ active: AreaName, keys: ApiKeyMap }>}
   */
  async function loadAndMoveApiKeys() {
    const { active, other, activeKeys, otherKeys } = await readBothKeyAreas();
    if (Object.keys(otherKeys).length === 0) return { active, keys: activeKeys };
    const keys = { ...otherKeys, ...activeKeys };
    await api.storage[active].set({ [apiKeysKey]: keys });
    await api.storage[other].remove(apiKeysKey);
    return { active, keys };
  }

  /**
   * The keys of the active area; keys left in the other one are moved first.
   * @returns {Promise<ApiKeyMap>}
   */
  async function loadApiKeys() {
    const { activeKeys, otherKeys } = await readBothKeyAreas();
    if (Object.keys(otherKeys).length === 0) return activeKeys;
    return (await writeQueue(loadAndMoveApiKeys)).keys;
  }

  /**
   * Stores one provider's key; an empty key removes it. The other providers'
   * keys stay.
   * @param {string} providerId
   * @param {string} key
   * @returns {Promise<ApiKeyMap>}
   */
  function setApiKey(providerId, key) {
    return writeQueue(async () => {
      const { active, keys: stored } = await loadAndMoveApiKeys();
      const keys = { ...stored };
      const trimmed = String(key ?? '').trim();
      if (trimmed === '') delete keys[providerId];
      else keys[providerId] = trimmed;
      await api.storage[active].set({ [apiKeysKey]: keys });
      return keys;
    });
  }

  /**
   * The id that names this installation to the hosted service: the one the
   * native side derives from the machine, else one made here once and kept.
   * @returns {Promise<string>}
   */
  function getInstallId() {
    return installIdQueue(async () => {
      const stored = (await api.storage.sync.get(installIdKey))[installIdKey];
      if (typeof stored === 'string' && uuidPattern.test(stored)) return stored;
      const fresh = globalThis.crypto.randomUUID();
      await api.storage.sync.set({ [installIdKey]: fresh });
      return fresh;
    });
  }

  return {
    loadSettings,
    updateSettings,
    watchSettings,
    hasHostPermission,
    requestHostPermission,
    loadApiKeys,
    setApiKey,
    getInstallId,
  };
}

/** @typedef {ReturnType<typeof createSettingsModel>} SettingsModel */

export const {
  loadSettings,
  updateSettings,
  watchSettings,
  hasHostPermission,
  requestHostPermission,
  loadApiKeys,
  setApiKey,
  getInstallId,
} = createSettingsModel(extensionApi);

// The extension-style API the page code is written against: the "sync" and
// "local" storage areas over the shell's store files, with the API keys kept
// in the keychain instead and the install id answered by the native side;
// message lookup; permissions, always granted; and messages to the engine's
// router, loaded on the first message. The page that starts hands over how to
// load the router (`useRouterLoader`), so nothing here imports the engine.

import {
  deviceInstallId as nativeInstallId,
  secretDelete as nativeSecretDelete,
  secretGet as nativeSecretGet,
  secretSet as nativeSecretSet,
  trace,
} from './bridge.js';
import { getMessage, getUILanguage } from './i18n.js';
import { openShellStore } from './storage_store.js';

/** @typedef {import('./storage_store.js').OpenStore} OpenStore */
/** @typedef {import('./storage_store.js').StoreChange} StoreChange */
/** @typedef {'sync' | 'local'} AreaName */
/** @typedef {{ oldValue?: unknown, newValue?: unknown }} ChangeRecord */
/** @typedef {Record<string, ChangeRecord>} ChangeSet */
/** @typedef {(changes: ChangeSet, areaName: AreaName) => unknown} ChangeListener */
/** @typedef {() => Promise<{ route: (message: unknown) => Promise<unknown> }>} RouterLoader */

/**
 * What the API is built from; every member is replaceable, so the areas run
 * under Node with fakes.
 * @typedef {object} ApiDeps
 * @property {(path: string, autoSaveMs: number) => Promise<OpenStore>} openStore
 * @property {(name: string) => Promise<string | null>} secretGet
 * @property {(name: string, value: string) => Promise<unknown>} secretSet
 * @property {(name: string) => Promise<unknown>} secretDelete
 * @property {() => Promise<string | null>} deviceInstallId null when there is none
 * @property {(key: string, substitutions?: any) => string} getMessage
 * @property {() => string} getUILanguage
 * @property {RouterLoader} loadRouter
 * @property {(line: string) => void} log
 */

const storeFiles = Object.freeze({ sync: 'sync.json', local: 'local.json' });
const autoSaveMs = 100;
const secretKeys = new Set(['apiKeys']);
const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** JSON text, the form values are compared in; undefined for an absent value. @param {unknown} v */
const jsonText = (v) => (v === undefined ? undefined : JSON.stringify(v));

/**
 * A copy as the store file would hold it, so no caller shares an object with
 * what the page knows the file to hold.
 * @param {unknown} v
 */
const stored = (v) => (v === undefined ? undefined : JSON.parse(/** @type {string} */ (JSON.stringify(v))));

/** @param {unknown} oldValue @param {unknown} newValue @returns {ChangeRecord} */
function record(oldValue, newValue) {
  /** @type {ChangeRecord} */
  const change = {};
  if (oldValue !== undefined) change.oldValue = stored(oldValue);
  if (newValue !== undefined) change.newValue = stored(newValue);
  return change;
}

/**
 * @param {unknown} keys a key or a list of keys
 * @param {string} expected what the operation takes, for the error
 * @returns {string[]}
 */
function keyList(keys, expected) {
  if (typeof keys === 'string') return [keys];
  if (Array.isArray(keys) && keys.every((k) => typeof k === 'string')) return keys;
  throw new TypeError(`keys must be ${expected}`);
}

/** Listeners of both areas; one per page. */
class ChangeDispatch {
  /** @param {(line: string) => void} log */
  constructor(log) {
    this.log = log;
    /** @type {ChangeListener[]} */
    this.listeners = [];
  }

  /** @param {ChangeListener} listener */
  add(listener) {
    if (!this.listeners.includes(listener)) this.listeners.push(listener);
  }

  /** @param {ChangeListener} listener */
  remove(listener) {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }

  /**
   * Calls the listeners registered now, in order. One listener's failure is
   * logged and neither stops the others nor fails the write that announced.
   * @param {ChangeSet} changes @param {AreaName} areaName
   */
  announce(changes, areaName) {
    if (Object.keys(changes).length === 0) return;
    /** @param {unknown} e */
    const failed = (e) =>
      this.log(`storage: a change listener failed: ${e instanceof Error ? e.message : String(e)}`);
    for (const listener of [...this.listeners]) {
      try {
        const answer = /** @type {any} */ (listener(changes, areaName));
        if (answer && typeof answer.then === 'function') answer.then(undefined, failed);
      } catch (e) {
        failed(e);
      }
    }
  }
}

class StorageArea {
  /** @param {AreaName} areaName @param {ChangeDispatch} dispatch @param {ApiDeps} deps */
  constructor(areaName, dispatch, deps) {
    this.areaName = areaName;
    this.dispatch = dispatch;
    this.deps = deps;
    /** @type {Promise<OpenStore> | null} */
    this.opened = null;
    /** @type {Map<string, unknown>} */
    this.seen = new Map();
    /** @type {Map<string, (string | undefined)[]>} JSON texts; undefined stands for a removal */
    this.ownWrites = new Map();
    /** @type {Map<string, number>} how many values of each key the store's announcements brought */
    this.announced = new Map();
  }

  /** @returns {Promise<OpenStore>} */
  open() {
    if (!this.opened) {
      const opening = (async () => {
        const store = await this.deps.openStore(storeFiles[this.areaName], autoSaveMs);
        for (const [key, value] of Object.entries(store.entries)) this.seen.set(key, value);
        store.subscribe((change) => this.onStoreChange(change));
        return store;
      })();
      // A failed opening is tried again by the next operation.
      opening.catch(() => {
        if (this.opened === opening) this.opened = null;
      });
      this.opened = opening;
    }
    return this.opened;
  }

  /** @param {string} key */
  secretName(key) {
    return `${this.areaName}.${key}`;
  }

  /** @param {string} key @returns {Promise<unknown>} undefined when absent */
  async readSecret(key) {
    const text = await this.deps.secretGet(this.secretName(key));
    if (typeof text !== 'string') return undefined;
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  }

  /** @param {string} key @returns {Promise<string | undefined>} */
  async derived(key) {
    if (this.areaName !== 'sync' || key !== 'installId') return undefined;
    const id = await this.deps.deviceInstallId();
    return typeof id === 'string' && uuidPattern.test(id) ? id : undefined;
  }

  /** @param {string} key @param {string | undefined} text */
  expectEcho(key, text) {
    const queue = this.ownWrites.get(key);
    if (queue) queue.push(text);
    else this.ownWrites.set(key, [text]);
  }

  /** @param {string} key @param {string | undefined} text */
  withdrawEcho(key, text) {
    const queue = this.ownWrites.get(key);
    if (!queue) return;
    const at = queue.lastIndexOf(text);
    if (at >= 0) queue.splice(at, 1);
    if (queue.length === 0) this.ownWrites.delete(key);
  }

  /**
   * Removes a key from the file, expecting the store to announce it back.
   * @param {OpenStore} store @param {string} key
   */
  async deleteFromStore(store, key) {
    const before = this.seen.get(key);
    this.expectEcho(key, undefined);
    this.seen.delete(key);
    let existed;
    try {
      existed = await store.delete(key);
    } catch (e) {
      this.withdrawEcho(key, undefined);
      // The file still holds it, so a later remove must not skip it as unseen.
      if (!this.seen.has(key)) this.seen.set(key, before);
      throw e;
    }
    if (!existed) this.withdrawEcho(key, undefined);
  }

  /** @param {unknown} [keys] a key, a list of keys, or nothing for all */
  async get(keys) {
    const list = keys === undefined || keys === null ? null : keyList(keys, 'a key, a list of keys or nothing');
    await this.open();
    /** @type {Record<string, unknown>} */
    const answer = {};
    if (list === null) {
      for (const [key, value] of this.seen) answer[key] = stored(value);
      for (const key of secretKeys) {
        const value = await this.readSecret(key);
        if (value !== undefined) answer[key] = value;
      }
      const id = await this.derived('installId');
      if (id !== undefined) answer.installId = id;
      return answer;
    }
    for (const key of list) {
      let value = await this.derived(key);
      if (value === undefined) {
        value = secretKeys.has(key) ? await this.readSecret(key) : stored(this.seen.get(key));
      }
      if (value !== undefined) answer[key] = value;
    }
    return answer;
  }

  /** @param {Record<string, unknown>} items */
  async set(items) {
    if (items === null || typeof items !== 'object' || Array.isArray(items)) {
      throw new TypeError('storage set takes an object of keys and values');
    }
    // Checked before anything is written, so a bad value loses nothing.
    const entries = Object.entries(items).map(([key, value]) => {
      if (jsonText(value) === undefined) throw new TypeError(`the value of ${key} cannot be stored as JSON`);
      return /** @type {[string, unknown]} */ ([key, stored(value)]);
    });
    const store = await this.open();
    /** @type {ChangeSet} */
    const changes = {};
    for (const [key, value] of entries) {
      if ((await this.derived(key)) !== undefined) continue;
      const text = jsonText(value);
      if (secretKeys.has(key)) {
        const old = await this.readSecret(key);
        if (jsonText(old) === text) continue;
        await this.deps.secretSet(this.secretName(key), /** @type {string} */ (text));
        changes[key] = record(old, value);
        continue;
      }
      const old = this.seen.get(key);
      if (jsonText(old) === text) continue;
      const announcedBefore = this.announced.get(key);
      this.expectEcho(key, text);
      // Known before the answer: another page's write announced ahead of it
      // is newer and must not be overwritten by this one afterwards.
      this.seen.set(key, value);
      try {
        await store.set(key, value);
      } catch (e) {
        this.withdrawEcho(key, text);
        if (jsonText(this.seen.get(key)) === text) {
          if (old === undefined) this.seen.delete(key);
          else this.seen.set(key, old);
        }
        throw e;
      }
      // Another page's later write, announced ahead of this answer, has been
      // heard already; announcing this one now would undo it for the listeners.
      if (this.announced.get(key) !== announcedBefore) continue;
      changes[key] = record(old, value);
    }
    this.dispatch.announce(changes, this.areaName);
  }

  /** @param {string | string[]} keys */
  async remove(keys) {
    const list = keyList(keys, 'a key or a list of keys');
    const store = await this.open();
    /** @type {ChangeSet} */
    const changes = {};
    for (const key of list) {
      if ((await this.derived(key)) !== undefined) {
        if (this.seen.has(key)) await this.deleteFromStore(store, key);
        continue;
      }
      if (secretKeys.has(key)) {
        const old = await this.readSecret(key);
        if (old === undefined) continue;
        await this.deps.secretDelete(this.secretName(key));
        changes[key] = record(old, undefined);
        continue;
      }
      if (!this.seen.has(key)) continue;
      const old = this.seen.get(key);
      const announcedBefore = this.announced.get(key);
      await this.deleteFromStore(store, key);
      if (this.announced.get(key) !== announcedBefore) continue;
      changes[key] = record(old, undefined);
    }
    this.dispatch.announce(changes, this.areaName);
  }

  /** @param {StoreChange} change */
  onStoreChange({ key, exists, value }) {
    const text = exists ? jsonText(value) : undefined;
    const queue = this.ownWrites.get(key);
    if (queue && queue.length > 0) {
      if (queue[0] === text) {
        queue.shift();
        if (queue.length === 0) this.ownWrites.delete(key);
      }
      // Otherwise the store applied it before this page's own pending write,
      // which the file holds once the echo comes: the page's value stands.
      return;
    }
    const old = this.seen.get(key);
    if (jsonText(old) === text) return;
    if (exists) this.seen.set(key, value);
    else this.seen.delete(key);
    this.announced.set(key, (this.announced.get(key) ?? 0) + 1);
    this.dispatch.announce({ [key]: record(old, exists ? value : undefined) }, this.areaName);
  }
}

/**
 * @param {ApiDeps} deps
 */
export function createExtensionApi(deps) {
  const dispatch = new ChangeDispatch(deps.log);
  const sync = new StorageArea('sync', dispatch, deps);
  const local = new StorageArea('local', dispatch, deps);
  /** @type {ReturnType<RouterLoader> | null} */
  let router = null;
  const always = async () => true;

  /** @param {StorageArea} area */
  const areaApi = (area) =>
    Object.freeze({
      /** @param {unknown} [keys] */
      get: (keys) => area.get(keys),
      /** @param {Record<string, unknown>} items */
      set: (items) => area.set(items),
      /** @param {string | string[]} keys */
      remove: (keys) => area.remove(keys),
    });

  return Object.freeze({
    storage: Object.freeze({
      sync: areaApi(sync),
      local: areaApi(local),
      onChanged: Object.freeze({
        /** @param {ChangeListener} listener */
        addListener: (listener) => dispatch.add(listener),
        /** @param {ChangeListener} listener */
        removeListener: (listener) => dispatch.remove(listener),
      }),
    }),
    i18n: Object.freeze({
      /** @param {string} key @param {any} [substitutions] */
      getMessage: (key, substitutions) => deps.getMessage(key, substitutions),
      getUILanguage: () => deps.getUILanguage(),
    }),
    permissions: Object.freeze({
      /** @param {{ origins?: string[] }} [_request] */
      contains: (_request) => always(),
      /** @param {{ origins?: string[] }} [_request] */
      request: (_request) => always(),
    }),
    runtime: Object.freeze({
      /** @param {unknown} message */
      async sendMessage(message) {
        if (!router) {
          const loading = deps.loadRouter();
          // A failed load is tried again by the next message.
          loading.catch(() => {
            if (router === loading) router = null;
          });
          router = loading;
        }
        return (await router).route(message);
      },
    }),
  });
}

/** @type {RouterLoader | null} */
let routerLoader = null;

/**
 * How this page's API loads the engine's router on the first message; the
 * page calls it once at start, before any message is sent.
 * @param {RouterLoader} loader
 */
export function useRouterLoader(loader) {
  routerLoader = loader;
}

/** @type {ApiDeps} */
const pageDeps = {
  openStore: (path, delay) => openShellStore(path, delay),
  secretGet: nativeSecretGet,
  secretSet: nativeSecretSet,
  secretDelete: nativeSecretDelete,
  deviceInstallId: () => nativeInstallId(),
  getMessage,
  getUILanguage,
  loadRouter: async () => {
    if (!routerLoader) throw new Error('this page has no router for messages');
    return routerLoader();
  },
  log: trace,
};

export const extensionApi = createExtensionApi(pageDeps);

/** @param {unknown} message */
export const sendMessage = (message) => extensionApi.runtime.sendMessage(message);

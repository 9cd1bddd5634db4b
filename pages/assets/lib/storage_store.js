// The page's side of the shell's key-value store: one store file opened by
// name, its entries, writes, and the store's announcement of every change.
//
// Values cross the bridge as JSON text, so the key order inside objects that
// the pages compare by survives the native side.

export const STORE_CHANGE = 'store://change';

/**
 * @typedef {object} StorePrimitives
 * @property {(cmd: string, args?: Record<string, unknown>) => Promise<any>} invoke
 * @property {(event: string, label: string, handler: (payload: any) => void) => Promise<() => void>} listen
 * @property {string} label this page's window
 */

/**
 * One announced change: the key and its new value, or `exists` false for a removal.
 * @typedef {{ key: string, exists: boolean, value?: unknown }} StoreChange
 */

/**
 * @typedef {object} OpenStore
 * @property {Record<string, unknown>} entries the file's entries when it was opened
 * @property {(key: string, value: unknown) => Promise<void>} set
 * @property {(key: string) => Promise<boolean>} delete answers whether the key existed
 * @property {(onChange: (change: StoreChange) => void) => void} subscribe hands over the
 *   changes made since the entries were read, then every later one
 */

/**
 * Opens a store file through the shell with automatic saving after `autoSaveMs`.
 * @param {string} path the file's name, such as "sync.json"
 * @param {number} autoSaveMs
 * @param {StorePrimitives} [shell]
 * @returns {Promise<OpenStore>}
 */
export async function openShellStore(path, autoSaveMs, shell = /** @type {any} */ (globalThis).__ORTAVO__) {
  /** @type {{seq: number, change: StoreChange}[]} */
  const early = [];
  /** @type {((change: StoreChange) => void) | null} */
  let deliver = null;
  let loadedSeq = Infinity;
  // Listening starts before the load, so nothing between the two is missed;
  // what the load's snapshot already holds is dropped by its count.
  const unlisten = await shell.listen(STORE_CHANGE, shell.label, (p) => {
    if (!p || p.path !== path || typeof p.key !== 'string') return;
    /** @type {StoreChange} */
    const change = p.exists === true
      ? { key: p.key, exists: true, value: JSON.parse(p.value) }
      : { key: p.key, exists: false };
    if (deliver) {
      if (p.seq > loadedSeq) deliver(change);
    } else {
      early.push({ seq: p.seq, change });
    }
  });
  /** @type {{rid: number, seq: number, data: string}} */
  let loaded;
  try {
    loaded = await shell.invoke('shell|store.load', { path, autoSave: autoSaveMs });
  } catch (e) {
    unlisten();
    throw e;
  }
  const rid = loaded.rid;
  loadedSeq = loaded.seq;
  return {
    entries: JSON.parse(loaded.data),
    set: (key, value) =>
      shell.invoke('shell|store.set', { rid, key, value: JSON.stringify(value) }).then(() => undefined),
    delete: (key) => shell.invoke('shell|store.delete', { rid, key }).then((existed) => existed === true),
    subscribe(onChange) {
      for (const { seq, change } of early.splice(0)) if (seq > loadedSeq) onChange(change);
      deliver = onChange;
    },
  };
}

// Two small tools for code that keeps one record under one key of a storage
// area: a queue that runs its writes one after another, and a watch of that
// key's changes.

/**
 * Runs tasks one after another in call order; a failed task rejects its own
 * call only.
 * @returns {<T>(task: () => Promise<T>) => Promise<T>}
 */
export function serialQueue() {
  /** @type {Promise<unknown>} */
  let tail = Promise.resolve();
  return (task) => {
    const run = tail.then(task);
    tail = run.catch(() => {});
    return run;
  };
}

/**
 * @typedef {{ addListener: (listener: (changes: Record<string, { newValue?: unknown }>, areaName: string) => void) => void,
 *             removeListener: (listener: (changes: Record<string, { newValue?: unknown }>, areaName: string) => void) => void }} ChangeEvents
 */

/**
 * Calls back with the new value (undefined when removed) after every change
 * of `key` in the area `areaName`, this page's own writes included.
 * @param {ChangeEvents} onChanged @param {string} areaName @param {string} key
 * @param {(newValue: unknown) => void} callback
 * @returns {() => void} ends the watch
 */
export function watchStoredKey(onChanged, areaName, key, callback) {
  /** @param {Record<string, { newValue?: unknown }>} changes @param {string} area */
  const listener = (changes, area) => {
    if (area === areaName && Object.hasOwn(changes, key)) callback(changes[key].newValue);
  };
  onChanged.addListener(listener);
  return () => onChanged.removeListener(listener);
}

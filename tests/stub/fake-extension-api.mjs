// An in-memory stand-in for the page API's storage areas and permissions:
// values are kept as JSON copies, every set and remove is announced to the
// change listeners, and any operation can be made to fail.
//
//   const api = fakeExtensionApi({ sync: { settings: {...} } });
//   api.failNext('local', 'set', new Error('keychain locked'));
//   api.dump('sync');   // what the area holds now

/**
 * @param {{ sync?: Record<string, unknown>, local?: Record<string, unknown> }} [initial]
 */
export function fakeExtensionApi(initial = {}) {
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const data = { sync: new Map(Object.entries(copy(initial.sync ?? {}))), local: new Map(Object.entries(copy(initial.local ?? {}))) };
  const listeners = new Set();
  /** @type {{ area: string, op: string, error: Error }[]} */
  const failures = [];
  /** Every operation in call order, as "area.op key,key". */
  const log = [];
  let granted = true;

  const keysOf = (keys) => (keys == null ? null : Array.isArray(keys) ? keys : [keys]);
  const announce = (area, changes) => {
    if (Object.keys(changes).length === 0) return;
    for (const listener of [...listeners]) listener(changes, area);
  };
  const failIfScripted = (area, op) => {
    const i = failures.findIndex((f) => f.area === area && f.op === op);
    if (i >= 0) throw failures.splice(i, 1)[0].error;
  };

  const areaOf = (area) => ({
    async get(keys) {
      log.push(`${area}.get ${keysOf(keys) ?? '*'}`);
      failIfScripted(area, 'get');
      const wanted = keysOf(keys) ?? [...data[area].keys()];
      return Object.fromEntries(wanted.filter((k) => data[area].has(k)).map((k) => [k, copy(data[area].get(k))]));
    },
    async set(items) {
      log.push(`${area}.set ${Object.keys(items)}`);
      failIfScripted(area, 'set');
      const changes = {};
      for (const [key, value] of Object.entries(items)) {
        const old = data[area].get(key);
        if (JSON.stringify(old) === JSON.stringify(value)) continue;
        data[area].set(key, copy(value));
        changes[key] = { ...(old === undefined ? {} : { oldValue: copy(old) }), newValue: copy(value) };
      }
      announce(area, changes);
    },
    async remove(keys) {
      log.push(`${area}.remove ${keysOf(keys)}`);
      failIfScripted(area, 'remove');
      const changes = {};
      for (const key of keysOf(keys)) {
        if (!data[area].has(key)) continue;
        changes[key] = { oldValue: copy(data[area].get(key)) };
        data[area].delete(key);
      }
      announce(area, changes);
    },
  });

  const permissionCalls = [];
  return {
    storage: {
      sync: areaOf('sync'),
      local: areaOf('local'),
      onChanged: { addListener: (l) => listeners.add(l), removeListener: (l) => listeners.delete(l) },
    },
    permissions: {
      async contains(request) {
        permissionCalls.push({ op: 'contains', ...request });
        return granted;
      },
      async request(request) {
        permissionCalls.push({ op: 'request', ...request });
        return granted;
      },
    },
    log,
    permissionCalls,
    /** What an area holds now, as a plain object. */
    dump: (area) => Object.fromEntries([...data[area]].map(([k, v]) => [k, copy(v)])),
    /** The next `op` ("get", "set", "remove") on `area` rejects with `error`. */
    failNext(area, op, error) {
      failures.push({ area, op, error });
    },
    /** Whether `permissions` grants; true by default, as on the desktop. */
    setGranted(value) {
      granted = value;
    },
    listenerCount: () => listeners.size,
  };
}

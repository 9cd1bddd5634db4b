// How the pages name what was thrown in their log lines, and start a call
// whose failure is only logged.

/**
 * An error's name, else the thrown value's type.
 * @param {unknown} thrown
 */
export function thrownKind(thrown) {
  return thrown instanceof Error ? thrown.name : typeof thrown;
}

/**
 * An error's name, else "?".
 * @param {unknown} thrown
 */
export const thrownName = (thrown) => (thrown instanceof Error ? thrown.name : '?');

/**
 * Starts a call and runs `onFailure` when it throws or rejects; never waits.
 * @param {() => unknown} call @param {() => void} onFailure
 */
export function swallow(call, onFailure) {
  try {
    Promise.resolve(call()).catch(onFailure);
  } catch {
    onFailure();
  }
}

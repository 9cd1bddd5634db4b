// Whether the desktop runs a Wayland session. The program runs there as an X11
// client, which can neither read other applications' text nor paste into them.

/**
 * Asks the native side once; later calls answer the same. A failed question
 * counts as no: the program then behaves as on X11.
 * @param {() => Promise<unknown>} sessionKind
 * @returns {() => Promise<boolean>}
 */
export function waylandSessionOnce(sessionKind) {
  /** @type {Promise<boolean> | undefined} */
  let answer;
  return () => {
    answer ??= (async () => {
      try {
        return (await sessionKind()) === 'wayland';
      } catch {
        return false;
      }
    })();
    return answer;
  };
}

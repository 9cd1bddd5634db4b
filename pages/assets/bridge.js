// Minimal page side of the bridge until the full command and event wrappers
// arrive: logging under the page's own name, and the shell's primitives.

const shell = /** @type {any} */ (window).__ORTAVO__;

/** @returns {string} */
export function pageLabel() {
  const last = (location.pathname.split('/').pop() || '').replace(/\.html$/, '');
  return last || 'window';
}

/** @param {string} line */
export function trace(line) {
  shell.invoke('diag_log', { label: pageLabel(), line }).catch(() => {});
}

export const invoke = shell.invoke;
export const listen = shell.listen;
export const emitTo = shell.emitTo;

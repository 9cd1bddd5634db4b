// The page's side of the shell services: global shortcuts, the
// clipboard writer, the URL opener and launch at login. Each call is answered
// by the shell, which also judges whether this window may make it; a refusal
// rejects with the shell's error text.

export const SHORTCUT_EVENT = 'shortcut://event';

/**
 * @typedef {object} ShellPrimitives
 * @property {(cmd: string, args?: Record<string, unknown>) => Promise<any>} invoke
 * @property {(event: string, label: string, handler: (payload: any) => void) => Promise<() => void>} listen
 * @property {string} label this page's window
 */

/** @typedef {{ shortcut: string, state: 'Pressed' | 'Released' }} ShortcutEvent */

/**
 * @param {ShellPrimitives} shell
 */
export function createShellServices(shell) {
  /** @type {Map<string, (event: ShortcutEvent) => void>} */
  const handlers = new Map();
  /** @type {Promise<unknown> | null} */
  let listening = null;

  // One listener for every shortcut of the page, started before the first
  // registration so that no early press is missed.
  function listen() {
    listening ??= shell.listen(SHORTCUT_EVENT, shell.label, (p) => {
      if (!p || typeof p.shortcut !== 'string') return;
      if (p.state !== 'Pressed' && p.state !== 'Released') return;
      handlers.get(p.shortcut)?.({ shortcut: p.shortcut, state: p.state });
    });
    return listening;
  }

  return {
    /**
     * @param {string} shortcut such as "CommandOrControl+Shift+G"
     * @param {(event: ShortcutEvent) => void} handler gets each press and release
     * @returns {Promise<void>}
     */
    async registerShortcut(shortcut, handler) {
      await listen();
      // In place before the grab: the first press may come before the answer.
      const before = handlers.get(shortcut);
      handlers.set(shortcut, handler);
      try {
        await shell.invoke('shell|shortcuts.register', { shortcut });
      } catch (e) {
        if (before) handlers.set(shortcut, before);
        else handlers.delete(shortcut);
        throw e;
      }
    },
    /** @param {string} shortcut @returns {Promise<void>} */
    async unregisterShortcut(shortcut) {
      await shell.invoke('shell|shortcuts.unregister', { shortcut });
      handlers.delete(shortcut);
    },
    /** @returns {Promise<void>} */
    async unregisterAllShortcuts() {
      await shell.invoke('shell|shortcuts.unregister_all', {});
      handlers.clear();
    },
    /** @param {string} text @returns {Promise<void>} */
    async writeClipboardText(text) {
      await shell.invoke('shell|clipboard.write_text', { text });
    },
    /** @param {string} url @returns {Promise<void>} */
    async openUrl(url) {
      await shell.invoke('shell|opener.open_url', { url });
    },
    /** @returns {Promise<void>} */
    async autostartEnable() {
      await shell.invoke('shell|autostart.enable', {});
    },
    /** @returns {Promise<void>} */
    async autostartDisable() {
      await shell.invoke('shell|autostart.disable', {});
    },
    /** @returns {Promise<boolean>} */
    async autostartIsEnabled() {
      return (await shell.invoke('shell|autostart.is_enabled', {})) === true;
    },
  };
}

/** @type {ReturnType<typeof createShellServices> | null} */
let services = null;
function own() {
  services ??= createShellServices(/** @type {any} */ (globalThis).__ORTAVO__);
  return services;
}

/** @param {string} shortcut @param {(event: ShortcutEvent) => void} handler */
export const registerShortcut = (shortcut, handler) => own().registerShortcut(shortcut, handler);
/** @param {string} shortcut */
export const unregisterShortcut = (shortcut) => own().unregisterShortcut(shortcut);
export const unregisterAllShortcuts = () => own().unregisterAllShortcuts();
/** @param {string} text */
export const writeClipboardText = (text) => own().writeClipboardText(text);
/** @param {string} url */
export const openUrl = (url) => own().openUrl(url);
export const autostartEnable = () => own().autostartEnable();
export const autostartDisable = () => own().autostartDisable();
export const autostartIsEnabled = () => own().autostartIsEnabled();

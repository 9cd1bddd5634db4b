// The items of the action menu and of the tray's action rows, the ids they
// carry and the tray's own labels. The native side passes the ids through
// unchanged; this is the one place that builds and reads them.

import {
  actionIds,
  actionName,
  getMessageOrKey,
  languageDisplayName,
  languageList,
  sortedLanguages,
} from '../lib/i18n.js';

/**
 * One menu item as the native menus read it.
 * @typedef {object} MenuItem
 * @property {string} id
 * @property {string} title
 * @property {boolean} [separator]
 * @property {string} [key] a plain key, no modifiers
 * @property {MenuItem[]} [children] a submenu
 */

/**
 * What a picked id stands for.
 * @typedef {{kind: 'settings'} | {kind: 'action', action: string, targetLanguage?: string}} MenuPick
 */

/**
 * The tray menu's own texts.
 * @typedef {object} TrayLabels
 * @property {string} settings
 * @property {string} pauseHour
 * @property {string} pause
 * @property {string} resume
 * @property {string} quit
 * @property {string} paused the status line while paused
 */

export const settingsId = 'settings';
export const translatePickId = 'translate-pick';
const actionPrefix = 'action:';
const translatePrefix = 'translate:';

/** Digits 1 to 9 are the only plain keys a menu position can have. */
const maxKeyedItems = 9;

/**
 * The five actions, then the "Translate to…" submenu of every language.
 * @param {string} translateTo the language the Translate item names
 * @returns {MenuItem[]}
 */
export function actionItems(translateTo) {
  /** @type {MenuItem[]} */
  const actions = actionIds.map((action, i) => ({
    id: `${actionPrefix}${action}`,
    title:
      action === 'translate'
        ? getMessageOrKey('menu_translate_to', languageDisplayName(translateTo))
        : actionName(action),
    ...(i < maxKeyedItems ? { key: String(i + 1) } : {}),
  }));
  return [
    ...actions,
    {
      id: translatePickId,
      title: getMessageOrKey('menu_translate_pick'),
      children: sortedLanguages().map((l) => ({ id: `${translatePrefix}${l.code}`, title: l.name })),
    },
  ];
}

/**
 * The action menu: the action items, a separator and the settings item.
 * @param {string} translateTo
 * @returns {MenuItem[]}
 */
export function actionMenuItems(translateTo) {
  return [
    ...actionItems(translateTo),
    { id: '', title: '', separator: true },
    { id: settingsId, title: getMessageOrKey('toast_open_settings') },
  ];
}

/**
 * Reads a picked id back; null for anything this page did not build as a
 * pick (separators, the submenu itself, unknown actions or languages).
 * @param {unknown} id
 * @returns {MenuPick | null}
 */
export function parseMenuId(id) {
  if (typeof id !== 'string') return null;
  if (id === settingsId) return { kind: 'settings' };
  if (id.startsWith(actionPrefix)) {
    const action = id.slice(actionPrefix.length);
    return actionIds.includes(action) ? { kind: 'action', action } : null;
  }
  if (id.startsWith(translatePrefix)) {
    const code = id.slice(translatePrefix.length);
    return languageList.some((l) => l.code === code) ? { kind: 'action', action: 'translate', targetLanguage: code } : null;
  }
  return null;
}

/** The tray menu's texts in the UI language. @returns {TrayLabels} */
export function trayLabels() {
  return {
    settings: getMessageOrKey('tray_settings'),
    pauseHour: getMessageOrKey('tray_pause_hour'),
    pause: getMessageOrKey('tray_pause'),
    resume: getMessageOrKey('tray_resume'),
    quit: getMessageOrKey('tray_quit'),
    paused: getMessageOrKey('tray_paused'),
  };
}

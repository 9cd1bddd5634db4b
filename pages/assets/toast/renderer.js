// The toast element: one box at a time in an open shadow root, built from a
// ToastState with DOM calls only, so outside text never becomes markup.

import {
  getMessageOrKey,
  languageDisplayName,
  sortedLanguages,
  tryAsName,
  uiDirection,
} from '../lib/i18n.js';
import { toastAutoCloseMs } from '../lib/toast_state.js';

/** @typedef {import('../lib/toast_state.js').ToastState} ToastState */

/**
 * @typedef {object} ToastHandlers
 * @property {() => void} onUndo
 * @property {() => void} onCopy
 * @property {(action: string) => void} onTryAs
 * @property {(language: string) => void} onChangeLanguage
 * @property {(targetLanguage: string) => void} onTranslateTo
 * @property {() => void} onOpenSettings
 * @property {() => void} onRetry
 * @property {() => void} onClose
 */

/**
 * @typedef {object} Timers
 * @property {(run: () => void, ms: number) => unknown} setTimeout
 * @property {(id: unknown) => void} clearTimeout
 */

export const tagName = 'ortavo-toast';

/** The actions a result may be tried as again; translate has its own select. */
const tryAsActions = ['fix', 'professional', 'friendly', 'concise'];

// The pages' CSP refuses style elements, so the sheet is a constructed one.
// WebKitGTK paints selects in the theme's colours, light unless told the box is dark.
const stylesheet = `
:host { all: initial; }
.toast {
  position: fixed; inset-inline-end: 16px; bottom: 16px; z-index: 2147483647;
  max-width: 380px; min-width: 240px; box-sizing: border-box;
  padding: 12px 14px; border-radius: 12px;
  background: #1f2328; color: #f6f8fa;
  font: 13px/1.45 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  box-shadow: 0 8px 24px rgba(0,0,0,.35);
  display: flex; flex-direction: column; gap: 8px;
  color-scheme: dark;
}
.toast[data-kind="error"] { background: #4a1d1d; }
.row { display: flex; align-items: center; gap: 8px; flex-wrap: wrap; }
.title { font-weight: 600; flex: 1; }
.muted { opacity: .75; }
.result {
  white-space: pre-wrap; max-height: 220px; overflow: auto; background: rgba(255,255,255,.06);
  padding: 8px; border-radius: 8px; user-select: text;
}
button, select {
  font: inherit; color: inherit; background: rgba(255,255,255,.12); border: 0; border-radius: 8px;
  padding: 5px 10px; cursor: pointer;
}
button:hover, select:hover { background: rgba(255,255,255,.2); }
button:focus-visible, select:focus-visible { outline: 2px solid #8ab4f8; outline-offset: 1px; }
select { appearance: auto; max-width: 160px; }
select option { color: #111; }
.close { margin-inline-start: auto; padding: 2px 8px; font-size: 16px; line-height: 1; }
.spinner {
  width: 14px; height: 14px; border: 2px solid rgba(255,255,255,.3); border-top-color: #fff;
  border-radius: 50%; animation: spin .8s linear infinite;
}
@keyframes spin { to { transform: rotate(360deg); } }
`;

/** Timer functions looked up at each call, so a page can swap its own. @type {Timers} */
const pageTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (id) => globalThis.clearTimeout(/** @type {number} */ (id)),
};

/**
 * @param {Document} doc
 * @param {Timers} [timers]
 */
export function createRenderer(doc, timers = pageTimers) {
  const host = doc.createElement(tagName);
  const root = host.attachShadow({ mode: 'open' });
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(stylesheet);
  root.adoptedStyleSheets = [sheet];

  /** @type {ToastHandlers | null} */
  let handlers = null;
  /** @type {unknown} */
  let autoClose = null;
  /** @type {HTMLElement | null} */
  let box = null;

  const closeNow = () => handlers?.onClose();

  function stopAutoClose() {
    if (autoClose !== null) timers.clearTimeout(autoClose);
    autoClose = null;
  }

  function startAutoClose() {
    stopAutoClose();
    autoClose = timers.setTimeout(() => {
      autoClose = null;
      closeNow();
    }, toastAutoCloseMs);
  }

  /** @param {KeyboardEvent} event */
  function onKey(event) {
    if (event.key === 'Escape') closeNow();
  }

  /**
   * @template {keyof HTMLElementTagNameMap} K
   * @param {K} tag @param {string} [className] @param {string} [text]
   * @returns {HTMLElementTagNameMap[K]}
   */
  function el(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  /** @param {string} action @param {string} text @param {() => void} onClick */
  function button(action, text, onClick) {
    const b = el('button', undefined, text);
    b.type = 'button';
    b.dataset.action = action;
    b.addEventListener('click', () => onClick());
    return b;
  }

  function closeButton() {
    const b = button('close', '\u00d7', closeNow);
    b.className = 'close';
    b.setAttribute('aria-label', getMessageOrKey('toast_close'));
    return b;
  }

  /**
   * @param {string} action @param {string} ariaKey @param {string} promptKey
   * @param {{value: string, text: string}[]} options
   * @param {(value: string) => void} onPick
   */
  function select(action, ariaKey, promptKey, options, onPick) {
    const s = el('select');
    s.dataset.action = action;
    s.setAttribute('aria-label', getMessageOrKey(ariaKey));
    for (const { value, text } of [{ value: '', text: getMessageOrKey(promptKey) }, ...options]) {
      const option = el('option', undefined, text);
      option.value = value;
      s.append(option);
    }
    s.addEventListener('change', () => {
      if (s.value !== '') onPick(s.value);
    });
    return s;
  }

  /** @param {string | undefined} except */
  const languagesExcept = (except) =>
    sortedLanguages()
      .filter((l) => l.code !== except)
      .map((l) => ({ value: l.code, text: l.name }));

  /** @param {...HTMLElement} children */
  function row(...children) {
    const r = el('div', 'row');
    r.append(...children);
    return r;
  }

  /** @param {ToastState} state @param {ToastHandlers} h */
  function build(state, h) {
    const b = el('div', 'toast');
    b.setAttribute('role', 'status');
    b.dataset.kind = state.kind;
    b.dir = uiDirection();

    switch (state.kind) {
      case 'loading':
        b.append(row(el('span', 'spinner'), el('span', 'title', state.label), closeButton()));
        break;
      case 'error': {
        b.append(row(el('span', 'title', 'Ortavo'), closeButton()));
        const message = el('div', undefined, state.message);
        message.dir = 'auto';
        b.append(message);
        if (state.canRetry || state.settingsRelated) {
          const buttons = row();
          if (state.canRetry) buttons.append(button('retry', getMessageOrKey('toast_retry'), h.onRetry));
          buttons.append(button('settings', getMessageOrKey('toast_open_settings'), h.onOpenSettings));
          b.append(buttons);
        }
        if (state.canRetry) b.append(el('div', 'muted', getMessageOrKey('toast_switch_hint')));
        break;
      }
      case 'replaced':
      case 'result': {
        const title = getMessageOrKey(state.kind === 'replaced' ? 'toast_fixed' : 'toast_result');
        const detected = getMessageOrKey('toast_detected', languageDisplayName(state.language));
        b.append(row(el('span', 'title', title), el('span', 'muted', detected), closeButton()));
        if (state.kind === 'result') {
          const text = el('div', 'result', state.text);
          text.dir = 'auto';
          text.dataset.role = 'result-text';
          b.append(text);
          if (state.note) {
            const note = el('div', 'muted', state.note);
            note.dir = 'auto';
            b.append(note);
          }
        }
        const actions = row();
        if (state.kind === 'replaced' && state.canUndo)
          actions.append(button('undo', getMessageOrKey('toast_undo'), h.onUndo));
        if (state.kind === 'result') actions.append(button('copy', getMessageOrKey('toast_copy'), h.onCopy));
        actions.append(
          select(
            'language',
            'toast_wrong_language_aria',
            'toast_wrong_language',
            languagesExcept(state.language),
            h.onChangeLanguage,
          ),
        );
        if (state.action === 'translate') {
          actions.append(
            select(
              'translate-to',
              'toast_translate_to_aria',
              'toast_translate_to',
              languagesExcept(state.targetLanguage),
              h.onTranslateTo,
            ),
          );
        } else {
          const others = tryAsActions
            .filter((a) => a !== state.action)
            .map((a) => ({ value: a, text: tryAsName(a) }));
          actions.append(select('try-as', 'toast_try_as_aria', 'toast_try_as', others, h.onTryAs));
        }
        b.append(actions);
        // A press on a button keeps the focus where it was, in the panel or out of it.
        for (const control of b.querySelectorAll('button'))
          control.addEventListener('mousedown', (event) => event.preventDefault());
        if (state.kind === 'replaced') {
          b.addEventListener('mouseenter', stopAutoClose);
          b.addEventListener('mouseleave', startAutoClose);
        }
        break;
      }
      default:
        throw new Error(`no toast for ${/** @type {{kind?: unknown}} */ (state)?.kind}`);
    }
    return b;
  }

  /**
   * Shows one state in place of whatever was shown.
   * @param {ToastState} state @param {ToastHandlers} h
   */
  function render(state, h) {
    handlers = h;
    stopAutoClose();
    box?.remove();
    box = null;
    box = build(state, h);
    root.append(box);
    if (!host.isConnected) {
      doc.documentElement.append(host);
      doc.addEventListener('keydown', onKey);
    }
    if (state.kind === 'replaced') startAutoClose();
  }

  function close() {
    stopAutoClose();
    handlers = null;
    doc.removeEventListener('keydown', onKey);
    host.remove();
  }

  return { host, render, close };
}

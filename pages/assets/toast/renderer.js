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
// The selects are drawn like the buttons: the theme's own select is taller,
// bordered and light. A select clips its text to its line, so the line is as
// tall as the control: the marks above Devanagari or Thai letters stay whole.
// The font is the settings window's system font.
export const toastStylesheet = `
:host { all: initial; }
.toast {
  --toast-bg: #1f2328; --toast-error-bg: #4a1d1d; --toast-text: #f6f8fa; --toast-muted: rgba(246,248,250,.75);
  --toast-control: rgba(255,255,255,.12); --toast-control-hover: rgba(255,255,255,.2); --toast-focus: #8ab4f8;
  position: fixed; inset-inline-end: 16px; bottom: 16px; z-index: 2147483647;
  max-width: 380px; min-width: 240px; box-sizing: border-box;
  padding: 12px 14px; border-radius: 12px;
  background: var(--toast-bg); color: var(--toast-text);
  font: 13px/1.45 system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
  -webkit-font-smoothing: antialiased;
  box-shadow: 0 8px 24px rgba(0,0,0,.35);
  display: flex; flex-direction: column; gap: 8px;
  color-scheme: dark;
}
.toast[data-kind="error"] { background: var(--toast-error-bg); }
.row { display: flex; align-items: center; gap: 8px; flex-wrap: wrap; }
.row.stacked { flex-direction: column; align-items: stretch; }
.title { font-weight: 600; flex: 1; }
.muted { color: var(--toast-muted); }
.result {
  white-space: pre-wrap; max-height: 220px; overflow: auto; background: rgba(255,255,255,.06);
  padding: 8px; border-radius: 8px; user-select: text;
}
button, select {
  box-sizing: border-box; height: 28px; margin: 0; padding: 0 10px;
  font: inherit; line-height: 28px; color: inherit; background-color: var(--toast-control); border: 0; border-radius: 8px;
  cursor: pointer;
}
button:hover, select:hover { background-color: var(--toast-control-hover); }
button:focus-visible, select:focus-visible { outline: 2px solid var(--toast-focus); outline-offset: 1px; }
select {
  -webkit-appearance: none; appearance: none; padding-inline-end: 26px;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
  background-image:
    linear-gradient(45deg, transparent 50%, currentColor 50%),
    linear-gradient(135deg, currentColor 50%, transparent 50%);
  background-position: calc(100% - 15px) 50%, calc(100% - 10px) 50%;
  background-size: 5px 5px; background-repeat: no-repeat;
}
.toast[dir="rtl"] select { background-position: 10px 50%, 15px 50%; }
select option { color: #111; }
.close { height: auto; margin-inline-start: auto; padding: 2px 8px; font-size: 16px; line-height: 1; }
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
  sheet.replaceSync(toastStylesheet);
  root.adoptedStyleSheets = [sheet];

  /** @type {ToastHandlers | null} */
  let handlers = null;
  /** @type {unknown} */
  let autoClose = null;
  /** @type {HTMLElement | null} */
  let box = null;
  /** The row of a replaced or result box's controls. @type {HTMLElement | null} */
  let actionRow = null;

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

  /**
   * A message as text nodes, each run that it sets off in isolate marks in a
   * bdi of its own: the marks alone would isolate the run, but the page reads
   * its direction (dir auto) from the first letter outside every bdi, so a
   * Hebrew message that opens with a provider's name still runs right to left.
   * @param {string} text
   */
  function isolatedRuns(text) {
    return text.split(/(\u2068[^\u2068\u2069]*\u2069)/).filter(Boolean).map((part) => {
      if (!part.startsWith('\u2068')) return doc.createTextNode(part);
      return el('bdi', undefined, part);
    });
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
        const message = el('div');
        message.append(...isolatedRuns(state.message));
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
        actionRow = actions;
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

  /** @type {CanvasRenderingContext2D | null} */
  let measure = null;

  /** How wide a select is when it just holds its prompt. @param {HTMLSelectElement} s */
  function promptWidth(s) {
    const style = (doc.defaultView ?? globalThis).getComputedStyle(s);
    measure ??= doc.createElement('canvas').getContext('2d');
    if (!measure) return null;
    measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = measure.measureText(s.options[0]?.text ?? '').width;
    return Math.ceil(text + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight));
  }

  /**
   * Lays the action row out on one line when it fits there, else one control
   * under the other, each as wide as the box: a row that wraps item by item
   * leaves a ragged box. A select is as wide as its prompt, not as its
   * longest option. Call again whenever the page changes width.
   */
  function fit() {
    const actions = actionRow;
    if (!actions?.isConnected) return;
    const selects = [...actions.querySelectorAll('select')];
    actions.classList.remove('stacked');
    for (const s of selects) {
      const width = promptWidth(s);
      if (width !== null) s.style.width = `${width}px`;
    }
    const [first, ...rest] = [...actions.children].map((c) => c.getBoundingClientRect());
    if (!rest.some((r) => r.top >= first.bottom)) return;
    actions.classList.add('stacked');
    for (const s of selects) s.style.removeProperty('width');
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
    actionRow = null;
    box = build(state, h);
    root.append(box);
    if (!host.isConnected) {
      doc.documentElement.append(host);
      doc.addEventListener('keydown', onKey);
    }
    fit();
    if (state.kind === 'replaced') startAutoClose();
  }

  function close() {
    stopAutoClose();
    handlers = null;
    doc.removeEventListener('keydown', onKey);
    host.remove();
  }

  return { host, render, close, fit };
}

import {
  applyDocument,
  onCoreReady,
  onToastState,
  sendToastAction,
  sendToastReady,
  showPanel,
  trace,
  uiDirection,
} from './lib/common.js';
import { createRenderer } from './toast/renderer.js';

/** @typedef {import('./lib/toast_state.js').ToastState} ToastState */
/** @typedef {import('./lib/toast_state.js').ToastAction} ToastAction */

applyDocument(document);
const renderer = createRenderer(document);

// The seq of the last state shown with its panel, and of the one being shown.
// A state must be newer than both; the core's numbering restarts with it.
let lastShown = 0;
let pending = 0;

/** @param {ToastAction} action */
function send(action) {
  Promise.resolve()
    .then(() => sendToastAction(action))
    .catch(() => trace(`toast: ${action.kind} did not reach core`));
}

/** @type {import('./toast/renderer.js').ToastHandlers} */
const handlers = {
  onUndo: () => send({ kind: 'undo' }),
  onCopy: () => send({ kind: 'copy' }),
  onTryAs: (action) => send({ kind: 'try-as', action }),
  onChangeLanguage: (language) => send({ kind: 'change-language', language }),
  onTranslateTo: (targetLanguage) => send({ kind: 'translate-to', targetLanguage }),
  onOpenSettings: () => send({ kind: 'settings' }),
  onRetry: () => send({ kind: 'retry' }),
  onClose: () => {
    send({ kind: 'close' });
    renderer.close();
  },
};

function boxHeight() {
  return renderer.host.shadowRoot?.querySelector('.toast')?.getBoundingClientRect().height ?? 0;
}

const rtl = () => uiDirection() === 'rtl';

// What the panel was last asked for, and the page width the box was measured at.
let reported = { width: innerWidth, height: 0 };

/** @param {number} height */
function place(height) {
  reported = { width: innerWidth, height };
  return showPanel('toast', height, rtl());
}

// A panel that was never shown has no width, so its first box was measured
// too narrow and wrapped; once the panel has its width, the box is measured again.
addEventListener('resize', () => {
  if (innerWidth === reported.width || !renderer.host.isConnected) return;
  renderer.fit();
  const height = boxHeight();
  if (height === reported.height) {
    reported = { width: innerWidth, height };
    return;
  }
  place(height).catch(() => trace('toast: could not show the panel'));
});

/** @param {ToastState} state @param {number} seq */
async function showState(state, seq) {
  if (!(seq > lastShown) || !(seq > pending)) {
    trace(`toast: already showing ${seq}`);
    return;
  }
  pending = seq;
  trace(`toast: showing ${state?.kind}`);
  try {
    renderer.render(state, handlers);
    await place(boxHeight());
    if (seq > lastShown) lastShown = seq;
  } catch {
    trace('toast: could not show the panel');
    if (pending === seq) pending = 0;
  }
}

function announce() {
  Promise.resolve()
    .then(() => sendToastReady())
    .catch(() => trace('toast: core was not told the window is ready'));
}

// A first box costs its styles, its fonts and its layout, in the web process
// the core page shares: laid out once, hidden, while no toast is due, the
// first show costs what a later one does, and so does the core page's answer.
let laidOutAhead = false;
function layOutAhead() {
  if (laidOutAhead || lastShown || pending) return;
  laidOutAhead = true;
  const ahead = createRenderer(document);
  ahead.host.style.cssText = 'position: fixed; visibility: hidden;';
  ahead.render({ kind: 'loading', label: 'Ortavo' }, handlers);
  ahead.host.shadowRoot?.querySelector('.toast')?.getBoundingClientRect();
  ahead.close();
}

// The core page goes on with its start right after it says it is ready to
// listen, in this same web process, each of its steps waiting on the last:
// the lay-out ahead comes once that start is over.
const layOutAheadAfterMs = 250;

function reset() {
  trace('core is ready');
  lastShown = 0;
  pending = 0;
  announce();
  setTimeout(layOutAhead, layOutAheadAfterMs);
}

trace('page started');
Promise.resolve()
  .then(() => Promise.all([onToastState(showState), onCoreReady(reset)]))
  .then(announce, () => trace('toast: could not listen for states'));

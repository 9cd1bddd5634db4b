import { emitTo, listen, trace } from './bridge.js';

// Either page may load second: each answers the other's first word once, so
// both hear that the other is ready.
listen('ortavo://toast-ready', 'core', (payload) => {
  trace('toast is ready');
  if (!(/** @type {any} */ (payload)?.reply)) sendReady(true);
});
trace('page started');
sendReady(false);

/** @param {boolean} reply */
function sendReady(reply) {
  emitTo('toast', 'ortavo://core-ready', { reply }).catch((e) => trace(`core-ready not sent: ${e}`));
}

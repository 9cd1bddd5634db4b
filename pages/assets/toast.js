import { emitTo, listen, trace } from './bridge.js';

// Either page may load second: each answers the other's first word once, so
// both hear that the other is ready.
listen('ortavo://core-ready', 'toast', (payload) => {
  trace('core is ready');
  if (!(/** @type {any} */ (payload)?.reply)) sendReady(true);
});
trace('page started');
sendReady(false);

/** @param {boolean} reply */
function sendReady(reply) {
  emitTo('core', 'ortavo://toast-ready', { reply }).catch((e) => trace(`toast-ready not sent: ${e}`));
}

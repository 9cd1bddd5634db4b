import { applyDocument, onCoreReady, sendToastReady, trace } from './lib/common.js';

applyDocument(document);
// The toast says it is listening at start and again whenever the core page
// (re)starts, so whichever loads second, the core hears it.
const ready = () => sendToastReady().catch((e) => trace(`toast-ready not sent: ${e}`));
onCoreReady(() => {
  trace('core is ready');
  ready();
});
trace('page started');
ready();

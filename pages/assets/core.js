import {
  axTrusted,
  copySelection,
  frontAppExcluded,
  hidePanel,
  onToastAction,
  onToastReady,
  readSelection,
  replaceSelection,
  sendCoreReady,
  sendToastState,
  showSettings,
  trace,
  undoInFrontApp,
  useRouterLoader,
} from './lib/common.js';
import { writeClipboardText } from './lib/shell_services.js';
import { installFetchShim } from './lib/fetch.js';
import { performRewrite } from './engine/pipeline.js';
import { createOrchestrator, thrownKind } from './core/orchestrator.js';
import { createToastController } from './core/toast_controller.js';

installFetchShim();
// The engine's router, loaded on the page's first message.
useRouterLoader(() => import('./engine/router.js'));

export const orchestrator = createOrchestrator({
  axTrusted,
  frontAppExcluded,
  showSettings,
  readSelection,
  copySelection,
  replaceSelection: (text, sourceId) => replaceSelection(text, sourceId ?? undefined),
  undoInFrontApp: (sourceId) => undoInFrontApp(sourceId ?? undefined),
  writeClipboard: writeClipboardText,
  performRewrite: (request) => performRewrite(request),
  // The toast controller is made next; nothing calls this before it exists.
  showToast: (state) => toastController.showToast(state),
  now: () => Date.now(),
});

export const toastController = createToastController({
  orchestrator,
  sendToastState,
  sendCoreReady,
  hideToastPanel: () => hidePanel('toast'),
  showSettings,
});

async function start() {
  await onToastAction((action) => void toastController.handleToastAction(action));
  await onToastReady(() => {
    trace('toast is ready');
    toastController.markToastReady();
  });
  await toastController.announceCoreReady();
}

trace('page started');
start().catch((e) => trace(`core: failed to start (${thrownKind(e)})`));

import {
  announceReady,
  axTrusted,
  clipboardText,
  copyMenuEnabled,
  copySelection,
  frontAppExcluded,
  getMessageOrKey,
  hideButton,
  hidePanel,
  onButtonClick,
  onDismiss,
  onDoubleCopy,
  onMenuPick,
  onSelectionGesture,
  onService,
  onToastAction,
  onToastReady,
  onTray,
  readSelection,
  replaceSelection,
  sendCoreReady,
  sendResult,
  sendToastState,
  sessionKind,
  setDesktopConfig,
  setPaused,
  setTrayActions,
  setTrayLabels,
  setTrayStatus,
  showButton,
  showMenu,
  showSettings,
  trace,
  trayShown,
  uiDirection,
  uiLanguage,
  undoInFrontApp,
  useRouterLoader,
} from './lib/common.js';
import {
  autostartEnable,
  registerShortcut,
  unregisterAllShortcuts,
  unregisterShortcut,
  writeClipboardText,
} from './lib/shell_services.js';
import {
  everStored,
  hotkeyManager,
  loadDesktopSettings,
  setHotkeysSuspended,
  updateDesktopSettings,
  watchDesktopSettings,
  watchHotkeysSuspended,
} from './lib/desktop_settings.js';
import { installFetchShim } from './lib/fetch.js';
import { errorMessage } from './engine/messages.js';
import { performRewrite, readRewriteInputs } from './engine/pipeline.js';
import { hostedServiceUrl, loadApiKeys, loadSettings, providerReady, watchSettings } from './engine/settings.js';
import { createButtonController } from './core/button_controller.js';
import { trayLabels } from './core/menu_items.js';
import { createOrchestrator } from './core/orchestrator.js';
import { warmUpRewrite } from './core/rewrite_warm_up.js';
import { createServicesAnswerer } from './core/services_answerer.js';
import { warmSettingsFonts } from './core/settings_fonts.js';
import { createCoreStart, createDesktopConfigPusher } from './core/start.js';
import { createToastController } from './core/toast_controller.js';
import { createTrayController, pauseForMs } from './core/tray_controller.js';
import { waylandSessionOnce } from './lib/session.js';

installFetchShim();
const settingsFontsAfterMs = 600;
const settingsFontsGapMs = 50;
// The engine's router, loaded on the page's first message.
useRouterLoader(() => import('./engine/router.js'));

const loadTranslateTo = async () => (await loadSettings()).translateTo;

// The objects need one another in a ring; each earlier one is given a
// forwarder to a later one. All are made before any event can arrive.
export const orchestrator = createOrchestrator({
  axTrusted,
  frontAppExcluded,
  showSettings,
  readSelection,
  copySelection,
  inWaylandSession: waylandSessionOnce(sessionKind),
  replaceSelection: (text, sourceId) => replaceSelection(text, sourceId ?? undefined),
  undoInFrontApp: (sourceId) => undoInFrontApp(sourceId ?? undefined),
  writeClipboard: writeClipboardText,
  prepareRewrite: () => readRewriteInputs(),
  performRewrite: (request, prepared) =>
    performRewrite(request, {}, /** @type {import('./engine/pipeline.js').RewriteInputs | undefined} */ (prepared)),
  showToast: (state) => toastController.showToast(state),
  now: () => Date.now(),
});

export const toastController = createToastController({
  orchestrator,
  sendToastState,
  sendCoreReady,
  hideToastPanel: () => hidePanel('toast'),
  showSettings,
  readSelection,
  copySelection,
  showMenu: (items, at) => showMenu(items, at),
  hideFloatingButton: () => buttonController.hide(),
  loadTranslateTo,
});

export const buttonController = createButtonController({
  readSelection,
  copyMenuEnabled,
  copySelection,
  clipboardText,
  showButton,
  hideButton,
  openMenu: (options) => toastController.openActionMenu(options),
  showEmptySelection: () =>
    toastController.showToast({ kind: 'error', message: errorMessage('empty_selection'), settingsRelated: false, canRetry: false }),
  isRtl: () => uiDirection() === 'rtl',
  isBusy: () => orchestrator.isRunning(),
});

const desktopConfigPusher = createDesktopConfigPusher({ setDesktopConfig });

export const hotkeys = hotkeyManager({
  register: registerShortcut,
  unregister: unregisterShortcut,
  onFix: () => void orchestrator.run({ action: 'fix', source: 'hotkey' }),
  onMenu: () => void toastController.openActionMenu({}).catch(() => trace('menu: could not be opened')),
});

export const trayController = createTrayController({
  setTrayLabels,
  setTrayStatus,
  setTrayActions,
  setPaused,
  holdHotkeys: (on) => hotkeys.hold('paused', on),
  labels: trayLabels,
  loadTranslateTo,
  runAction: ({ action, targetLanguage }) => void orchestrator.run({ action, targetLanguage, source: 'tray' }),
  now: () => Date.now(),
  pauseForMs,
});

export const servicesAnswerer = createServicesAnswerer({
  onService,
  sendResult,
  announceReady,
  runService: (request) => orchestrator.runService(request),
  resultWentNowhere: () => orchestrator.serviceResultWentNowhere(),
  isPaused: () => trayController.isPaused(),
  loadTranslateTo,
});

const core = createCoreStart({
  onToastAction,
  onToastReady,
  onMenuPick,
  onSelectionGesture,
  onDoubleCopy,
  onDismiss,
  onButtonClick,
  onTray,
  toastController,
  buttonController,
  trayController,
  servicesAnswerer,
  hotkeys,
  desktopConfigPusher,
  setHotkeysSuspended,
  watchHotkeysSuspended,
  setPaused,
  unregisterAllShortcuts,
  loadDesktopSettings,
  watchDesktopSettings,
  watchSettings,
  loadSettings,
  everStored,
  enableLaunchAtLogin: autostartEnable,
  updateDesktopSettings,
  axTrusted,
  showSettings,
  // The end-to-end build can start the page as on a desktop with a tray.
  trayShown: globalThis.location?.hash === '#assume-tray' ? async () => true : trayShown,
  providerReady: async () => providerReady(await loadSettings(), loadApiKeys),
  fetchHealth: (url) => fetch(url, { method: 'GET' }),
  healthUrl: `${hostedServiceUrl}/v1/health`,
});

trace('page started');
// The end-to-end build can load this page with its start held, so that the
// tests of the layers below play the core page's part themselves.
if (globalThis.location?.hash === '#hold-start') trace('core: the start is held');
else
  void core.start().then(() =>
    // After the toast's own draw ahead, one look of the settings page's
    // fonts per turn, so that no turn keeps a rewrite waiting long; then the
    // rewrite's own code, in a turn of its own.
    setTimeout(
      () =>
        void warmSettingsFonts({
          doc: document,
          lang: uiLanguage(),
          text: `${getMessageOrKey('options_title')} 0123456789`,
          next: (step) => setTimeout(step, settingsFontsGapMs),
        })
          .then(() => new Promise((turn) => setTimeout(turn, settingsFontsGapMs)))
          .then(() => warmUpRewrite().catch(() => false))
          .then((whole) => whole || trace('core: the rewrite warm-up stopped short')),
      settingsFontsAfterMs,
    ),
  );

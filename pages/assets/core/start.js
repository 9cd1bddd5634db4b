// How the core page starts: it subscribes to the native events, brings the
// native side into line with the stored settings (hotkeys, tray, desktop
// configuration, launch at login), asks for the Accessibility permission when
// it is missing, and warms up the hosted service. Every dependency is passed
// in, so the order can be checked under Node with one recorder of calls.

import { trace as pageTrace } from '../lib/bridge.js';
import { effectiveExclusions } from '../lib/desktop_settings_schema.js';
import { swallow, thrownKind } from '../lib/failures.js';

/** @typedef {import('../lib/desktop_settings_schema.js').DesktopSettings} DesktopSettings */

/** The second look at the hosted service comes this long after the first. */
export const secondWarmUpAfterMs = 20_000;

/**
 * Without a tray, a start that is not the first waits this long before it
 * opens the settings window: a panel started with the session may register
 * its tray after us.
 */
export const trayGraceMs = 5_000;

/** The provider id of the hosted service, the only one the start warms up. */
const hostedProvider = 'cloud';

/**
 * Awaits a call and logs `line` when it fails; the start goes on.
 * @param {() => unknown} call @param {string} line @param {(line: string) => void} trace
 */
async function tolerate(call, line, trace) {
  try {
    await call();
  } catch {
    trace(line);
  }
}

/**
 * The part of the desktop settings the native side acts on.
 * @param {DesktopSettings} settings
 */
export function desktopConfig(settings) {
  return {
    floatingButton: settings.floatingButton,
    // The native side takes whole milliseconds only; one stored fraction
    // must not switch every gesture off.
    buttonDelayMs: Math.round(settings.buttonDelayMs),
    doubleCopy: settings.doubleCopy,
    excluded: effectiveExclusions(settings),
  };
}

/**
 * @param {{ setDesktopConfig: (config: unknown) => Promise<unknown>, trace?: (line: string) => void }} deps
 */
export function createDesktopConfigPusher({ setDesktopConfig, trace = pageTrace }) {
  return {
    /** @param {DesktopSettings} settings */
    async apply(settings) {
      try {
        await setDesktopConfig(desktopConfig(settings));
      } catch {
        trace('config: the desktop settings did not reach the listener');
      }
    },
  };
}

/**
 * @typedef {object} CoreStartDeps
 * @property {(h: (action: any) => void) => Promise<unknown>} onToastAction
 * @property {(h: () => void) => Promise<unknown>} onToastReady
 * @property {(h: (id: string) => void) => Promise<unknown>} onMenuPick
 * @property {(h: (at: {x: number, y: number}) => void) => Promise<unknown>} onSelectionGesture
 * @property {(h: (copied: {x: number, y: number, changeCount: number}) => void) => Promise<unknown>} onDoubleCopy
 * @property {(h: (reason: string) => void) => Promise<unknown>} onDismiss
 * @property {(h: () => void) => Promise<unknown>} onButtonClick
 * @property {(h: (pick: {item: string, id?: string}) => void) => Promise<unknown>} onTray
 * @property {Pick<import('./toast_controller.js').ToastController, 'handleToastAction' | 'markToastReady' | 'handleMenuPick' | 'announceCoreReady'>} toastController
 * @property {Pick<import('./button_controller.js').ButtonController, 'handleGesture' | 'handleDoubleCopy' | 'handleDismiss' | 'handleClick'>} buttonController
 * @property {Pick<import('./tray_controller.js').TrayController, 'runAction' | 'handle' | 'start' | 'pushActions'>} trayController
 * @property {{ start: () => Promise<unknown>, announceAgain: () => Promise<unknown> }} servicesAnswerer
 * @property {{ apply: (settings: DesktopSettings) => Promise<unknown>, hold: (reason: string, on: boolean) => Promise<unknown> }} hotkeys
 * @property {{ apply: (settings: DesktopSettings) => Promise<unknown> }} desktopConfigPusher
 * @property {(on: boolean) => Promise<unknown>} setHotkeysSuspended
 * @property {(h: (on: boolean) => void) => unknown} watchHotkeysSuspended
 * @property {(until: null) => Promise<unknown>} setPaused
 * @property {() => Promise<unknown>} unregisterAllShortcuts
 * @property {() => Promise<DesktopSettings>} loadDesktopSettings
 * @property {(h: (settings: DesktopSettings) => void) => unknown} watchDesktopSettings
 * @property {(h: (settings: {provider: string}) => void) => unknown} watchSettings
 * @property {() => Promise<{provider: string}>} loadSettings the rewriting settings
 * @property {() => Promise<boolean>} everStored
 * @property {() => Promise<unknown>} enableLaunchAtLogin
 * @property {(patch: Partial<DesktopSettings>) => Promise<unknown>} updateDesktopSettings
 * @property {() => Promise<boolean>} axTrusted
 * @property {() => Promise<unknown>} showSettings
 * @property {() => Promise<unknown>} trayShown whether the desktop can show the icon
 * @property {() => Promise<boolean>} providerReady whether the chosen provider has what a request needs
 * @property {(url: string) => Promise<unknown>} fetchHealth a GET of the URL
 * @property {string} healthUrl
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 */

/** @param {CoreStartDeps} deps */
export function createCoreStart(deps) {
  const {
    toastController,
    buttonController,
    trayController,
    servicesAnswerer,
    hotkeys,
    desktopConfigPusher,
    trace = pageTrace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
  } = deps;

  /** @returns {Promise<boolean>} whether this is the first start, with nothing stored yet */
  async function launchAtLoginOnFreshInstall() {
    let stored;
    try {
      stored = await deps.everStored();
    } catch {
      trace('login item: the settings could not be read, leaving it alone');
      return false;
    }
    // The user's stored choice stands, even when it is off.
    if (stored) return false;
    let enabled = true;
    try {
      await deps.enableLaunchAtLogin();
    } catch {
      trace('login item: the desktop would not take it');
      enabled = false;
    }
    // This first write also marks the settings as stored; the watcher pushes them on.
    await tolerate(() => deps.updateDesktopSettings({ launchAtLogin: enabled }), 'login item: the settings could not be written', trace);
    if (enabled) trace('login item: a fresh install, Ortavo will open at login');
    return true;
  }

  // A failed question counts as a tray: the window must not open on a guess.
  const trayShown = () => deps.trayShown().then((shown) => shown !== false, () => true);

  /** @param {string} line */
  async function openSettings(line) {
    trace(line);
    await tolerate(() => deps.showSettings(), 'tray: the settings window did not open', trace);
  }

  /**
   * Without a tray the settings window is the only way in: it opens on the
   * first start, and on a later one while no provider is set up.
   * @param {boolean} firstRun
   */
  async function openWithoutTray(firstRun) {
    if (await trayShown()) return;
    if (firstRun) {
      await openSettings('tray: none on this desktop, so the settings window opens on this first start');
      return;
    }
    setTimeout(async () => {
      if (await trayShown()) return;
      const ready = await deps.providerReady().catch(() => true);
      if (!ready) await openSettings('tray: none on this desktop and no provider set up, so the settings window opens');
    }, trayGraceMs);
  }

  async function checkAccessibility() {
    let trusted = false;
    try {
      trusted = (await deps.axTrusted()) === true;
    } catch {
      trusted = false;
    }
    if (trusted) return;
    // The settings window's Accessibility card asks for it.
    try {
      await deps.showSettings();
    } catch {
      // Nothing more to do without a window.
    }
  }

  /** @param {string} label */
  async function warmUpCheck(label) {
    trace(`warm-up: ${label}`);
    try {
      await deps.fetchHealth(deps.healthUrl);
      trace(`warm-up: ${label} done`);
    } catch {
      trace(`warm-up: ${label} failed`);
    }
  }

  // Only the hosted service is warmed, and only while it is the chosen
  // provider: someone who picked a local server expects no traffic elsewhere.
  // Unknown until the start reaches its warm-up step, so no change can
  // warm it before "core: ready".
  /** @type {string | undefined} */
  let provider;

  function warmUp() {
    void warmUpCheck('health check');
    setTimeout(() => {
      if (provider === hostedProvider) void warmUpCheck('second check');
    }, secondWarmUpAfterMs);
  }

  /** @param {string} next the provider now chosen */
  function providerChosen(next) {
    const before = provider;
    provider = next;
    if (next === hostedProvider && before !== hostedProvider) warmUp();
  }

  /** Every step awaited before the next; a throw ends the start where it is. */
  async function run() {
    trace('core: starting');
    await deps.onToastAction((action) => void toastController.handleToastAction(action));
    await deps.onToastReady(() => {
      trace('toast is ready');
      toastController.markToastReady();
    });
    await deps.onMenuPick((id) => void toastController.handleMenuPick(id));
    await deps.onSelectionGesture((at) =>
      swallow(() => buttonController.handleGesture(at), () => trace('button: the gesture went nowhere')),
    );
    await deps.onDoubleCopy((copied) =>
      swallow(() => buttonController.handleDoubleCopy(copied), () => trace('double copy: went nowhere')),
    );
    await deps.onDismiss((reason) => void buttonController.handleDismiss(reason));
    await deps.onButtonClick(() =>
      swallow(() => buttonController.handleClick(), () => trace('button: the click went nowhere')),
    );
    await deps.onTray((pick) => {
      if (pick?.item === 'action') trayController.runAction(pick.id ?? '');
      else trayController.handle(pick?.item);
    });
    await servicesAnswerer.start();
    await toastController.announceCoreReady();
    await tolerate(() => deps.setHotkeysSuspended(false), 'hotkeys: could not clear the suspension', trace);
    deps.watchHotkeysSuspended((on) => void hotkeys.hold('recording', on).catch(() => {}));
    await tolerate(() => deps.setPaused(null), 'core: could not clear a pause from an earlier page', trace);
    await tolerate(() => deps.unregisterAllShortcuts(), 'core: could not release the earlier shortcuts', trace);

    // A change that lands before the first apply below is newer than what was
    // read: whatever is applied or pushed from here on is the newest record.
    let newest = await deps.loadDesktopSettings();
    deps.watchDesktopSettings((settings) => {
      newest = settings;
      void hotkeys.apply(settings).catch(() => {});
      void desktopConfigPusher.apply(settings);
      void servicesAnswerer.announceAgain().catch(() => {});
    });
    await hotkeys.apply(newest);
    await trayController.start();
    deps.watchSettings((settings) => {
      void trayController.pushActions();
      if (provider !== undefined) providerChosen(settings.provider);
    });
    await desktopConfigPusher.apply(newest);
    const firstRun = await launchAtLoginOnFreshInstall();
    await checkAccessibility();
    await openWithoutTray(firstRun);
    trace('core: ready');
    // A store that cannot be read is no reason to reach another host.
    providerChosen(await deps.loadSettings().then((s) => s.provider, () => ''));
  }

  return {
    async start() {
      try {
        await run();
      } catch (thrown) {
        trace(`core: failed to start (${thrownKind(thrown)})`);
      }
    },
  };
}

// Everything the Desktop card does apart from drawing: it loads and follows
// the desktop settings, saves each change, records shortcuts (letting go of
// the core page's shortcuts meanwhile), names the quiet apps, runs the app
// picker, mirrors launch at login and asks for the diagnostics line. The card
// component draws `state()` and calls the methods below.

import { watchStoredKey } from '../lib/stored_keys.js';
import { sameAccelerator, acceleratorFromKey } from './accelerator.js';
import { createDelayOverride } from './delay_slider.js';
import { addition, excludedView, idsToName, namesFrom, removal } from './excluded_apps.js';

/** @typedef {import('../lib/desktop_settings_schema.js').DesktopSettings} DesktopSettings */
/** @typedef {import('../lib/hotkey_manager.js').HotkeySlot} HotkeySlot */
/** @typedef {import('../lib/desktop_settings.js').ChangeListener} ChangeListener */
/** @typedef {import('./accelerator.js').KeyPress} KeyPress */
/** @typedef {import('./excluded_apps.js').ExcludedRow} ExcludedRow */
/** @typedef {import('./excluded_apps.js').ExcludedView} ExcludedView */

/** How often a visible page asks for the diagnostics line. */
export const diagnosticsEveryMs = 5_000;

const hotkeyErrorKey = 'hotkeyError';

/**
 * @typedef {object} DesktopCardState
 * @property {DesktopSettings | null} settings as stored; null until loaded
 * @property {number} delayMs what the delay slider shows
 * @property {{ granted: boolean, secureInput: boolean } | null} diagnostics
 * @property {boolean} launchAtLogin the switch as shown
 * @property {HotkeySlot | null} recording
 * @property {HotkeySlot | null} sameError the slot that last picked the other's shortcut
 * @property {HotkeySlot | null} hotkeyError the slot the core page could not register
 * @property {Readonly<Record<string, string>>} names application names by bundle id
 * @property {ExcludedView | null} excluded the quiet-apps list as drawn; null until loaded
 * @property {boolean} defaultsOpen whether the group of defaults is open
 * @property {boolean} pickerOpen
 * @property {unknown[]} running the running applications once listed
 */

/**
 * @typedef {object} DesktopCardDeps
 * @property {() => Promise<DesktopSettings>} loadDesktopSettings
 * @property {(callback: (settings: DesktopSettings) => void) => () => void} watchDesktopSettings
 * @property {(patch: Partial<DesktopSettings>) => Promise<DesktopSettings>} updateDesktopSettings
 * @property {(suspended: boolean) => Promise<void>} setHotkeysSuspended
 * @property {{ local: { get: (keys: string) => Promise<Record<string, unknown>> },
 *   onChanged: { addListener: (l: ChangeListener) => void, removeListener: (l: ChangeListener) => void } }} storage
 * @property {() => Promise<unknown>} axTrusted
 * @property {() => Promise<unknown>} secureInputEnabled
 * @property {() => Promise<unknown>} runningApps
 * @property {(bundleIds: string[]) => Promise<unknown>} appNames
 * @property {() => Promise<boolean>} autostartIsEnabled
 * @property {() => Promise<void>} autostartEnable
 * @property {() => Promise<void>} autostartDisable
 * @property {(line: string) => void} trace
 * @property {(fn: () => void, ms: number) => unknown} [setTimeout]
 * @property {(id: any) => void} [clearTimeout]
 * @property {(fn: () => void, ms: number) => unknown} [setInterval]
 * @property {(id: any) => void} [clearInterval]
 */

/** @param {unknown} value @returns {HotkeySlot | null} */
function noteSlot(value) {
  const which = typeof value === 'object' && value !== null ? /** @type {{ which?: unknown }} */ (value).which : null;
  return which === 'fix' || which === 'menu' ? which : null;
}

/** @param {readonly string[]} a @param {readonly string[]} b */
const sameList = (a, b) => a === b || (a.length === b.length && a.every((item, i) => item === b[i]));

/** @param {HotkeySlot} slot */
const hotkeyField = (slot) => (slot === 'fix' ? 'fixHotkey' : 'menuHotkey');

/**
 * Calls and counts a failure, whether it throws or rejects, as false.
 * @param {() => Promise<unknown>} ask
 */
async function yes(ask) {
  try {
    return (await ask()) === true;
  } catch {
    return false;
  }
}

/** @param {DesktopCardDeps} deps */
export function createDesktopCard(deps) {
  const {
    loadDesktopSettings,
    watchDesktopSettings,
    updateDesktopSettings,
    setHotkeysSuspended,
    storage,
    axTrusted,
    secureInputEnabled,
    runningApps,
    appNames,
    autostartIsEnabled,
    autostartEnable,
    autostartDisable,
    trace,
    setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout = (id) => globalThis.clearTimeout(id),
    setInterval = (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval = (id) => globalThis.clearInterval(id),
  } = deps;

  /** @type {DesktopSettings | null} */
  let settings = null;
  /** @type {DesktopCardState['diagnostics']} */
  let diagnostics = null;
  let launchAtLogin = false;
  /** @type {HotkeySlot | null} */
  let recording = null;
  /** @type {HotkeySlot | null} */
  let sameError = null;
  /** @type {HotkeySlot | null} */
  let hotkeyError = null;
  /** @type {Readonly<Record<string, string>>} */
  let names = {};
  let pickerOpen = false;
  /** @type {unknown[]} */
  let running = [];
  // Drawn again only when the lists or the names change, never for a switch.
  /** @type {ExcludedView | null} */
  let excluded = null;
  /** @type {{ excluded: string[], removedBuiltins: string[], names: Readonly<Record<string, string>> } | null} */
  let excludedFrom = null;
  // The defaults are many and rarely looked at: closed until asked for.
  let defaultsOpen = false;

  // Answers that can overtake each other are matched to the question still
  // standing; an older one is dropped.
  /** @type {string[] | null} */
  let namesAsked = null;
  let namesGeneration = 0;
  let pickerGeneration = 0;
  let loginGeneration = 0;
  let settingsFollowed = false;
  let noteFollowed = false;
  let disposed = false;
  /** @type {unknown} */
  let diagnosticsTimer = null;
  /** @type {(() => void) | null} */
  let stopWatching = null;

  /** @type {Set<(state: DesktopCardState) => void>} */
  const subscribers = new Set();

  function makeSnapshot() {
    return {
      settings,
      delayMs: settings ? delay.shown(settings.buttonDelayMs) : 0,
      diagnostics,
      launchAtLogin,
      recording,
      sameError,
      hotkeyError,
      names,
      excluded,
      defaultsOpen,
      pickerOpen,
      running,
    };
  }

  function drawExcluded() {
    if (!settings) return;
    const from = excludedFrom;
    const same =
      from !== null &&
      from.names === names &&
      sameList(from.excluded, settings.excluded) &&
      sameList(from.removedBuiltins, settings.removedBuiltins);
    // The lists of the shown record only: an equal older copy is let go.
    excludedFrom = { excluded: settings.excluded, removedBuiltins: settings.removedBuiltins, names };
    if (!same) excluded = excludedView(settings, names);
  }

  // A new snapshot on every change, even one that changes no value: a control
  // the user flipped is then drawn again from the stored value.
  function changed() {
    if (disposed) return;
    drawExcluded();
    snapshot = makeSnapshot();
    for (const subscriber of [...subscribers]) subscriber(snapshot);
  }

  const delay = createDelayOverride({
    save: (ms) => save({ buttonDelayMs: ms }),
    onChange: changed,
    setTimeout,
    clearTimeout,
  });
  /** @type {DesktopCardState} */
  let snapshot = makeSnapshot();

  /** @param {DesktopSettings} record */
  function show(record) {
    settings = record;
    delay.settled(record.buttonDelayMs);
    askNames(record);
    changed();
  }

  /**
   * Saves a change; the card then shows what was stored.
   * @param {Partial<DesktopSettings>} patch
   * @returns {Promise<boolean>} whether it was stored
   */
  async function save(patch) {
    try {
      const record = await updateDesktopSettings(patch);
      if (!disposed) show(record);
      return true;
    } catch {
      trace('settings: the desktop settings could not be written');
      changed();
      return false;
    }
  }

  // The list edits are made from the lists as stored, one after another, so
  // two quick clicks never save over each other.
  /** @type {Promise<unknown>} */
  let listEdits = Promise.resolve();

  /** @param {(current: DesktopSettings) => Partial<DesktopSettings> | null} edit */
  function saveEdit(edit) {
    listEdits = listEdits.then(() => {
      const patch = settings && !disposed ? edit(settings) : null;
      return patch ? save(patch) : false;
    });
  }

  /** @param {DesktopSettings} record */
  function askNames(record) {
    const ids = idsToName(record);
    if (namesAsked && sameList(ids, namesAsked)) return;
    namesAsked = ids;
    const generation = ++namesGeneration;
    const settle = (/** @type {Record<string, string>} */ found) => {
      if (generation !== namesGeneration) return;
      names = found;
      changed();
    };
    Promise.resolve()
      .then(() => appNames(ids))
      .then(
        (answer) => settle(namesFrom(answer)),
        () => {
          if (generation !== namesGeneration) return;
          trace('settings: the desktop could not name the excluded apps');
          settle({});
        },
      );
  }

  /** @param {boolean} suspended */
  function suspend(suspended) {
    setHotkeysSuspended(suspended).catch(() =>
      trace(suspended ? 'settings: the hotkeys could not be suspended' : 'settings: the hotkeys could not be released'),
    );
  }

  // Recording over for whatever reason: the core page takes its shortcuts back.
  function stopRecording() {
    const was = recording;
    recording = null;
    if (was !== null) changed();
    suspend(false);
  }

  async function askDiagnostics() {
    // The secure-input check takes hold of the keyboard for a moment, which
    // takes the focus from the page and would end a recording.
    if (recording !== null) return;
    const [granted, secureInput] = await Promise.all([yes(axTrusted), yes(secureInputEnabled)]);
    if (disposed) return;
    diagnostics = { granted, secureInput };
    changed();
  }

  function stopDiagnostics() {
    if (diagnosticsTimer !== null) clearInterval(diagnosticsTimer);
    diagnosticsTimer = null;
  }

  function startDiagnostics() {
    stopDiagnostics();
    void askDiagnostics();
    diagnosticsTimer = setInterval(() => void askDiagnostics(), diagnosticsEveryMs);
  }

  /** @param {unknown} value */
  const onNoteChanged = (value) => {
    noteFollowed = true;
    hotkeyError = noteSlot(value);
    changed();
  };
  /** @type {(() => void) | null} */
  let stopNote = null;

  async function loadSettings() {
    try {
      const record = await loadDesktopSettings();
      // A change heard meanwhile is newer than what was read.
      if (!settingsFollowed && !disposed) show(record);
    } catch {
      trace('settings: the desktop settings could not be read');
    }
  }

  async function readNote() {
    try {
      const stored = await storage.local.get(hotkeyErrorKey);
      if (noteFollowed || disposed) return;
      hotkeyError = noteSlot(stored[hotkeyErrorKey]);
      changed();
    } catch {
      trace('settings: the hotkey note could not be read');
    }
  }

  async function askLogin() {
    const generation = loginGeneration;
    try {
      const enabled = await autostartIsEnabled();
      if (generation !== loginGeneration || disposed) return;
      launchAtLogin = enabled === true;
      changed();
    } catch {
      trace('settings: could not ask whether Ortavo opens at login');
    }
  }

  return {
    /** @returns {DesktopCardState} */
    state: () => snapshot,

    /** @param {(state: DesktopCardState) => void} subscriber @returns {() => void} */
    subscribe(subscriber) {
      subscribers.add(subscriber);
      return () => void subscribers.delete(subscriber);
    },

    /** The card is up: load, follow and ask. @param {boolean} visible */
    start(visible) {
      suspend(false);
      stopWatching = watchDesktopSettings((record) => {
        settingsFollowed = true;
        show(record);
      });
      stopNote = watchStoredKey(storage.onChanged, 'local', hotkeyErrorKey, onNoteChanged);
      void loadSettings();
      void readNote();
      void askLogin();
      if (visible) startDiagnostics();
      else void askDiagnostics();
    },

    /** @param {boolean} visible */
    setVisible(visible) {
      if (visible) {
        startDiagnostics();
        return;
      }
      stopDiagnostics();
      stopRecording();
    },

    /** The page is being unloaded: nothing after this is sure to run. */
    pageHide() {
      delay.commit();
      stopRecording();
    },

    /** The card goes away: a pending delay is saved, the shortcuts are given back. */
    dispose() {
      if (disposed) return;
      delay.dispose();
      stopRecording();
      disposed = true;
      stopDiagnostics();
      stopWatching?.();
      stopNote?.();
      subscribers.clear();
    },

    /** @param {boolean} on */
    setFloatingButton: (on) => void save({ floatingButton: on }),
    /** @param {boolean} on */
    setDoubleCopy: (on) => void save({ doubleCopy: on }),

    /** @param {number} ms */
    moveDelay: (ms) => delay.move(ms),
    commitDelay: () => delay.commit(),

    /** @param {HotkeySlot} slot */
    startRecording(slot) {
      const wasRecording = recording !== null;
      recording = slot;
      sameError = null;
      changed();
      if (!wasRecording) suspend(true);
    },

    /**
     * A key went down on a recording button.
     * @param {HotkeySlot} slot @param {KeyPress} press
     */
    recordKey(slot, press) {
      if (recording !== slot || !settings) return;
      const outcome = acceleratorFromKey(press);
      if (outcome.kind === 'ignore') return;
      if (outcome.kind === 'cancel') {
        sameError = null;
        stopRecording();
        return;
      }
      const other = settings[hotkeyField(slot === 'fix' ? 'menu' : 'fix')];
      const taken = sameAccelerator(outcome.accelerator, other);
      sameError = taken ? slot : null;
      stopRecording();
      if (!taken) void save({ [hotkeyField(slot)]: outcome.accelerator });
    },

    /** Focus left a recording button. @param {HotkeySlot} slot */
    cancelRecording(slot) {
      if (recording !== slot) return;
      sameError = null;
      stopRecording();
    },

    /** @param {HotkeySlot} slot */
    clearHotkey(slot) {
      sameError = null;
      changed();
      void save({ [hotkeyField(slot)]: null });
    },

    /** @param {Pick<ExcludedRow, 'pattern' | 'builtin'>} row */
    removeExcluded: (row) => saveEdit((current) => removal(current, row)),

    resetBuiltins: () => saveEdit(() => ({ removedBuiltins: [] })),

    toggleDefaults() {
      defaultsOpen = !defaultsOpen;
      changed();
    },

    openPicker() {
      if (excluded?.full) return;
      pickerOpen = true;
      running = [];
      changed();
      const generation = ++pickerGeneration;
      Promise.resolve()
        .then(() => runningApps())
        .then(
          (answer) => {
            if (generation !== pickerGeneration || !pickerOpen) return;
            running = Array.isArray(answer) ? answer : [];
            changed();
          },
          () => trace('settings: could not list the running apps'),
        );
    },

    closePicker() {
      pickerOpen = false;
      running = [];
      changed();
    },

    /** @param {string} bundleId */
    pick(bundleId) {
      pickerOpen = false;
      running = [];
      changed();
      saveEdit((current) => addition(current, bundleId));
    },

    /** @param {boolean} on */
    async setLaunchAtLogin(on) {
      const generation = ++loginGeneration;
      launchAtLogin = on;
      changed();
      try {
        await (on ? autostartEnable() : autostartDisable());
      } catch {
        trace('settings: the login item could not be changed');
        if (generation === loginGeneration) launchAtLogin = !on;
        changed();
        return;
      }
      await save({ launchAtLogin: on });
    },
  };
}

/** @typedef {ReturnType<typeof createDesktopCard>} DesktopCard */

// The Desktop card: the floating button and its delay, the double copy, the
// two shortcuts, the apps where Ortavo stays quiet, launch at login and the
// diagnostics line. What it does lives in desktop_card_state.js; this draws
// it. Application names and ids come from other programs: text only.

import { useEffect, useId, useMemo, useState } from 'preact/hooks';

import {
  appNames,
  axTrusted,
  extensionApi,
  getMessageOrKey,
  runningApps,
  secureInputEnabled,
  trace,
} from '../lib/common.js';
import {
  loadDesktopSettings,
  setHotkeysSuspended,
  updateDesktopSettings,
  watchDesktopSettings,
} from '../lib/desktop_settings.js';
import { maxButtonDelayMs } from '../lib/desktop_settings_schema.js';
import { autostartDisable, autostartEnable, autostartIsEnabled } from '../lib/shell_services.js';
import { showAccelerator } from './accelerator.js';
import { createDesktopCard } from './desktop_card_state.js';
import { pickableApps } from './excluded_apps.js';
import { Card, Muted, Row, Switch } from './ui.jsx';

/** @typedef {import('./desktop_card_state.js').DesktopCard} DesktopCardModel */
/** @typedef {import('./desktop_card_state.js').DesktopCardState} DesktopCardState */
/** @typedef {import('../lib/hotkey_manager.js').HotkeySlot} HotkeySlot */
/** @typedef {import('./excluded_apps.js').ExcludedRow} ExcludedRow */

const delayStepMs = 50;
const copyShortcut = 'Ctrl+C';

const pageVisible = () => document.visibilityState === 'visible';

export function DesktopCard() {
  const card = useMemo(
    () =>
      createDesktopCard({
        loadDesktopSettings,
        watchDesktopSettings,
        updateDesktopSettings,
        setHotkeysSuspended,
        storage: extensionApi.storage,
        axTrusted,
        secureInputEnabled,
        runningApps,
        appNames,
        autostartIsEnabled,
        autostartEnable,
        autostartDisable,
        trace,
      }),
    [],
  );
  const [state, setState] = useState(card.state);

  useEffect(() => {
    const unsubscribe = card.subscribe(setState);
    const onVisibility = () => card.setVisible(pageVisible());
    const onPageHide = () => card.pageHide();
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('pagehide', onPageHide);
    card.start(pageVisible());
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pagehide', onPageHide);
      unsubscribe();
      card.dispose();
    };
  }, [card]);

  const { settings } = state;
  if (!settings) return null;
  const t = getMessageOrKey;

  return (
    <div id="desktop-card">
      <Card title={t('desktop_section_title')}>
        <Switch
          id="desktop-floating-button"
          label={t('desktop_floating_button')}
          help={t('desktop_floating_button_help')}
          checked={settings.floatingButton}
          onChange={card.setFloatingButton}
        />
        <DelaySlider card={card} value={state.delayMs} disabled={!settings.floatingButton} />
        <Switch
          id="desktop-double-copy"
          label={t('desktop_double_copy', copyShortcut)}
          help={t('desktop_double_copy_help')}
          checked={settings.doubleCopy}
          onChange={card.setDoubleCopy}
        />
        <Recorder card={card} state={state} slot="fix" label={t('desktop_hotkey_fix')} />
        <Recorder card={card} state={state} slot="menu" label={t('desktop_hotkey_menu')} />
        <ExcludedApps card={card} state={state} />
        <Switch
          id="desktop-launch-at-login"
          label={t('desktop_launch_at_login')}
          help={t('desktop_launch_at_login_help')}
          checked={state.launchAtLogin}
          onChange={(on) => void card.setLaunchAtLogin(on)}
        />
        <Diagnostics diagnostics={state.diagnostics} />
      </Card>
    </div>
  );
}

/** @param {{ card: DesktopCardModel, value: number, disabled: boolean }} props */
function DelaySlider({ card, value, disabled }) {
  const shown = getMessageOrKey('desktop_button_delay_value', String(value));
  return (
    <div class="field">
      <label for="desktop-button-delay">{getMessageOrKey('desktop_button_delay')}</label>
      <div class="slider-row">
        <input
          type="range"
          id="desktop-button-delay"
          min={0}
          max={maxButtonDelayMs}
          step={delayStepMs}
          value={value}
          disabled={disabled}
          aria-valuetext={shown}
          onInput={(e) => card.moveDelay(Number(/** @type {HTMLInputElement} */ (e.currentTarget).value))}
          onPointerUp={card.commitDelay}
          onKeyUp={card.commitDelay}
          onBlur={card.commitDelay}
        />
        <span class="slider-value" aria-hidden="true">
          {shown}
        </span>
      </div>
    </div>
  );
}

/**
 * @param {{ card: DesktopCardModel, state: DesktopCardState, slot: HotkeySlot, label: string }} props
 */
function Recorder({ card, state, slot, label }) {
  const labelId = useId();
  const settings = /** @type {NonNullable<DesktopCardState['settings']>} */ (state.settings);
  const shortcut = slot === 'fix' ? settings.fixHotkey : settings.menuHotkey;
  const recording = state.recording === slot;
  const error =
    state.sameError === slot
      ? getMessageOrKey('desktop_hotkey_same')
      : state.hotkeyError === slot
        ? getMessageOrKey('desktop_hotkey_conflict')
        : null;
  const text = recording
    ? getMessageOrKey('desktop_hotkey_record')
    : shortcut !== null
      ? showAccelerator(shortcut)
      : getMessageOrKey('desktop_hotkey_none');
  const errorId = `hotkey-${slot}-error`;

  /** @param {KeyboardEvent} e */
  const onKeyDown = (e) => {
    // Asked of the card, not of the last drawing: a key may come before it.
    if (card.state().recording !== slot) return;
    e.preventDefault();
    e.stopPropagation();
    card.recordKey(slot, e);
  };

  return (
    <div class="field">
      <label id={labelId}>{label}</label>
      <div class="recorder" role="group" aria-labelledby={labelId}>
        <button
          type="button"
          class="recorder-button"
          id={`hotkey-${slot}`}
          aria-pressed={recording ? 'true' : 'false'}
          aria-describedby={error ? errorId : undefined}
          onClick={(e) => {
            e.currentTarget.focus();
            card.startRecording(slot);
          }}
          onKeyDown={onKeyDown}
          onBlur={() => card.cancelRecording(slot)}
        >
          {text}
        </button>
        {shortcut !== null ? (
          <button type="button" id={`hotkey-${slot}-clear`} onClick={() => card.clearHotkey(slot)}>
            {getMessageOrKey('desktop_hotkey_clear')}
          </button>
        ) : null}
      </div>
      {error ? (
        <p class="recorder-error" id={errorId} role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

/**
 * A row's title; the id inside "All apps starting with …" stays one
 * left-to-right run in a right-to-left text, so its dot stays at its end.
 * @param {{ pattern: string, title: string }} row
 */
function titleText(row) {
  if (!row.pattern.endsWith('*')) return row.title;
  const id = row.pattern.slice(0, -1);
  const at = id === '' ? -1 : row.title.lastIndexOf(id);
  if (at < 0) return row.title;
  return [row.title.slice(0, at), <bdi key="id">{id}</bdi>, row.title.slice(at + id.length)];
}

/** @param {{ card: DesktopCardModel, rows: ExcludedRow[] }} props */
function ExcludedRows({ card, rows }) {
  return rows.map((row, i) => (
    <li key={`${row.builtin ? 'b' : 'u'}${i}:${row.pattern}`} class={row.builtin ? 'app-row builtin' : 'app-row'}>
      <span class="app-title">
        <span class="app-name">{titleText(row)}</span>
        {row.bundleId !== null ? <bdi class="app-id">{row.bundleId}</bdi> : null}
      </span>
      {row.builtin ? <span class="tag">{getMessageOrKey('desktop_excluded_builtin')}</span> : null}
      <button type="button" class="remove" aria-label={row.removeName} onClick={() => card.removeExcluded(row)}>
        {getMessageOrKey('desktop_excluded_remove')}
      </button>
    </li>
  ));
}

/** @param {{ card: DesktopCardModel, state: DesktopCardState }} props */
function ExcludedApps({ card, state }) {
  const titleId = useId();
  const settings = /** @type {NonNullable<DesktopCardState['settings']>} */ (state.settings);
  const view = /** @type {NonNullable<DesktopCardState['excluded']>} */ (state.excluded);
  // The same elements while the view stands, so other changes of the card
  // leave the rows alone.
  const own = useMemo(() => <ExcludedRows card={card} rows={view.own} />, [card, view]);
  const defaults = useMemo(() => <ExcludedRows card={card} rows={view.defaults} />, [card, view]);
  const offered = useMemo(
    () => (state.pickerOpen ? pickableApps(state.running, settings) : []),
    [state.pickerOpen, state.running, settings.excluded, settings.removedBuiltins],
  );
  const addLabel = getMessageOrKey('desktop_excluded_add');
  return (
    <div class="field">
      <label id={titleId}>{getMessageOrKey('desktop_excluded_title')}</label>
      {view.own.length > 0 ? (
        <ul class="app-list" id="excluded-list" aria-labelledby={titleId}>
          {own}
        </ul>
      ) : null}
      {view.shownNote ? <Muted id="excluded-shown">{view.shownNote}</Muted> : null}
      {view.defaults.length > 0 ? (
        <div class="app-group">
          <button
            type="button"
            class="app-group-toggle"
            id="excluded-defaults"
            aria-expanded={state.defaultsOpen ? 'true' : 'false'}
            aria-controls={state.defaultsOpen ? 'excluded-defaults-list' : undefined}
            onClick={card.toggleDefaults}
          >
            {view.defaultsLabel}
          </button>
          {state.defaultsOpen ? (
            <ul class="app-list" id="excluded-defaults-list" aria-label={view.defaultsLabel}>
              {defaults}
            </ul>
          ) : null}
        </div>
      ) : null}
      <Row>
        <button
          type="button"
          id="excluded-add"
          aria-expanded={state.pickerOpen && !view.full ? 'true' : 'false'}
          aria-describedby={view.limitNote ? 'excluded-limit' : undefined}
          disabled={view.full}
          onClick={card.openPicker}
        >
          {addLabel}
        </button>
        {settings.removedBuiltins.length > 0 ? (
          <button type="button" id="excluded-reset" onClick={card.resetBuiltins}>
            {getMessageOrKey('desktop_excluded_reset')}
          </button>
        ) : null}
      </Row>
      {view.limitNote ? <Muted id="excluded-limit">{view.limitNote}</Muted> : null}
      {state.pickerOpen && !view.full ? (
        <div class="picker" id="excluded-picker" role="group" aria-label={addLabel}>
          {offered.map((app) => (
            <button type="button" class="picker-row" key={app.bundleId} onClick={() => card.pick(app.bundleId)}>
              <span class="app-name">{app.name}</span>
              <span class="app-id">{app.bundleId}</span>
            </button>
          ))}
          <button type="button" onClick={card.closePicker}>
            {getMessageOrKey('toast_close')}
          </button>
        </div>
      ) : null}
    </div>
  );
}

/** @param {{ diagnostics: DesktopCardState['diagnostics'] }} props */
function Diagnostics({ diagnostics }) {
  if (!diagnostics) return null;
  const access = getMessageOrKey(diagnostics.granted ? 'desktop_diag_ax_on' : 'desktop_diag_ax_off');
  const line = diagnostics.secureInput ? `${access} ${getMessageOrKey('desktop_diag_secure_input')}` : access;
  return (
    <div class="diag" id="desktop-diag">
      <Muted>{line}</Muted>
    </div>
  );
}

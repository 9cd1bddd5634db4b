// The settings page: the header with the save status, a note while the
// desktop has no tray, the Accessibility card while the permission is
// missing, the provider and Behavior cards once the settings are loaded, and
// the Desktop card.

import { useEffect, useMemo, useState } from 'preact/hooks';

import { loadApiKeys, loadSettings, setApiKey, updateSettings } from '../engine/settings.js';
import { axTrusted, getMessageOrKey, sessionKind, trace, trayShown } from '../lib/common.js';
import { waylandSessionOnce } from '../lib/session.js';
import { AccessibilityCard } from './accessibility_card.jsx';
import { createAutosave, isSaveFailure, saveStatusText } from './autosave.js';
import { createAxPoller } from './ax_poller.js';
import { BehaviorCard } from './behavior_card.jsx';
import { DesktopCard } from './desktop_card.jsx';
import { ProviderCard } from './provider_card.jsx';
import { Muted, Warning } from './ui.jsx';

/** @typedef {import('./autosave.js').SaveStatus} SaveStatus */
/** @typedef {import('./ax_poller.js').AxState} AxState */

/** @param {{ status: SaveStatus }} props */
function Header({ status }) {
  return (
    <header class="header">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true">
          O
        </span>
        <h1>Ortavo</h1>
      </div>
      <p id="save-status" class={isSaveFailure(status) ? 'save-status failed' : 'save-status'} role="status" aria-live="polite">
        {saveStatusText(status)}
      </p>
    </header>
  );
}

/** Whether the permission is granted, asked while the page is in view. */
function useAccessibility() {
  const [state, setState] = useState(/** @type {AxState} */ ('unknown'));
  useEffect(() => {
    const poller = createAxPoller({
      axTrusted,
      isVisible: () => document.visibilityState === 'visible',
      onState: setState,
    });
    const onVisibility = () => poller.visibilityChanged();
    document.addEventListener('visibilitychange', onVisibility);
    poller.start();
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      poller.stop();
    };
  }, []);
  return state;
}

const inWaylandSession = waylandSessionOnce(sessionKind);

/** Whether the desktop runs a Wayland session, where nothing can work. */
function useWaylandSession() {
  const [wayland, setWayland] = useState(false);
  useEffect(() => {
    let live = true;
    void inWaylandSession().then((answer) => live && setWayland(answer));
    return () => {
      live = false;
    };
  }, []);
  return wayland;
}

/**
 * Whether the desktop runs no tray, so the icon cannot show. Asked again each
 * time the window comes into view: a tray may have been added meanwhile. A
 * failed question counts as a tray.
 */
function useNoTray() {
  const [noTray, setNoTray] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      void trayShown().then(
        (shown) => live && setNoTray(shown === false),
        () => live && setNoTray(false),
      );
    const onVisibility = () => document.visibilityState === 'visible' && ask();
    document.addEventListener('visibilitychange', onVisibility);
    ask();
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
  return noTray;
}

export function App() {
  const autosave = useMemo(
    () => createAutosave({ loadSettings, loadApiKeys, updateSettings, setApiKey, trace }),
    [],
  );
  const [shown, setShown] = useState(autosave.getState());
  const ax = useAccessibility();
  const wayland = useWaylandSession();
  const noTray = useNoTray();

  useEffect(() => {
    const unsubscribe = autosave.subscribe(setShown);
    void autosave.load();
    // The window may be closed for good with an edit still waiting.
    const onPageHide = () => void autosave.flush();
    window.addEventListener('pagehide', onPageHide);
    return () => {
      window.removeEventListener('pagehide', onPageHide);
      unsubscribe();
      void autosave.dispose();
    };
  }, [autosave]);

  return (
    <main class="page">
      <Header status={shown.status} />
      {wayland ? <Warning id="x11-session-needed">{getMessageOrKey('error_x11_session_needed')}</Warning> : null}
      {noTray ? (
        <p class="note" id="no-tray">
          {getMessageOrKey('desktop_no_tray')}
        </p>
      ) : null}
      {ax === 'missing' ? <AccessibilityCard /> : null}
      {shown.settings ? (
        <>
          <ProviderCard
            settings={shown.settings}
            keys={shown.keys}
            noKeyring={shown.status === 'no_keyring'}
            onSettings={autosave.editSettings}
            onKey={autosave.editKey}
          />
          <BehaviorCard settings={shown.settings} onSettings={autosave.editSettings} />
        </>
      ) : (
        <Muted>{getMessageOrKey('status_loading')}</Muted>
      )}
      <DesktopCard />
    </main>
  );
}

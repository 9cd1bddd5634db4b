// The AI provider card: provider, key, connection test, model and base URL.
// Every decision of what to show comes from provider_view.js.

import { useRef, useState } from 'preact/hooks';

import { getMessageOrKey as t, sendMessage, trace } from '../lib/common.js';
import { openUrl } from '../lib/shell_services.js';
import {
  baseUrlFieldText,
  baseUrlWarnings,
  modelFieldView,
  modelOptions,
  outcomeFor,
  priceNote,
  providerLayout,
  providerOptions,
  runConnectionTest,
  testSubject,
} from './provider_view.js';
import { Card, Field, Muted, Row, Warning } from './ui.jsx';

/** @typedef {import('../engine/settings.js').Settings} Settings */
/** @typedef {import('../engine/settings.js').SettingsPatch} SettingsPatch */
/** @typedef {import('../engine/settings.js').ApiKeyMap} ApiKeyMap */
/** @typedef {import('./provider_view.js').TestOutcome} TestOutcome */
/** @typedef {import('./provider_view.js').TestRecord} TestRecord */

/** @param {Event} e */
const valueOf = (e) => /** @type {HTMLInputElement | HTMLSelectElement} */ (e.currentTarget).value;

/** In the system browser; a failure leaves the user where they are. @param {string} url */
function openInBrowser(url) {
  try {
    openUrl(url).catch(() => {});
  } catch {
    // The shell's opener is missing outside the program.
  }
}

/**
 * The test button, the last result while it is about what is on screen, and
 * the key page link.
 * @param {{ testing: boolean, outcome: TestOutcome | null, onTest: () => void, keyUrl: string | null }} props
 */
function TestRow({ testing, outcome, onTest, keyUrl }) {
  return (
    <Row>
      <button type="button" id="test-connection" class="primary" disabled={testing} onClick={onTest}>
        {t(testing ? 'field_testing' : 'field_test_connection')}
      </button>
      <span id="test-result" role="status" class={outcome ? (outcome.ok ? 'result-ok' : 'result-error') : undefined}>
        {outcome?.text ?? ''}
      </span>
      {keyUrl ? (
        <a
          id="get-key"
          class="link"
          href={keyUrl}
          target="_blank"
          rel="noreferrer"
          onClick={(e) => {
            e.preventDefault();
            openInBrowser(keyUrl);
          }}
        >
          {t('field_get_key')}
        </a>
      ) : null}
    </Row>
  );
}

/**
 * @param {{ settings: Settings, providerId: string, onSettings: (patch: SettingsPatch) => void }} props
 */
function ModelField({ settings, providerId, onSettings }) {
  /** @param {string} model */
  const save = (model) => onSettings({ models: { [providerId]: model } });
  const stored = settings.models[providerId] ?? '';
  const [typing, setTyping] = useState(false);
  const select = useRef(/** @type {HTMLSelectElement | null} */ (null));

  if (providerLayout(providerId).model === 'text') {
    return (
      <Field label={t('field_model')} id="model">
        {(id) => (
          <input
            id={id}
            type="text"
            value={stored}
            placeholder={t('field_model_placeholder_local')}
            dir="auto"
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => save(valueOf(e))}
          />
        )}
      </Field>
    );
  }

  const { selected, listed, customInput } = modelFieldView(settings, providerId, typing);
  // Enter commits in place: when the id is a listed one the input goes away,
  // so the keyboard moves to the select that now shows it.
  /** @param {KeyboardEvent} e */
  const commitOnEnter = (e) => {
    if (e.key !== 'Enter') return;
    setTyping(false);
    if (modelFieldView(settings, providerId, false).listed) setTimeout(() => select.current?.focus(), 0);
  };
  return (
    <>
      <Field label={t('field_model')} id="model" hint={listed ? priceNote(listed) : undefined}>
        {(id) => (
          <select id={id} ref={select} value={selected} onChange={(e) => save(valueOf(e))}>
            {modelOptions(providerId).map((o) => (
              <option value={o.value}>{o.label}</option>
            ))}
          </select>
        )}
      </Field>
      {customInput ? (
        <Field label={t('field_custom_model_id')} id="custom-model">
          {(id) => (
            <input
              id={id}
              type="text"
              value={stored}
              placeholder={t('field_model_placeholder')}
              dir="auto"
              autocomplete="off"
              spellcheck={false}
              onInput={(e) => {
                setTyping(true);
                save(valueOf(e));
              }}
              onKeyDown={commitOnEnter}
              onBlur={() => setTyping(false)}
            />
          )}
        </Field>
      ) : null}
    </>
  );
}

/**
 * @param {{ settings: Settings, providerId: string, onSettings: (patch: SettingsPatch) => void }} props
 */
function BaseUrlField({ settings, providerId, onSettings }) {
  const layout = providerLayout(providerId);
  const [editing, setEditing] = useState(false);
  if (layout.baseUrl === 'none') return null;
  const field = (
    <Field label={t('field_base_url')} id="base-url" hint={layout.baseUrlHint ? t(layout.baseUrlHint) : undefined}>
      {(id) => (
        <input
          id={id}
          type="url"
          value={baseUrlFieldText(settings, providerId, editing)}
          dir="auto"
          autocomplete="off"
          spellcheck={false}
          onInput={(e) => {
            setEditing(true);
            onSettings({ baseUrls: { [providerId]: valueOf(e) } });
          }}
          onBlur={() => setEditing(false)}
        />
      )}
    </Field>
  );
  if (layout.baseUrl === 'open') return field;
  return (
    <details class="advanced">
      <summary>{t('field_advanced')}</summary>
      {field}
    </details>
  );
}

/**
 * @param {{ settings: Settings, keys: ApiKeyMap, noKeyring: boolean, onSettings: (patch: SettingsPatch) => void,
 *   onKey: (providerId: string, key: string) => void }} props
 */
export function ProviderCard({ settings, keys, noKeyring, onSettings, onKey }) {
  const providerId = settings.provider;
  const layout = providerLayout(providerId);
  const [revealed, setRevealed] = useState(false);
  const [testing, setTesting] = useState(false);
  const [last, setLast] = useState(/** @type {TestRecord | null} */ (null));
  const outcome = outcomeFor(last, testSubject(settings, keys, providerId));

  // What is on screen now is tested, saved or not.
  async function test() {
    const subject = testSubject(settings, keys, providerId);
    setTesting(true);
    setLast(null);
    const tested = await runConnectionTest({ settings, keys, providerId, sendMessage, trace });
    setLast({ subject, outcome: tested });
    setTesting(false);
  }

  const testRow = <TestRow testing={testing} outcome={outcome} onTest={test} keyUrl={layout.keyUrl} />;

  return (
    <Card title={t('options_section_provider')}>
      <Field label={t('field_provider')} id="provider">
        {(id) => (
          <select id={id} value={providerId} onChange={(e) => onSettings({ provider: valueOf(e) })}>
            {providerOptions().map((o) => (
              <option value={o.value}>{o.label}</option>
            ))}
          </select>
        )}
      </Field>
      {layout.hostedOnly ? (
        testRow
      ) : (
        <>
          <Field label={t('field_api_key')} id="api-key">
            {(id) => (
              <div class="key-entry">
                <input
                  id={id}
                  type={revealed ? 'text' : 'password'}
                  value={keys[providerId] ?? ''}
                  placeholder={t(layout.keyPlaceholder)}
                  dir="auto"
                  autocomplete="off"
                  autocapitalize="off"
                  spellcheck={false}
                  onInput={(e) => onKey(providerId, valueOf(e))}
                />
                <button
                  type="button"
                  id="api-key-toggle"
                  aria-controls={id}
                  aria-label={t(revealed ? 'field_hide_key' : 'field_show_key')}
                  onClick={() => setRevealed(!revealed)}
                >
                  {t(revealed ? 'field_hide' : 'field_show')}
                </button>
              </div>
            )}
          </Field>
          {noKeyring ? <Warning id="keyring-missing">{t('warn_no_keyring')}</Warning> : null}
          {testRow}
          <ModelField key={providerId} settings={settings} providerId={providerId} onSettings={onSettings} />
          <BaseUrlField key={providerId} settings={settings} providerId={providerId} onSettings={onSettings} />
          <Muted>{t('hint_safari_no_sync')}</Muted>
          {baseUrlWarnings(settings, providerId).map((text) => (
            <Warning>{text}</Warning>
          ))}
        </>
      )}
    </Card>
  );
}

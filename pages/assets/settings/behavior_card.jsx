// The Behavior card: the source language, the translation target and the
// extra actions.

import { getMessageOrKey as t, languageDisplayName, sortedLanguages } from '../lib/common.js';
import { Card, Field, Switch } from './ui.jsx';

/** @typedef {import('../engine/settings.js').Settings} Settings */
/** @typedef {import('../engine/settings.js').SettingsPatch} SettingsPatch */

/** @param {Event} e */
const valueOf = (e) => /** @type {HTMLSelectElement} */ (e.currentTarget).value;

/** @param {{ settings: Settings, onSettings: (patch: SettingsPatch) => void }} props */
export function BehaviorCard({ settings, onSettings }) {
  const languages = sortedLanguages();
  // Fresh elements for each select: one element cannot stand in two places.
  const options = () => languages.map((l) => <option value={l.code}>{l.name}</option>);
  return (
    <Card title={t('options_section_behavior')}>
      <Field label={t('field_language')} id="language" hint={t('hint_language')}>
        {(id) => (
          <select id={id} value={settings.language} onChange={(e) => onSettings({ language: valueOf(e) })}>
            <option value="auto">{t('field_language_auto')}</option>
            {options()}
          </select>
        )}
      </Field>
      <Field
        label={t('field_translate_to')}
        id="translate-to"
        hint={t('hint_translate_to', languageDisplayName(settings.translateTo))}
      >
        {(id) => (
          <select id={id} value={settings.translateTo} onChange={(e) => onSettings({ translateTo: valueOf(e) })}>
            {options()}
          </select>
        )}
      </Field>
      <Switch
        id="show-extra-actions"
        label={t('field_extra_actions')}
        help={t('hint_extra_actions')}
        checked={settings.showExtraActions}
        onChange={(checked) => onSettings({ showExtraActions: checked })}
      />
    </Card>
  );
}

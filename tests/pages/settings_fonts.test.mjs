import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { settingsFontStack } from '../../pages/assets/core/settings_fonts.js';

test('the font stack the core page looks up ahead is the one the settings page’s stylesheet gives its text', () => {
  const css = readFileSync(new URL('../../pages/assets/settings.css', import.meta.url), 'utf8');
  assert.equal(css.match(/\nbody \{[^}]*font-family: ([^;]+);/)?.[1], settingsFontStack);
});

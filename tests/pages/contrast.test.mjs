// The pages' colours read against each other as WCAG AA asks: 4.5:1 for
// text, 3:1 for what shows a control's edge or state. The colours are read
// from the stylesheets themselves, so a later change cannot slip below.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { toastStylesheet } from '../../pages/assets/toast/renderer.js';

const settingsCss = readFileSync(new URL('../../pages/assets/settings.css', import.meta.url), 'utf8');

/** The custom properties declared in a block of CSS, by name. @param {string} block */
function customProperties(block) {
  return Object.fromEntries([...block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

/** The body of the first `{ … }` after `start`, braces balanced. @param {string} css @param {number} start */
function blockAt(css, start) {
  const open = css.indexOf('{', start);
  assert.ok(open >= 0);
  let depth = 0;
  for (let i = open; i < css.length; i++) {
    if (css[i] === '{') depth++;
    if (css[i] === '}' && --depth === 0) return css.slice(open + 1, i);
  }
  assert.fail('unbalanced braces');
}

/** [r, g, b, a] of "#rgb", "#rrggbb", "#rrggbbaa" or "rgba(r,g,b,a)", 0..1. @param {string} colour */
function rgba(colour) {
  const hex = colour.match(/^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i)?.[1];
  if (hex) {
    const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
    const bytes = full.match(/../g).map((b) => parseInt(b, 16) / 255);
    return bytes.length === 3 ? [...bytes, 1] : bytes;
  }
  const fn = colour.match(/^rgba?\(([^)]+)\)$/);
  assert.ok(fn, `a colour: ${colour}`);
  const [r, g, b, a = 1] = fn[1].split(',').map(Number);
  return [r / 255, g / 255, b / 255, a];
}

/** A colour painted over an opaque one, as the page blends it. */
function over(top, under) {
  const [r, g, b, a] = rgba(top);
  const [R, G, B] = rgba(under);
  const mix = (x, y) => Math.round((x * a + y * (1 - a)) * 255);
  return `rgba(${mix(r, R)}, ${mix(g, G)}, ${mix(b, B)}, 1)`;
}

/** WCAG relative luminance of an opaque colour. */
function luminance(colour) {
  const [r, g, b, a] = rgba(colour);
  assert.equal(a, 1, `an opaque colour: ${colour}`);
  const linear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const text = 4.5;
const control = 3;

// What stands on what in the settings window: [foreground, background, least ratio, where].
const settingsPairs = [
  ['--text', '--bg', text, 'body text on the page'],
  ['--text', '--surface', text, 'labels and inputs in a card'],
  ['--text', '--surface-2', text, 'list rows and hovered buttons'],
  ['--text-2', '--surface', text, 'the disclosure summary and the delay value'],
  ['--text-2', '--surface-3', text, 'the "Default" tag'],
  ['--text-2', '--surface-2', text, 'the note shown without a tray'],
  ['--text-3', '--bg', text, 'the save status and the loading line'],
  ['--text-3', '--surface', text, 'muted lines, hints and placeholders'],
  ['--text-3', '--surface-2', text, 'Default rows and bundle ids'],
  ['--brand', '--surface', text, 'links'],
  ['#fff', '--primary', text, 'the primary button'],
  ['#fff', '--primary-hover', text, 'the primary button hovered'],
  ['--success', '--surface', text, '"Works"'],
  ['--danger', '--surface', text, 'a failed test, a recorder error'],
  ['--danger', '--bg', text, 'a failed save'],
  ['--warning-text', '--warning-bg', text, 'warning boxes'],
  ['--border-strong', '--surface', control, 'the edge of inputs, selects and buttons, a switch when off'],
  ['--border-strong', '--surface-2', control, 'the edge of a Remove button in a list row'],
  ['#fff', '--border-strong', control, 'the knob of a switch when off'],
  ['#fff', '--brand', control, 'the knob of a switch when on'],
  ['--brand', '--surface', control, 'a switch when on, the slider, the focus border and outline'],
  ['--primary', '--surface', control, 'the edge of the primary button'],
];

test('every colour pair of the settings window meets AA in the light and the dark theme', () => {
  const light = customProperties(blockAt(settingsCss, settingsCss.indexOf(':root')));
  const darkAt = settingsCss.indexOf('@media (prefers-color-scheme: dark)');
  assert.ok(darkAt >= 0);
  const dark = { ...light, ...customProperties(blockAt(settingsCss, settingsCss.indexOf(':root', darkAt))) };
  const failures = [];
  for (const [theme, vars] of [['light', light], ['dark', dark]]) {
    const value = (name) => (name.startsWith('--') ? vars[name] : name);
    for (const [fg, bg, least, where] of settingsPairs) {
      assert.ok(value(fg) && value(bg), `${fg} and ${bg} are declared`);
      const ratio = contrast(value(fg), value(bg));
      if (ratio < least) failures.push(`${theme}: ${where}, ${fg} on ${bg}: ${ratio.toFixed(2)} < ${least}`);
    }
  }
  assert.deepEqual(failures, []);
});

test('every colour pair of the toast meets AA on its plain and its error background', () => {
  const vars = customProperties(blockAt(toastStylesheet, toastStylesheet.indexOf('.toast {')));
  const failures = [];
  for (const background of ['--toast-bg', '--toast-error-bg']) {
    const bg = vars[background];
    const pairs = [
      [vars['--toast-text'], bg, text, 'text'],
      [over(vars['--toast-muted'], bg), bg, text, 'muted lines'],
      [vars['--toast-text'], over(vars['--toast-control'], bg), text, 'buttons and selects'],
      [vars['--toast-text'], over(vars['--toast-control-hover'], bg), text, 'hovered buttons and selects'],
      [vars['--toast-focus'], bg, control, 'the focus outline'],
    ];
    for (const [fg, on, least, where] of pairs) {
      assert.ok(fg && on, `${where} on ${background} is declared`);
      const ratio = contrast(fg, on);
      if (ratio < least) failures.push(`${background}: ${where}: ${ratio.toFixed(2)} < ${least}`);
    }
  }
  assert.deepEqual(failures, []);
});

// The shortcut recorder's keys: which key presses make a shortcut, how a
// shortcut is written for the shell's global-shortcut service, and how a
// stored one is read back, shown and compared.
//
// On this desktop Control plays the part of the Command key: the recorder
// writes it "CommandOrControl". The Super key is no Command key here and is
// never written: the web view's metaKey does not tell Super apart (it follows
// whatever the keymap puts Meta on, often Alt's modifier).

import { shortcutModifier, shortcutParts } from '../lib/shortcut_text.js';

/**
 * A shortcut as read: its key (a key code of the table, or one of the other
 * known codes) and its four modifiers.
 * @typedef {object} ReadAccelerator
 * @property {string} key
 * @property {boolean} control
 * @property {boolean} alt
 * @property {boolean} shift
 * @property {boolean} super
 */

/**
 * The parts of a key press the recorder reads; metaKey is ignored.
 * @typedef {object} KeyPress
 * @property {string} code
 * @property {boolean} ctrlKey
 * @property {boolean} altKey
 * @property {boolean} shiftKey
 * @property {boolean} [metaKey]
 */

/**
 * @typedef {{ kind: 'cancel' } | { kind: 'ignore' } | { kind: 'accelerator', accelerator: string }} KeyOutcome
 */

/**
 * @param {string} code @param {string} name @param {string} symbol
 * @returns {[string, { name: string, symbol: string }]}
 */
const key = (code, name, symbol = name) => [code, { name, symbol }];

const letters = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'];
const digits = [...'0123456789'];

/**
 * Key code → the name written in the shortcut → the symbol shown. The names
 * are the ones the shell's shortcut service finds a key for: X key names for
 * the arrows and the keypad, the character itself for punctuation.
 * @type {ReadonlyMap<string, { name: string, symbol: string }>}
 */
export const keyTable = new Map([
  ...letters.map((c) => key(`Key${c}`, c)),
  ...digits.map((d) => key(`Digit${d}`, d)),
  ...Array.from({ length: 24 }, (_, i) => key(`F${i + 1}`, `F${i + 1}`)),
  ...digits.map((d) => key(`Numpad${d}`, `KP_${d}`, `Num ${d}`)),
  key('ArrowUp', 'Up', '↑'),
  key('ArrowDown', 'Down', '↓'),
  key('ArrowLeft', 'Left', '←'),
  key('ArrowRight', 'Right', '→'),
  key('Backquote', '`'),
  key('Backslash', '\\'),
  key('BracketLeft', '['),
  key('BracketRight', ']'),
  key('Comma', ','),
  key('Equal', '='),
  key('Minus', '-'),
  key('Period', '.'),
  key('Quote', "'"),
  key('Semicolon', ';'),
  key('Slash', '/'),
  key('Tab', 'Tab', '⇥'),
  key('Backspace', 'Backspace', '⌫'),
  key('Delete', 'Delete', '⌦'),
  key('Enter', 'Enter', '↩'),
  key('Home', 'Home', '↖'),
  key('End', 'End', '↘'),
  key('PageUp', 'PageUp', '⇞'),
  key('PageDown', 'PageDown', '⇟'),
  key('Space', 'Space'),
  key('Insert', 'Insert'),
  key('NumpadAdd', 'KP_Add', 'Num +'),
  key('NumpadSubtract', 'KP_Subtract', 'Num -'),
  key('NumpadMultiply', 'KP_Multiply', 'Num *'),
  key('NumpadDivide', 'KP_Divide', 'Num /'),
  key('NumpadDecimal', 'KP_Decimal', 'Num .'),
  key('NumpadEqual', 'KP_Equal', 'Num ='),
  key('NumpadEnter', 'KP_Enter', 'Num ⌤'),
]);

/** Keys a stored shortcut may name that the recorder never writes. */
const otherCodes = [
  'Escape',
  'CapsLock',
  'NumLock',
  'ScrollLock',
  'PrintScreen',
  'Pause',
  'AudioVolumeDown',
  'AudioVolumeUp',
  'AudioVolumeMute',
  'MediaPlay',
  'MediaPause',
  'MediaPlayPause',
  'MediaStop',
  'MediaTrackNext',
  'MediaTrackPrevious',
];

/**
 * Upper-cased names a shortcut may use for a key, each to its code.
 * @type {ReadonlyMap<string, string>}
 */
const keyNames = new Map(/** @type {[string, string][]} */ ([
  ...[...keyTable.keys(), ...otherCodes].map((code) => [code.toUpperCase(), code]),
  ...[...keyTable].map(([code, { name }]) => [name.toUpperCase(), code]),
  ['DOWN', 'ArrowDown'],
  ['LEFT', 'ArrowLeft'],
  ['RIGHT', 'ArrowRight'],
  ['UP', 'ArrowUp'],
  ['ESC', 'Escape'],
  ['PAUSEBREAK', 'Pause'],
  ...digits.map((d) => [`NUM${d}`, `Numpad${d}`]),
  ['NUMADD', 'NumpadAdd'],
  ['NUMPADPLUS', 'NumpadAdd'],
  ['NUMPLUS', 'NumpadAdd'],
  ['NUMDECIMAL', 'NumpadDecimal'],
  ['NUMDIVIDE', 'NumpadDivide'],
  ['NUMENTER', 'NumpadEnter'],
  ['NUMEQUAL', 'NumpadEqual'],
  ['NUMMULTIPLY', 'NumpadMultiply'],
  ['NUMSUBTRACT', 'NumpadSubtract'],
  ['VOLUMEDOWN', 'AudioVolumeDown'],
  ['VOLUMEUP', 'AudioVolumeUp'],
  ['VOLUMEMUTE', 'AudioVolumeMute'],
  ['MEDIATRACKPREV', 'MediaTrackPrevious'],
]));

/**
 * Spellings of CommandOrControl the recorder reads beyond the service's own
 * words; every other modifier word is the service's (Command is Super there).
 * @type {ReadonlySet<string>}
 */
const moreControlNames = new Set(['COMMANDORCTRL', 'CMDORCONTROL']);

/**
 * The modifier an upper-cased part names, or undefined.
 * @param {string} part
 * @returns {'control' | 'alt' | 'shift' | 'super' | undefined}
 */
function modifierOf(part) {
  if (moreControlNames.has(part)) return 'control';
  const modifier = shortcutModifier(part);
  return modifier === undefined ? undefined : /** @type {'control' | 'alt' | 'shift' | 'super'} */ (modifier.toLowerCase());
}

/** @type {ReadonlyArray<['control' | 'alt' | 'shift' | 'super', string]>} */
const shownModifiers = [
  ['control', 'Ctrl'],
  ['alt', 'Alt'],
  ['shift', 'Shift'],
  ['super', 'Super'],
];

/**
 * A stored shortcut's key and modifiers, or null when the text is none.
 * @param {unknown} text
 * @returns {ReadAccelerator | null}
 */
export function readAccelerator(text) {
  if (typeof text !== 'string') return null;
  /** @type {ReadAccelerator} */
  const read = { key: '', control: false, alt: false, shift: false, super: false };
  // Split as the service splits; a "+" it takes for the key ("Ctrl++") is no
  // key of the table, so the text stays unreadable here.
  for (const raw of shortcutParts(text)) {
    const part = raw.trim().toUpperCase();
    if (part === '') return null;
    const modifier = modifierOf(part);
    if (modifier) {
      read[modifier] = true;
      continue;
    }
    const code = keyNames.get(part);
    if (code === undefined || read.key !== '') return null;
    read.key = code;
  }
  return read.key === '' ? null : read;
}

/**
 * The shortcut as the user reads it, "Ctrl+Shift+G"; a text that is not one
 * is shown as it stands.
 * @param {string} text
 */
export function showAccelerator(text) {
  const read = readAccelerator(text);
  if (!read) return text;
  const parts = shownModifiers.filter(([m]) => read[m]).map(([, shown]) => shown);
  parts.push(keyTable.get(read.key)?.symbol ?? read.key);
  return parts.join('+');
}

/**
 * Whether two shortcuts are one: the same key with the same modifiers, however
 * each is spelled; none and unreadable texts equal nothing.
 * @param {unknown} a @param {unknown} b
 */
export function sameAccelerator(a, b) {
  const x = readAccelerator(a);
  const y = readAccelerator(b);
  return (
    x !== null &&
    y !== null &&
    x.key === y.key &&
    x.control === y.control &&
    x.alt === y.alt &&
    x.shift === y.shift &&
    x.super === y.super
  );
}

/**
 * What a key press means to a recorder: Escape cancels; a key of the table
 * with Control or Alt held makes a shortcut; everything else is ignored and
 * recording goes on.
 * @param {KeyPress} press
 * @returns {KeyOutcome}
 */
export function acceleratorFromKey(press) {
  if (press.code === 'Escape') return { kind: 'cancel' };
  const key = keyTable.get(press.code);
  if (!key || !(press.ctrlKey || press.altKey)) return { kind: 'ignore' };
  const parts = [];
  if (press.ctrlKey) parts.push('CommandOrControl');
  if (press.altKey) parts.push('Alt');
  if (press.shiftKey) parts.push('Shift');
  parts.push(key.name);
  return { kind: 'accelerator', accelerator: parts.join('+') };
}

// Shortcut texts as the settings store them ("CommandOrControl+Shift+G"): the
// one reading of them on the page side. The settings page's recorder reads
// them through the parts and modifier words below.

// Shortcut names as the shell's shortcut service reads them: the same words,
// the same canonical order, so two texts the service takes for one shortcut
// read the same here.
const modifierWords = new Map([
  ['commandorcontrol', 'Control'],
  ['cmdorctrl', 'Control'],
  ['control', 'Control'],
  ['ctrl', 'Control'],
  ['shift', 'Shift'],
  ['alt', 'Alt'],
  ['option', 'Alt'],
  ['super', 'Super'],
  ['meta', 'Super'],
  ['command', 'Super'],
  ['cmd', 'Super'],
  ['win', 'Super'],
]);
const modifierOrder = ['Control', 'Alt', 'Shift', 'Super'];
const namedKeys = new Map([
  ['space', 'space'],
  ['enter', 'Return'],
  ['return', 'Return'],
  ['tab', 'Tab'],
  ['esc', 'Escape'],
  ['escape', 'Escape'],
  ['backspace', 'BackSpace'],
  ['delete', 'Delete'],
  ['insert', 'Insert'],
  ['home', 'Home'],
  ['end', 'End'],
  ['pageup', 'Page_Up'],
  ['pagedown', 'Page_Down'],
  ['up', 'Up'],
  ['down', 'Down'],
  ['left', 'Left'],
  ['right', 'Right'],
]);
const maxFunctionKey = 35;

/** ASCII-only, as the service lower-cases. @param {string} text */
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

/**
 * The parts of a shortcut text, split where the service splits it.
 * @param {string} text @returns {string[]}
 */
export function shortcutParts(text) {
  const parts = [];
  let start = 0;
  for (;;) {
    let plus = text.indexOf('+', start);
    // A "+" right after a separator, at the very end, is the key ("Control++").
    if (plus === start && plus + 1 === text.length) plus = -1;
    parts.push(plus === -1 ? text.slice(start) : text.slice(start, plus));
    if (plus === -1) return parts;
    start = plus + 1;
  }
}

/**
 * The modifier a word names for the service ("Control", "Alt", "Shift" or
 * "Super"), whatever its case, or undefined when it names none.
 * @param {string} word @returns {string | undefined}
 */
export const shortcutModifier = (word) => modifierWords.get(asciiLower(word));

/**
 * The key as the canonical name writes it, or null when the service would
 * refuse it.
 * @param {string} key
 */
function keyName(key) {
  const lower = asciiLower(key);
  const named = namedKeys.get(lower);
  if (named) return named;
  // One printable ASCII character; anything else of one character has no key.
  if (key.length === 1) return /^[\x20-\x7e]$/.test(key) ? key.toUpperCase() : null;
  const fn = /^f(\d{1,2})$/.exec(lower);
  if (fn) {
    const n = Number(fn[1]);
    return fn[1][0] !== '0' && n <= maxFunctionKey ? `F${n}` : null;
  }
  // Any other key symbol name, as written: the names are case-sensitive.
  return /^[A-Za-z0-9_]+$/.test(key) ? key : null;
}

/**
 * The canonical text of a shortcut ("Control+Alt+Shift+Super+G", modifiers in
 * that order), or null when the text is not one.
 * @param {unknown} text
 * @returns {string | null}
 */
export function normalizeShortcut(text) {
  if (typeof text !== 'string') return null;
  const parts = shortcutParts(text);
  const modifiers = new Set();
  for (const part of parts.slice(0, -1)) {
    const modifier = shortcutModifier(part);
    if (!modifier) return null;
    modifiers.add(modifier);
  }
  const key = /** @type {string} */ (parts.at(-1));
  if (key === '' || shortcutModifier(key)) return null;
  const name = keyName(key);
  if (name === null) return null;
  return [...modifierOrder.filter((m) => modifiers.has(m)), name].join('+');
}

/**
 * Whether two texts name one shortcut; a text that is not one is no shortcut.
 * @param {unknown} a @param {unknown} b
 */
export function sameShortcut(a, b) {
  const name = normalizeShortcut(a);
  return name !== null && name === normalizeShortcut(b);
}

/**
 * The shortcut a stored text asks for: trimmed, none when blank.
 * @param {unknown} text @returns {string | null}
 */
export const wantedShortcut = (text) => (typeof text === 'string' && text.trim() !== '' ? text.trim() : null);

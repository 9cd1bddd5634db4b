// Cutting outside text to a length. Lengths count code points, so a cut never
// leaves half of a surrogate pair behind: the native side takes a lone
// surrogate for a broken message.

/**
 * The first `max` code points of a text (all of it when it is shorter).
 * @param {string} text
 * @param {number} max
 * @returns {string}
 */
export function cutCodePoints(text, max) {
  let units = 0;
  for (let count = 0; count < max && units < text.length; count += 1) {
    units += /** @type {number} */ (text.codePointAt(units)) > 0xffff ? 2 : 1;
  }
  return text.slice(0, units);
}

/**
 * A text of more than `max` code points as its first `max - 1` and "…".
 * @param {string} text
 * @param {number} max
 * @returns {string}
 */
export function shortenCodePoints(text, max) {
  if (cutCodePoints(text, max).length === text.length) return text;
  return `${cutCodePoints(text, max - 1)}…`;
}

// What a blank text may hold: white space of every script, and the characters
// that show nothing (zero-width space and joiners, word joiner, byte-order
// mark, Mongolian vowel separator). The native Services provider holds the
// same list: a text is blank or not whichever road it takes.
const blankText = /^[\t-\r \u0085\u00a0\u1680\u180e\u2000-\u200d\u2028\u2029\u202f\u205f\u2060\u3000\ufeff]*$/;

/**
 * True for a text that holds nothing to read.
 * @param {string} text
 * @returns {boolean}
 */
export function isBlank(text) {
  return blankText.test(text);
}

/**
 * Outside text (a name, a model id, a provider's own words) set off as a
 * bidirectional run of its own inside a message, in the Unicode isolate marks:
 * its direction comes from its own first strong letter, and brackets and
 * numbers on either side stay with the message. The marks show nothing.
 * @param {string} text
 * @returns {string}
 */
export const isolate = (text) => `\u2068${text}\u2069`;

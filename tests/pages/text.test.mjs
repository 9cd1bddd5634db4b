import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cutCodePoints, shortenCodePoints } from '../../pages/assets/lib/text.js';

test('a cut counts code points, so a surrogate pair is kept whole or left out whole', () => {
  const cases = [
    ['abc', 5, 'abc'],
    ['abc', 3, 'abc'],
    ['abc', 0, ''],
    ['ab😀cd', 3, 'ab😀'],
    ['ab😀cd', 2, 'ab'],
    ['😀😀😀', 2, '😀😀'],
    ['é👍🏽x', 3, 'é👍🏽'],
    // A lone surrogate already in the text counts as one.
    ['a\ud83dbc', 2, 'a\ud83d'],
    ['', 3, ''],
  ];
  for (const [text, max, expected] of cases) assert.equal(cutCodePoints(text, max), expected, `${text} at ${max}`);
});

test('a text longer than the limit is shortened to one code point less and an ellipsis', () => {
  const cases = [
    ['abcd', 4, 'abcd'],
    ['abcde', 4, 'abc…'],
    ['😀😀😀😀', 4, '😀😀😀😀'],
    ['😀😀😀😀😀', 4, '😀😀😀…'],
  ];
  for (const [text, max, expected] of cases) assert.equal(shortenCodePoints(text, max), expected, `${text} at ${max}`);
});

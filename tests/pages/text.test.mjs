import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { cutCodePoints, isBlank, shortenCodePoints } from '../../pages/assets/lib/text.js';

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

test('a text is blank when it holds only white space of any script or characters that show nothing', () => {
  const cases = [
    ['', true],
    [' \n\t\r\v\f', true],
    ['\u00a0\u3000\u2028\u0085', true],
    ['\u200b', true],
    ['\ufeff', true],
    ['\u200c\u200d\u2060\u180e', true],
    [' \u200b\ufeff ', true],
    ['a', false],
    ['\u200ba', false],
    ['\u0000', false],
    ['\u00ad', false],
    ['.', false],
  ];
  for (const [text, blank] of cases) assert.equal(isBlank(text), blank, JSON.stringify(text));
});

test('the pages and the native Services provider count the same characters as blank', () => {
  const source = readFileSync(new URL('../../src/platform/services/services.cpp', import.meta.url), 'utf8');
  const table = /kBlankRanges\[\] = \{(.*?)\};/s.exec(source)?.[1];
  assert.ok(table, 'the native table of blank characters');
  const ranges = [...table.matchAll(/\{0x([0-9A-F]+), 0x([0-9A-F]+)\}/gi)].map(([, a, b]) => [parseInt(a, 16), parseInt(b, 16)]);
  assert.ok(ranges.length > 0);
  const native = (c) => ranges.some(([first, last]) => c >= first && c <= last);
  const differ = [];
  for (let c = 0; c <= 0x10ffff; c += 1) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    if (isBlank(String.fromCodePoint(c)) !== native(c)) differ.push(c.toString(16));
  }
  assert.deepEqual(differ, []);
});

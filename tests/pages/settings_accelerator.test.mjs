import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  acceleratorFromKey,
  keyTable,
  readAccelerator,
  sameAccelerator,
  showAccelerator,
} from '../../pages/assets/settings/accelerator.js';

/**
 * Whether the shell's shortcut service finds a key for a name: its own named
 * keys, one printable character, F1 to F35, or an X key name.
 */
function shellTakes(name) {
  const shortcuts = readFileSync(new URL('../../src/desktop/shortcuts.cpp', import.meta.url), 'utf8');
  const named = [...shortcuts.matchAll(/\{"(\w+)", "\w+"\}/g)].map(([, n]) => n);
  const keysyms = readFileSync('/usr/include/X11/keysymdef.h', 'utf8');
  const xNames = new Set([...keysyms.matchAll(/^#define XK_(\w+)\s/gm)].map(([, n]) => n));
  return (
    named.includes(name.toLowerCase()) ||
    name.toLowerCase() === 'right' ||
    /^[\x21-\x7e]$/.test(name) ||
    /^F([1-9]|[12]\d|3[0-5])$/.test(name) ||
    xNames.has(name)
  );
}

/** A key press: `mods` holds c (Control), a (Alt), s (Shift), m (Super). */
const press = (code, mods = '') => ({
  code,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('m'),
});

describe('recording a key press', () => {
  const recorded = [
    ['KeyG', 'cs', 'CommandOrControl+Shift+G', 'Ctrl+Shift+G'],
    ['Space', 'a', 'Alt+Space', 'Alt+Space'],
    ['F5', 'c', 'CommandOrControl+F5', 'Ctrl+F5'],
    ['Digit1', 'ca', 'CommandOrControl+Alt+1', 'Ctrl+Alt+1'],
    ['ArrowUp', 'ca', 'CommandOrControl+Alt+Up', 'Ctrl+Alt+↑'],
    ['ArrowLeft', 'a', 'Alt+Left', 'Alt+←'],
    ['Numpad5', 'c', 'CommandOrControl+KP_5', 'Ctrl+Num 5'],
    ['NumpadAdd', 'c', 'CommandOrControl+KP_Add', 'Ctrl+Num +'],
    ['NumpadEnter', 'as', 'Alt+Shift+KP_Enter', 'Alt+Shift+Num ⌤'],
    ['Backquote', 'cs', 'CommandOrControl+Shift+`', 'Ctrl+Shift+`'],
    ['Backspace', 'c', 'CommandOrControl+Backspace', 'Ctrl+⌫'],
    // The web view's metaKey is no sure sign of Super: it is left out.
    ['KeyG', 'cm', 'CommandOrControl+G', 'Ctrl+G'],
    ['Space', 'am', 'Alt+Space', 'Alt+Space'],
  ];
  for (const [code, mods, accelerator, shown] of recorded) {
    test(`${mods}+${code} records ${accelerator}, shown ${shown}`, () => {
      assert.deepEqual(acceleratorFromKey(press(code, mods)), { kind: 'accelerator', accelerator });
      assert.equal(showAccelerator(accelerator), shown);
    });
  }

  const ignored = [
    ['Shift alone is not enough', 'KeyA', 's'],
    ['a key without modifiers', 'KeyG', ''],
    ['Super is no Command key', 'KeyG', 'm'],
    ['Super with Shift', 'KeyG', 'ms'],
    ['Control alone', 'ControlLeft', 'c'],
    ['Alt alone', 'AltRight', 'a'],
    ['Shift while Control is held', 'ShiftLeft', 'cs'],
    ['Caps Lock', 'CapsLock', 'c'],
    ['a key outside the table', 'PrintScreen', 'c'],
    ['the key beside left Shift', 'IntlBackslash', 'c'],
  ];
  for (const [what, code, mods] of ignored) {
    test(`ignores ${what}`, () => assert.deepEqual(acceleratorFromKey(press(code, mods)), { kind: 'ignore' }));
  }

  test('Escape cancels, with or without modifiers', () => {
    for (const mods of ['', 'c', 'as']) assert.deepEqual(acceleratorFromKey(press('Escape', mods)), { kind: 'cancel' });
  });

  test('every key it writes reads back as that key and is a shortcut the shell reads', () => {
    for (const [code, { name }] of keyTable) {
      const accelerator = `CommandOrControl+Alt+${name}`;
      assert.equal(readAccelerator(accelerator)?.key, code, accelerator);
      assert.ok(shellTakes(name), accelerator);
    }
  });
});

describe('reading a stored shortcut', () => {
  const shown = [
    ['cmdorctrl+shift+g', 'Ctrl+Shift+G'],
    ['CommandOrCtrl+G', 'Ctrl+G'],
    ['Option+Space', 'Alt+Space'],
    ['Shift+Alt+Control+k', 'Ctrl+Alt+Shift+K'],
    [' Ctrl + up ', 'Ctrl+↑'],
    ['Alt+ArrowDown', 'Alt+↓'],
    ['Ctrl+Num7', 'Ctrl+Num 7'],
    ['Alt+numplus', 'Alt+Num +'],
    ['Alt+NUMPADPLUS', 'Alt+Num +'],
    ['Ctrl+NumDivide', 'Ctrl+Num /'],
    ['Ctrl+[', 'Ctrl+['],
    ['Ctrl+Shift+\\', 'Ctrl+Shift+\\'],
    ['Ctrl+PageUp', 'Ctrl+⇞'],
    ['Super+Esc', 'Super+Escape'],
    ['Command+PauseBreak', 'Super+Pause'],
    ['Ctrl+VolumeUp', 'Ctrl+AudioVolumeUp'],
    ['Ctrl+MediaTrackPrev', 'Ctrl+MediaTrackPrevious'],
    ['F13', 'F13'],
  ];
  for (const [text, expected] of shown) {
    test(`"${text}" is shown as ${expected}`, () => assert.equal(showAccelerator(text), expected));
  }

  const unreadable = [
    ['an empty text', ''],
    ['an empty part', 'Ctrl+'],
    ['a doubled separator', 'Ctrl++'],
    ['modifiers without a key', 'Ctrl+Shift'],
    ['two keys', 'Ctrl+A+B'],
    ['an unknown key', 'Ctrl+Foo'],
    ['an unknown modifier', 'Hyper+G'],
  ];
  for (const [what, text] of unreadable) {
    test(`${what} is unreadable and shown as it stands`, () => {
      assert.equal(readAccelerator(text), null);
      assert.equal(showAccelerator(text), text);
    });
  }
});

describe('telling whether two shortcuts are one', () => {
  const pairs = [
    ['Ctrl+Shift+G', 'CommandOrControl+Shift+G', true],
    ['cmdorctrl+SHIFT+g', 'Shift+CommandOrControl+G', true],
    ['Alt+Num5', 'Alt+KP_5', true],
    ['Ctrl+Up', 'CommandOrControl+ArrowUp', true],
    ['Command+G', 'Super+G', true],
    ['Ctrl+Shift+G', 'Ctrl+G', false],
    ['Super+G', 'Ctrl+G', false],
    ['Ctrl+Alt+G', 'Ctrl+Super+G', false],
    [null, null, false],
    ['', '', false],
    ['Ctrl+Foo', 'Ctrl+Foo', false],
  ];
  for (const [a, b, same] of pairs) {
    test(`${JSON.stringify(a)} and ${JSON.stringify(b)} are ${same ? '' : 'not '}the same`, () => {
      assert.equal(sameAccelerator(a, b), same);
      assert.equal(sameAccelerator(b, a), same);
    });
  }
});

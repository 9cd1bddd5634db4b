import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waylandSessionOnce } from '../../pages/assets/lib/session.js';

test('the session kind is asked once, and only "wayland" or a failed question decide it', async () => {
  const cases = [
    ['wayland', true],
    ['x11', false],
    [undefined, false],
    [new Error('command session_kind not found'), false],
  ];
  for (const [answer, wayland] of cases) {
    let asked = 0;
    const inWayland = waylandSessionOnce(async () => {
      asked += 1;
      if (answer instanceof Error) throw answer;
      return answer;
    });
    assert.equal(await inWayland(), wayland, String(answer));
    assert.equal(await inWayland(), wayland, String(answer));
    assert.equal(asked, 1, String(answer));
  }
});

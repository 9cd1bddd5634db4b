// A whole rewrite's own overhead for scripts/bench-run, inside its private
// desktop: the Fix shortcut in mousepad against a provider stub that answers at
// once, from the keys being up to the paste posted, minus the designed waits.
//   node scripts/bench-run.mjs [runs]

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chatAnswer, startProviderStub } from '../tests/stub/provider-stub.mjs';
import {
  Ortavo,
  closeEditor,
  editorTextBecomes,
  forgetApiKeys,
  invokeIn,
  logPath,
  startWithWindow,
  tool,
  useProviderStub,
  waitFor,
  xclipCopies,
} from '../tests/e2e/lib.mjs';
import { spread, stampedLines } from './bench-common.mjs';

const runs = Math.max(3, Number(process.argv[2] ?? 15));
// What the run waits on purpose when nothing is held and no toast has the
// keyboard: the paste's settle. The clipboard's restore comes after the paste.
const pasteSettleMs = 40;
const texts = ['their going too the store tomorow', 'They are going to the store tomorrow.'];
const xdotool = (...args) => tool('xdotool', args.map(String));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const scratch = mkdtempSync(join(tmpdir(), 'ortavo-bench-run-'));
const stub = await startProviderStub();
let app;
let mousepad;
// Something of the user's own on the clipboard, which each paste keeps and puts back.
const userClip = xclipCopies('the user clipboard');
try {
  app = await Ortavo.start({ coreStart: true, env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
  await useProviderStub(stub);
  const file = join(scratch, 'letter.txt');
  writeFileSync(file, `${texts[0]}\n`);
  mousepad = await startWithWindow('mousepad', [file]);

  const totals = [];
  const asked = [];
  for (let i = 0; i <= runs; i++) {
    const [from, to] = i % 2 ? [texts[1], texts[0]] : texts;
    await xdotool('windowactivate', '--sync', mousepad.window);
    await xdotool('key', '--clearmodifiers', 'ctrl+Home', 'shift+End');
    await waitFor(async () => (await invokeIn('core', 'read_selection')).ok?.text === from, 10_000, `"${from}" selected`);
    stub.reset();
    stub.reply(chatAnswer({ text: to, language: 'en' }));
    const logFrom = readFileSync(logPath()).length;
    await xdotool('key', 'ctrl+shift+g');
    // xdotool has let go of the keys when it ends: from here on the time is the program's.
    const keysUp = Date.now();
    const pasted = await waitFor(
      () => stampedLines(logFrom).find((l) => /^core replaced \d+ characters: pasted$/.test(l.text)),
      15_000,
      'the paste',
    );
    const answered = stampedLines(logFrom).find((l) => /^core rewrite: answered in \d+ ms/.test(l.text));
    await editorTextBecomes(mousepad, `${to}\n`, 'the pasted text in the editor');
    // The clipboard's deferred restore and the toast settle before the next run.
    await sleep(500);
    if (i === 0) continue;
    totals.push(pasted.at - keysUp);
    asked.push(Number(answered.text.match(/answered in (\d+) ms/)[1]));
  }
  console.log(`rewrite in mousepad, Fix shortcut, provider stub answering at once, ${runs} runs (ms):`);
  console.log(`  keys up to the paste posted:        ${spread(totals, 0)}`);
  console.log(`  of which the request to the stub:   ${spread(asked, 0)}`);
  console.log(`  designed waits (the paste's settle): ${pasteSettleMs}`);
  console.log(`  own overhead:                        ${spread(totals.map((t) => t - pasteSettleMs), 0)} (target at most 30)`);
} finally {
  await closeEditor(mousepad);
  await userClip.stop();
  await forgetApiKeys().catch(() => {});
  await app?.stop();
  await stub.close();
  rmSync(scratch, { recursive: true, force: true });
}

// The desktop file and the metainfo that the build writes: the desktop's own
// checkers pass them, and the desktop file finds the program in each language
// with the texts of the message catalogues. Needs no desktop session.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { buildDir, repoRoot } from './lib.mjs';
import { checkMetainfo, desktopValue, localizeDesktopEntry } from '../../tools/localize_entries.mjs';

const execFileP = promisify(execFile);
const scratch = mkdtempSync(join(tmpdir(), 'ortavo-entries-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const id = 'app.ortavo.Ortavo';
const built = (name) => join(buildDir, 'packaging', name);
const localesDir = join(repoRoot, 'pages/assets/_locales');

/** A checker's whole output, stdout and stderr, whatever its exit status. */
async function check(file, args) {
  try {
    const { stdout, stderr } = await execFileP(file, args);
    return `${stdout}${stderr}`;
  } catch (e) {
    return `${e.stdout ?? ''}${e.stderr ?? e.message}`;
  }
}

/** Key -> value of a desktop file's lines. */
function desktopKeys(text) {
  return new Map(
    text
      .split('\n')
      .filter((l) => /^[A-Za-z0-9-]+(\[[^\]]+\])?=/.test(l))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

describe('the built desktop file and metainfo', () => {
  test('the desktop file passes desktop-file-validate and finds the program by the catalogues\' action names', async () => {
    const file = built(`${id}.desktop`);
    assert.equal(await check('desktop-file-validate', [file]), '');
    const keys = desktopKeys(readFileSync(file, 'utf8'));
    assert.equal(keys.get('Keywords'), 'Fix grammar;Translate;rewrite;writing;');
    assert.equal(keys.get('Keywords[de]'), 'Grammatik korrigieren;Übersetzen;rewrite;writing;');
    assert.equal(keys.get('Keywords[ja]'), '文法を修正;翻訳;rewrite;writing;');
    // Norwegian under the names the desktop matches, the catalogue's "no" being none of them.
    assert.equal(keys.get('Keywords[nb]'), 'Rett grammatikk;Oversett;rewrite;writing;');
    assert.equal(keys.get('Keywords[nn]'), keys.get('Keywords[nb]'));
    const expected = readdirSync(localesDir)
      .filter((code) => code !== 'en')
      .flatMap((code) => (code === 'no' ? ['nb', 'nn'] : [code]))
      .map((locale) => `Keywords[${locale}]`)
      .sort();
    const translated = [...keys.keys()].filter((k) => k.includes('['));
    assert.deepEqual(translated.sort(), expected);
    // The brand and the texts no catalogue holds stay as they are, in English.
    assert.equal(keys.get('Name'), 'Ortavo');
  });

  test('the metainfo passes appstreamcli pedantically but for the capitals of its id, and names the program and this version', async () => {
    const file = built(`${id}.metainfo.xml`);
    const out = await check('appstreamcli', ['validate', '--pedantic', '--no-net', file]);
    const issues = out.split('\n').flatMap((l) => /^([EWIP]): \S+ (\S+)/.exec(l)?.slice(1, 3).join(' ') ?? []);
    // The id is also the desktop file's name and the bus name, so it keeps them.
    assert.deepEqual(issues, ['P cid-contains-uppercase-letter'], out);
    const text = readFileSync(file, 'utf8');
    const [, version] = /^project\(ortavo VERSION (\S+)/m.exec(readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8'));
    assert.match(text, new RegExp(`<releases>\\s*<release version="${version.replaceAll('.', '\\.')}" date="\\d{4}-\\d{2}-\\d{2}"`));
    assert.match(text, /<provides>\s*<binary>ortavo<\/binary>\s*<\/provides>/);
    assert.match(text, /<content_rating type="oars-1\.1"\/>/);
  });
});

describe('writing the entries from their templates', () => {
  const catalogues = (texts) => new Map(Object.entries(texts));

  test('a catalogue text becomes one line of a desktop value, with the semicolons of a list item escaped', () => {
    for (const [text, inList, value] of [
      ['Fix grammar', true, 'Fix grammar'],
      ['a;b', true, 'a\\;b'],
      ['a;b', false, 'a;b'],
      ['back\\slash', false, 'back\\\\slash'],
      ['two\nlines\tand\rreturn', false, 'two\\nlines\\tand\\rreturn'],
      [' leading', false, '\\sleading'],
    ])
      assert.equal(desktopValue(text, inList), value, JSON.stringify(text));
  });

  test('each language that translates every text of a line gets that line, unless it says the same as English', async () => {
    const template = '[Desktop Entry]\nName=Ortavo\nKeywords=__MSG_fix__;__MSG_go__;words;\nComment=__MSG_fix__\n';
    const out = localizeDesktopEntry(
      template,
      catalogues({
        en: { fix: 'Fix; now', go: 'Go' },
        de: { fix: 'Korrigieren', go: 'Los' },
        fr: { fix: 'Corriger' },
        en_GB: { fix: 'Fix; now', go: 'Go' },
        no: { fix: 'Rett', go: 'Gå' },
      }),
    );
    assert.equal(
      out,
      '[Desktop Entry]\nName=Ortavo\n' +
        'Keywords=Fix\\; now;Go;words;\nKeywords[de]=Korrigieren;Los;words;\n' +
        'Keywords[nb]=Rett;Gå;words;\nKeywords[nn]=Rett;Gå;words;\n' +
        'Comment=Fix; now\nComment[de]=Korrigieren\nComment[fr]=Corriger\n' +
        'Comment[nb]=Rett\nComment[nn]=Rett\n',
    );
    const file = join(scratch, 'fixture.desktop');
    writeFileSync(file, `${out}Type=Application\nExec=true\n`);
    assert.equal(await check('desktop-file-validate', [file]), '');
  });

  test('a template refuses what it cannot write', () => {
    const en = catalogues({ en: { fix: 'Fix', count: 'Fixed $1 words', run: 'ortavo' } });
    for (const [template, refusal] of [
      ['Exec=__MSG_run__', /Exec takes no catalogue texts/],
      ['Comment=__MSG_count__', /count is not a fixed text/],
      ['Comment=__MSG_missing__', /English catalogue lacks/],
    ])
      assert.throws(() => localizeDesktopEntry(template, en), refusal, template);
    const metainfo = (release) => `<component><releases>${release}<release version="1.0.0" date="2026-01-01"/></releases></component>`;
    assert.equal(checkMetainfo(metainfo(''), '1.0.0'), metainfo(''));
    for (const [text, refusal] of [
      [metainfo(''), /newest release is 1\.0\.0, the project is 1\.0\.1/],
      [metainfo('<release version="1.0.1"/>'), /release 1\.0\.1 has no date/],
      ['<component/>', /newest release is missing/],
      ['<summary>__MSG_fix__</summary><release version="1.0.1" date="2026-01-01"/>', /takes no catalogue texts/],
    ])
      assert.throws(() => checkMetainfo(text, '1.0.1'), refusal);
  });
});

import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { build } from 'esbuild';

const libDir = fileURLToPath(new URL('../../pages/assets/lib/', import.meta.url));

test('no module under lib reaches engine/, directly, through another module or by a dynamic import', async () => {
  const modules = (await readdir(libDir)).filter((name) => name.endsWith('.js'));
  assert.ok(modules.length > 0);
  // The bundler's own view of the graph, so comments and strings cannot fool it.
  const { metafile } = await build({
    entryPoints: modules.map((name) => `${libDir}${name}`),
    bundle: true,
    splitting: true,
    format: 'esm',
    outdir: 'unused',
    write: false,
    metafile: true,
    logLevel: 'silent',
  });
  const isEngine = (path) => path.includes('pages/assets/engine/');
  const imports = Object.entries(metafile.inputs).flatMap(([from, input]) =>
    input.imports.filter((i) => isEngine(i.path) && !isEngine(from)).map((i) => `${from} -> ${i.path}`),
  );
  assert.deepEqual(imports, []);
  assert.deepEqual(Object.keys(metafile.inputs).filter(isEngine), []);
});

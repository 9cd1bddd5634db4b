// Bundles the pages into the folder the native build embeds:
//   node pages/build.mjs OUTDIR
// Each page's entry module is bundled with esbuild; modules shared by several
// pages go into chunks that the page preloads, so no page waits on a chain of
// imports. Styles and message catalogues are copied as they are.

import { build } from 'esbuild';
import { cp, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const pagesDir = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] ?? 'build/pages-dist');
const pages = ['core', 'settings', 'toast'];

await rm(outDir, { recursive: true, force: true });
await mkdir(path.join(outDir, 'assets'), { recursive: true });

const result = await build({
  entryPoints: Object.fromEntries(pages.map((p) => [p, path.join(pagesDir, 'assets', `${p}.js`)])),
  outdir: path.join(outDir, 'assets'),
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'es2022',
  chunkNames: 'chunks/[name]-[hash]',
  minify: true,
  legalComments: 'none',
  metafile: true,
  // The settings page's components are JSX over Preact.
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
});

/** Chunks an output imports, directly or through other chunks. */
function chunksOf(/** @type {string} */ output, seen = new Set()) {
  for (const imp of result.metafile.outputs[output]?.imports ?? []) {
    if (imp.kind !== 'import-statement' || seen.has(imp.path)) continue;
    seen.add(imp.path);
    chunksOf(imp.path, seen);
  }
  return seen;
}

const outputs = Object.keys(result.metafile.outputs);
for (const page of pages) {
  const entry = outputs.find((o) => o.endsWith(`/assets/${page}.js`));
  if (!entry) throw new Error(`no bundle for ${page}`);
  const preload = [...chunksOf(entry)]
    .map((c) => path.relative(outDir, path.resolve(c)).split(path.sep).join('/'))
    .map((href) => `<link rel="modulepreload" href="${href}">`)
    .join('\n');
  const html = await readFile(path.join(pagesDir, `${page}.html`), 'utf8');
  const tag = `<script type="module" src="assets/${page}.js"></script>`;
  if (!html.includes(tag)) throw new Error(`${page}.html must load ${tag}`);
  await writeFile(path.join(outDir, `${page}.html`), html.replace(tag, preload ? `${preload}\n${tag}` : tag));
}

for (const entry of await readdir(path.join(pagesDir, 'assets'), { withFileTypes: true })) {
  if (entry.isFile() && entry.name.endsWith('.css'))
    await cp(path.join(pagesDir, 'assets', entry.name), path.join(outDir, 'assets', entry.name));
}
await cp(path.join(pagesDir, 'assets', '_locales'), path.join(outDir, 'assets', '_locales'), {
  recursive: true,
});

// Bundles the pages into the folder the native build embeds:
//   node pages/build.mjs OUTDIR
// Each page's entry module is bundled with esbuild into one file with all it
// imports: the pages share one web process, whose loader fetched shared chunks
// twice (once for the preload, once for the import) and so added a round trip
// to every start. Styles and message catalogues are copied as they are.

import { build } from 'esbuild';
import { cp, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { bundleOptions, pages, pagesDir } from './bundle.mjs';

const outDir = path.resolve(process.argv[2] ?? 'build/pages-dist');

await rm(outDir, { recursive: true, force: true });
await mkdir(path.join(outDir, 'assets'), { recursive: true });

await build(bundleOptions(outDir));

for (const page of pages) {
  const html = await readFile(path.join(pagesDir, `${page}.html`), 'utf8');
  const tag = `<script type="module" src="assets/${page}.js"></script>`;
  if (!html.includes(tag)) throw new Error(`${page}.html must load ${tag}`);
  await writeFile(path.join(outDir, `${page}.html`), html);
}

for (const entry of await readdir(path.join(pagesDir, 'assets'), { withFileTypes: true })) {
  if (entry.isFile() && entry.name.endsWith('.css'))
    await cp(path.join(pagesDir, 'assets', entry.name), path.join(outDir, 'assets', entry.name));
}
await cp(path.join(pagesDir, 'assets', '_locales'), path.join(outDir, 'assets', '_locales'), {
  recursive: true,
});

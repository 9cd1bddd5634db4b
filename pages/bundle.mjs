// How each page's entry module is bundled, for the build (build.mjs) and the
// development server (serve.mjs) alike.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const pagesDir = path.dirname(fileURLToPath(import.meta.url));
export const pages = ['core', 'settings', 'toast'];

/**
 * esbuild's options for the three bundles, written to `outDir`/assets.
 * @param {string} outDir
 */
export const bundleOptions = (outDir) => ({
  entryPoints: Object.fromEntries(pages.map((p) => [p, path.join(pagesDir, 'assets', `${p}.js`)])),
  outdir: path.join(outDir, 'assets'),
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  // The settings page's components are JSX over Preact.
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
});

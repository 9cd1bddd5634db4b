// Serves the pages to a development build (cmake -DORTAVO_DEVELOPMENT=ON),
// which loads them from http://localhost:1430/ in place of its embedded copy:
//   node pages/serve.mjs [PORT]
// A page's script is bundled afresh each time it is asked for and the rest is
// read from pages/ as it is, so an edit shows at the page's next reload (its
// context menu has Reload) without rebuilding the program. Only this computer
// can reach the server.

import { context } from 'esbuild';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';

import { bundleOptions, pagesDir } from './bundle.mjs';

const port = Number(process.argv[2] ?? 1430);
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// Bundled in memory, under a folder of its own so no output is an input's path.
const bundled = path.join(pagesDir, '.bundled');
const bundler = await context({ ...bundleOptions(bundled), write: false });

/** The bytes for a request's path, or null where there is no such file. */
async function answer(pathname) {
  const file = path.join(pagesDir, pathname);
  if (!file.startsWith(pagesDir + path.sep)) return null;
  const { outputFiles } = await bundler.rebuild();
  const bundle = outputFiles.find((f) => f.path === path.join(bundled, pathname));
  if (bundle) return bundle.contents;
  return readFile(file).catch(() => null);
}

const server = createServer(async (request, response) => {
  let body = null;
  let pathname = '';
  try {
    pathname = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    if (request.method === 'GET') body = await answer(pathname);
  } catch (e) {
    // A page that fails to bundle shows why in the inspector's console.
    console.error(`${pathname}: ${e instanceof Error ? e.message : e}`);
  }
  const type = types[/** @type {keyof types} */ (path.extname(pathname))];
  if (!body || !type) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
});

server.listen(port, '127.0.0.1', () => {
  const address = server.address();
  const bound = typeof address === 'object' && address ? address.port : port;
  console.log(`Serving the pages at http://localhost:${bound}/ (Ctrl+C stops)`);
});

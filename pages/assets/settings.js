import { h, render } from 'preact';

import { applyDocument, trace, useRouterLoader } from './lib/common.js';
import { installFetchShim } from './lib/fetch.js';
import { App } from './settings/app.jsx';

installFetchShim();
// The engine's router, loaded on the page's first message.
useRouterLoader(() => import('./engine/router.js'));
applyDocument(document);
trace('page started');
const root = document.getElementById('root');
if (root) render(h(App, {}), root);

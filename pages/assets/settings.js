import { applyDocument, axTrusted, getMessageOrKey, trace, useRouterLoader } from './lib/common.js';
import { installFetchShim } from './lib/fetch.js';

installFetchShim();
// The engine's router, loaded on the page's first message.
useRouterLoader(() => import('./engine/router.js'));
applyDocument(document);
const title = document.getElementById('title');
if (title) title.textContent = getMessageOrKey('options_title');
trace('page started');
axTrusted().then((trusted) => {
  const status = document.getElementById('status');
  if (status) status.textContent = getMessageOrKey(trusted ? 'desktop_diag_ax_on' : 'desktop_diag_ax_off');
});

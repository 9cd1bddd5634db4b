import { applyDocument, axTrusted, getMessageOrKey, trace } from './lib/common.js';
import { installFetchShim } from './lib/fetch.js';

installFetchShim();
applyDocument(document);
const title = document.getElementById('title');
if (title) title.textContent = getMessageOrKey('options_title');
trace('page started');
axTrusted().then((trusted) => {
  const status = document.getElementById('status');
  if (status) status.textContent = getMessageOrKey(trusted ? 'desktop_diag_ax_on' : 'desktop_diag_ax_off');
});

import { applyDocument, axTrusted, trace } from './lib/common.js';

applyDocument(document);
trace('page started');
axTrusted().then((trusted) => {
  const status = document.getElementById('status');
  if (status) status.textContent = trusted ? 'Accessibility is on.' : 'Accessibility is off.';
});

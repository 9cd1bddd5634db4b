import { invoke, trace } from './bridge.js';

trace('page started');
invoke('ax_trusted').then((trusted) => {
  const status = document.getElementById('status');
  if (status) status.textContent = trusted ? 'Accessibility is on.' : 'Accessibility is off.';
});

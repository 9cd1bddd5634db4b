// Shown while the Accessibility permission is missing; its button asks the
// desktop to turn it on.

import { axPrompt, getMessageOrKey } from '../lib/common.js';
import { Card, Row } from './ui.jsx';

function prompt() {
  try {
    Promise.resolve(axPrompt()).catch(() => {});
  } catch {
    // Nothing to tell the user: the card stays until the permission is there.
  }
}

export function AccessibilityCard() {
  return (
    <Card title={getMessageOrKey('desktop_ax_title')} id="ax-card">
      <p>{getMessageOrKey('desktop_ax_body')}</p>
      <Row>
        <button type="button" id="ax-open" class="primary" onClick={prompt}>
          {getMessageOrKey('desktop_ax_open')}
        </button>
      </Row>
    </Card>
  );
}

#pragma once
// Test-only: lets the end-to-end tests run script in a window's page and send
// native events, over the session bus. Linked into `ortavo-e2e` only.

namespace testing_hook {
void install();
}

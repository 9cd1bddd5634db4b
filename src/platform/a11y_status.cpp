#include "platform/a11y_status.hpp"

#include "platform/apps.hpp"

namespace platform {

bool accessibility_enabled(desktop::Accessibility& accessibility) { return accessibility.is_on(); }

void ax_prompt(desktop::Accessibility& accessibility) {
  // Turning accessibility on makes applications expose their text; the screen
  // reader switch is left alone, since it starts a screen reader.
  // Its outcome is not reported: the page asks `ax_trusted` again.
  (void)accessibility.switch_on();
  accessibility.open_settings();
}

}  // namespace platform

#pragma once

#include "desktop/accessibility.hpp"

namespace platform {

// True when the session's accessibility is switched on or a screen reader
// runs, so other applications' text can be read: the one rule of the reads
// and of `ax_trusted`. Answers from kept state, so any thread may ask.
bool accessibility_enabled(desktop::Accessibility& accessibility);

}  // namespace platform

#pragma once

namespace platform {

// True when the session's accessibility bus answers and accessibility is
// switched on, so other applications' text can be read.
bool accessibility_enabled();

}  // namespace platform

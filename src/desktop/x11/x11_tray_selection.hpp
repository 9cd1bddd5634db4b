#pragma once
// Watches the screen's XEmbed tray manager selection, on the main thread.

#include <memory>

#include "desktop/tray.hpp"

namespace desktop::x11 {

std::unique_ptr<TrayHosts> make_tray_selection();

}  // namespace desktop::x11

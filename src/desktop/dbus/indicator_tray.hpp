#pragma once
// The tray over libayatana-appindicator: a StatusNotifier item on the session
// bus with its menu over dbusmenu, or an XEmbed icon where no StatusNotifier
// host runs. The two symbolic icons are written once into a private folder
// under the user's runtime folder, which the indicator is pointed at: hosts
// and GTK's own XEmbed icon look the names up there, installed or not.

#include <memory>

#include "desktop/tray.hpp"

namespace desktop::dbus {

std::unique_ptr<Tray> make_indicator_tray();

}  // namespace desktop::dbus

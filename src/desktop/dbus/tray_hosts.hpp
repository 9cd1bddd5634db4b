#pragma once
// Watches the session bus for a StatusNotifier watcher with a host, and the
// screen's XEmbed tray manager selection, on the main thread.

#include <memory>

#include "desktop/tray.hpp"

namespace desktop::dbus {

std::unique_ptr<TrayHosts> make_tray_hosts();

}  // namespace desktop::dbus

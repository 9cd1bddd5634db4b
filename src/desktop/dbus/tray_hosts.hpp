#pragma once
// Watches the session bus for a StatusNotifier watcher with a host, on the
// main thread.

#include <memory>

#include "desktop/tray.hpp"

namespace desktop::dbus {

std::unique_ptr<TrayHosts> make_status_notifier_hosts();

}  // namespace desktop::dbus

#pragma once
// The Services host on a Linux desktop, which has no Services menu: an object
// on the session bus, under the program's own bus name, with one method per
// action that takes the selected text and answers the new one, or fails with
// the error text. A desktop shortcut or a script calls it.

#include <atomic>
#include <string>

#include "desktop/services_host.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace desktop::dbus {

class SessionServicesHost final : public ServicesHost {
public:
  // `bus_name` is the program's bus name, which the object's path and
  // interface are named after.
  explicit SessionServicesHost(std::string bus_name);
  SessionServicesHost(const SessionServicesHost&) = delete;
  SessionServicesHost& operator=(const SessionServicesHost&) = delete;
  ~SessionServicesHost() override;

  // Puts the object on the session bus before the program takes its bus
  // name, for `actions`; calls wait until a matching offer brings the handler.
  static std::expected<void, std::string> publish(const std::string& bus_name,
                                                  std::span<const std::string_view> actions);

  std::expected<void, std::string> offer(std::span<const std::string_view> actions,
                                         ServiceHandler handler) override;
  Turn turn(std::chrono::milliseconds slice) override;

  // From now on every turn reports the loop stopped: the program is ending.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }

  const std::string& object_path() const { return path_; }
  const std::string& interface_name() const { return interface_; }
  // The method that carries `action`: "fix" is "Fix".
  static std::string method_for(std::string_view action);

  struct Offered;

private:
  std::string interface_;
  std::string path_;
  std::atomic<bool> stopped_{false};
  Offered* offered_ = nullptr;  // lives as long as the registration, for the process
};

}  // namespace desktop::dbus

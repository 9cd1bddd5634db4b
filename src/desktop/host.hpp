#pragma once
// The real desktop: one backend of each facility, made once at start-up and
// kept as shared state for as long as the application lives. A facility whose
// backend cannot start is replaced by one that answers every call with a failure.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"

namespace desktop {

namespace glib {
class MainExecutor;
}

class Host {
public:
  // The GTK thread, once, before any other thread reaches the desktop: the
  // thread that `main` runs tasks on, the one queue for it that the program
  // opens and closes. Logs which backends it picked. `bus_name` is the
  // program's own, which the services host is named after.
  Host(std::shared_ptr<glib::MainExecutor> main, const std::string& bus_name);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // Any thread; the facilities live as long as the host.
  Desktop desktop();

  // Any thread. The program is ending: work waiting on another application
  // gives up at once, so that none holds the exit, nothing more runs on the
  // GTK thread, and a services call that waits stops turning the main loop.
  void close();

  // Before the program takes `bus_name`: puts the services host's object on
  // the session bus for `actions`, so that a call that starts the program finds it.
  static std::expected<void, std::string> publish_services(const std::string& bus_name,
                                                           std::span<const std::string_view> actions);

private:
  struct Backends;
  std::unique_ptr<Backends> backends_;
};

}  // namespace desktop

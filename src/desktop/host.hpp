#pragma once
// The real desktop: one backend of each facility, made once at start-up and
// kept as shared state for as long as the application lives. A facility whose
// backend cannot start is replaced by one that answers every call with a failure.

#include <memory>

#include "desktop/desktop.hpp"

namespace shell {
class App;
}

namespace desktop {

class Host {
public:
  // Main thread, once. Logs which backends it picked. The application must
  // outlive the host.
  explicit Host(shell::App& app);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // Any thread; the facilities live as long as the host.
  Desktop desktop();

  // Any thread. The program is ending: work waiting on another application
  // gives up at once, so that none holds the exit.
  void close();

private:
  struct Backends;
  std::unique_ptr<Backends> backends_;
};

}  // namespace desktop

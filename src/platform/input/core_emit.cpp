#include <utility>

#include "diag/log.hpp"
#include "platform/input/input.hpp"
#include "shell/app.hpp"

namespace platform::input {

namespace {

// The event goes out on the GTK thread; a core window that is gone by then
// is said there.
Emit core_emitter(shell::App& app) {
  return [&app](std::string_view event, nlohmann::ordered_json payload) {
    return app.post([&app, event = std::string(event), payload = std::move(payload)] {
      if (!app.window("core")) {
        diag::log("native", unreached(event));
        return;
      }
      app.emit_to("core", event, payload);
    });
  };
}

}  // namespace

void emit_dismiss(shell::App& app, std::string_view reason) { emit_dismiss(core_emitter(app), reason); }

void start(shell::App& app, const desktop::Desktop& desktop, std::shared_ptr<config::DesktopState> state) {
  app.on_exit(start(desktop, core_emitter(app), std::move(state), app.context().identity.identifier));
}

}  // namespace platform::input

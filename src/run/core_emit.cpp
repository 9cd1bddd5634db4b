#include "run/core_emit.hpp"

#include <string>
#include <utility>

#include "diag/log.hpp"
#include "platform/input/input.hpp"

namespace run {

namespace {

// The event goes out on the GTK thread; a core window that is gone by then
// is said there.
platform::input::Emit core_emitter(shell::App& app) {
  return [&app](std::string_view event, nlohmann::ordered_json payload) {
    return app.post([&app, event = std::string(event), payload = std::move(payload)] {
      if (!app.window("core")) {
        diag::log("native", platform::input::unreached(event));
        return;
      }
      app.emit_to("core", event, payload);
    });
  };
}

}  // namespace

void start_input(shell::App& app, const desktop::Desktop& desktop, std::shared_ptr<config::DesktopState> state) {
  app.on_exit(
      platform::input::start(desktop, core_emitter(app), std::move(state), app.context().identity.identifier));
}

void emit_dismiss(shell::App& app, std::string_view reason) {
  platform::input::emit_dismiss(core_emitter(app), reason);
}

}  // namespace run

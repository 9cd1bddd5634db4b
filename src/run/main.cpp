#include "run/run.hpp"

#ifdef ORTAVO_E2E_HOOK
#include <cstdlib>
#include <string_view>

#include "shell/app.hpp"
#include "testing/eval_hook.hpp"
#endif

int main() {
#ifdef ORTAVO_E2E_HOOK
  testing_hook::install();
  const char* left_out = std::getenv("ORTAVO_E2E_LEAVE_OUT_WINDOW");
  const bool hold_core_start = std::getenv("ORTAVO_E2E_HOLD_CORE_START") != nullptr;
  const bool assume_tray = std::getenv("ORTAVO_E2E_ASSUME_TRAY") != nullptr;
  shell::set_before_windows_hook([left_out, hold_core_start, assume_tray](shell::Context& context) {
    // The setup's failure when a window is missing, which the real context never lacks.
    if (left_out)
      std::erase_if(context.windows,
                    [&](const shell::WindowDef& def) { return def.label == std::string_view(left_out); });
    // The core page makes its objects but does not start, so a test can play its part.
    // Or it starts as on a desktop with a tray, where the settings window does
    // not open by itself: the test desktop has none unless a test starts one.
    for (shell::WindowDef& def : context.windows) {
      if (def.label != "core") continue;
      if (hold_core_start)
        def.page += "#hold-start";
      else if (assume_tray)
        def.page += "#assume-tray";
    }
  });
#endif
  return run::run();
}

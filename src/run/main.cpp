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
  shell::set_before_windows_hook([left_out, hold_core_start](shell::Context& context) {
    // The setup's failure when a window is missing, which the real context never lacks.
    if (left_out)
      std::erase_if(context.windows, [&](const shell::WindowDef& def) { return def.label == std::string_view(left_out); });
    // The core page makes its objects but does not start, so a test can play its part.
    if (hold_core_start)
      for (shell::WindowDef& def : context.windows)
        if (def.label == "core") def.page += "#hold-start";
  });
#endif
  return run::run();
}

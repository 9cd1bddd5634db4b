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
  // The setup's failure when a window is missing, which the real context never lacks.
  if (const char* left_out = std::getenv("ORTAVO_E2E_LEAVE_OUT_WINDOW"))
    shell::set_before_windows_hook([label = std::string_view(left_out)](shell::Context& context) {
      std::erase_if(context.windows, [&](const shell::WindowDef& def) { return def.label == label; });
    });
#endif
  return run::run();
}

#include "run/run.hpp"

#ifdef ORTAVO_E2E_HOOK
#include "testing/eval_hook.hpp"
#endif

int main() {
#ifdef ORTAVO_E2E_HOOK
  testing_hook::install();
#endif
  return run::run();
}

/*
 * Decides whether an application's tree needs prompting to fill in, prompts it at most once while
 * its name is remembered, then polls until a focused node shows, the look-up fails or time runs
 * out.
 */
#include "desktop/dbus/atspi/atspi_wake.hpp"

#include "desktop/glib/system_clock.hpp"
#include "diag/log.hpp"

namespace desktop::atspi {

namespace {

// Applications remembered; forgotten all at once past this, which costs each
// one toolkit-name read again.
constexpr std::size_t kMaxKnownApps = 256;

}  // namespace

bool wakes_when_asked(std::string_view toolkit) { return toolkit == "Chromium"; }

bool Wakes::wake(const std::string& app, const Calls& calls) {
  if (known_.contains(app)) return false;
  const auto toolkit = calls.toolkit(app);
  if (!toolkit) return false;
  // Clearing comes before the insert, so the set stays within 256 names and the current
  // application is still remembered.
  if (known_.size() >= kMaxKnownApps) known_.clear();
  const bool asks = wakes_when_asked(*toolkit);
  known_.insert(app);
  if (asks) calls.ask(app);
  return asks;
}

std::optional<std::expected<FocusedNodes, std::string>> look_woken(std::int32_t pid, const FocusLook& look) {
  glib::SystemClock clock;
  const auto start = clock.steady_now();
  // No answer or an error ends the polling too; only a successful look-up with an empty node list
  // is tried again.
  auto answer = look_again(clock, kWakeBudget, kWakeInterval, look,
                           [](const auto& a) { return !a || !*a || !(*a)->nodes.empty(); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  const bool shown = answer && *answer && !(*answer)->nodes.empty();
  diag::log("native", "accessibility: woke the Chromium tree of pid " + std::to_string(pid) + ", " +
                          (shown ? "its focus showed after " : "still no focus after ") + std::to_string(took) +
                          " ms");
  return answer;
}

}  // namespace desktop::atspi

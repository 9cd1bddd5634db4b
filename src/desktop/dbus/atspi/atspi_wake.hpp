#pragma once
// Chromium, and every Electron application built on it, puts its windows on
// the accessibility bus but keeps what is in them (its own controls and the
// pages) out of the tree until an assistive technology shows itself. Orca
// does so by asking an object for its attributes or its relations, and
// Chromium takes either call as the sign: the tree fills in a moment later and
// stays for the life of the process. So a look-up that finds nothing focused
// in such an application asks it once, as Orca would, and looks again for a
// short while.
//
// Applications are known by their unique bus name, which the bus never gives
// out twice. Other toolkits expose their trees once the session's
// accessibility is on; each costs one toolkit-name read in its life, and only
// when nothing in it was found focused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/accessibility.hpp"
#include "desktop/clock.hpp"

namespace desktop::atspi {

// Whether applications of this toolkit (ToolkitName of org.a11y.atspi.Application)
// fill their trees only once asked for attributes.
bool wakes_when_asked(std::string_view toolkit);

// Which applications were asked, so that none is asked twice. On the AT-SPI thread only.
class Wakes {
public:
  struct Calls {
    // The application's toolkit name; none when it did not answer.
    std::function<std::optional<std::string>(const std::string& app)> toolkit;
    // Asks the application for its root's attributes; the answer is not needed.
    std::function<void(const std::string& app)> ask;
  };

  // Asks `app` when its toolkit wants it and it was not asked before; answers
  // whether it was asked now. A toolkit that does not answer is asked again next time.
  bool wake(const std::string& app, const Calls& calls);

private:
  std::set<std::string, std::less<>> known_;  // bus names: asked, or not of a toolkit to ask
};

// How long a woken application is given to show its focus.
constexpr auto kWakeBudget = std::chrono::milliseconds(1000);
constexpr auto kWakeInterval = std::chrono::milliseconds(25);

// Sleeps `interval`, then asks `look`, until `done` holds for its answer or
// `budget` has passed on `clock`; answers the last answer.
template <typename Look, typename Done>
auto look_again(Clock& clock, std::chrono::milliseconds budget, std::chrono::milliseconds interval, Look look,
                Done done) -> decltype(look()) {
  const auto deadline = clock.steady_now() + budget;
  for (;;) {
    clock.sleep_for(interval);
    auto answer = look();
    if (done(answer) || clock.steady_now() + interval > deadline) return answer;
  }
}

// A focus look-up as the AT-SPI thread answers it; none when the thread did not.
using FocusLook = std::function<std::optional<std::expected<FocusedNodes, std::string>>()>;

// Looks again at the just woken application of `pid` until it shows a focused
// node, or fails, or the budget is spent; logs how long it took.
std::optional<std::expected<FocusedNodes, std::string>> look_woken(std::int32_t pid, const FocusLook& look);

}  // namespace desktop::atspi

#pragma once
// The window hints double: remembers the windows it was asked about, and
// answers a failure when a test sets one.

#include <optional>
#include <vector>

#include "desktop/window_hints.hpp"

namespace desktop::fake {

class FakeWindowHints final : public WindowHints {
public:
  std::expected<void, std::string> takes_focus_hints(GtkWindow* window) override;

  std::vector<GtkWindow*> asked;         // in the order of the questions
  std::optional<std::string> failure;  // answered instead, with nothing remembered
};

}  // namespace desktop::fake

#include "desktop/fake/fake_window_hints.hpp"

namespace desktop::fake {

std::expected<void, std::string> FakeWindowHints::takes_focus_hints(GtkWindow* window) {
  if (failure) return std::unexpected(*failure);
  asked.push_back(window);
  return {};
}

}  // namespace desktop::fake

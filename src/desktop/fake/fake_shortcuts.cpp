/*
 * Keeps grabbed shortcuts in a map by name, so a press looks up the stored callback and runs it
 * directly, while names held elsewhere make a grab fail.
 */
#include "desktop/fake/fake_shortcuts.hpp"

namespace desktop::fake {

std::expected<void, std::string> FakeShortcuts::grab(const Accelerator& accelerator,
                                                     std::function<void(ShortcutState)> event) {
  if (elsewhere_.contains(accelerator.name))
    return std::unexpected("the shortcut " + accelerator.name + " is taken by another program");
  if (grabs_.contains(accelerator.name))
    return std::unexpected("the shortcut " + accelerator.name + " is already registered");
  grabs_[accelerator.name] = std::move(event);
  return {};
}

void FakeShortcuts::release(const Accelerator& accelerator) { grabs_.erase(accelerator.name); }

bool FakeShortcuts::press(const std::string& name, ShortcutState state) {
  auto it = grabs_.find(name);
  if (it == grabs_.end()) return false;
  // Copied because the callback may release this shortcut, which would destroy the stored function
  // while it runs.
  auto event = it->second;
  event(state);
  return true;
}

}  // namespace desktop::fake

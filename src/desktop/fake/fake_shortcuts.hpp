#pragma once
// Global shortcuts in memory: what is grabbed, what another program holds,
// and presses a test makes.

#include <map>
#include <set>

#include "desktop/shortcuts.hpp"

namespace desktop::fake {

class FakeShortcuts final : public Shortcuts {
public:
  std::expected<void, std::string> grab(const Accelerator& accelerator,
                                        std::function<void(ShortcutState)> event) override;
  void release(const Accelerator& accelerator) override;

  // By canonical name, as another program would hold it.
  void hold_elsewhere(std::string name) { elsewhere_.insert(std::move(name)); }
  bool grabbed(const std::string& name) const { return grabs_.contains(name); }
  std::size_t grab_count() const { return grabs_.size(); }
  // False when nothing holds the shortcut.
  bool press(const std::string& name, ShortcutState state);

private:
  std::map<std::string, std::function<void(ShortcutState)>> grabs_;
  std::set<std::string> elsewhere_;
};

}  // namespace desktop::fake

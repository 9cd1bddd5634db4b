#pragma once
// Global shortcuts as passive key grabs on the root window of GDK's own
// display, so their events arrive on the GTK thread. GTK thread only.

#include <map>
#include <memory>

#include "desktop/shortcuts.hpp"

namespace desktop::x11 {

class X11Shortcuts final : public Shortcuts {
public:
  X11Shortcuts();
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  std::expected<void, std::string> grab(const Accelerator& accelerator,
                                        std::function<void(ShortcutState)> event) override;
  void release(const Accelerator& accelerator) override;

  struct Grab;

private:
  std::map<std::pair<unsigned, unsigned>, std::function<void(ShortcutState)>> grabs_;  // keycode, modifiers
  std::map<unsigned, std::pair<unsigned, unsigned>> down_;  // keycode pressed -> its grab
  bool filtering_ = false;
  void let_go(std::map<unsigned, std::pair<unsigned, unsigned>>::iterator down);
  friend struct Grab;
};

}  // namespace desktop::x11

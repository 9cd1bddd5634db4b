#pragma once
// When a window's page is loaded: as the window is made, or, for a window that
// is hidden nearly all the time, only when it is first shown, so its page does
// not compete with the others' start and holds no memory until it is wanted.
// Either way once: showing the window again shows the page as it was.

namespace shell {

class FirstLoad {
public:
  explicit FirstLoad(bool on_first_show = false) : on_first_show_(on_first_show) {}

  // Each answers whether the page is to be loaded now.
  bool at_creation() { return !on_first_show_ && take(); }
  bool at_show() { return take(); }

  bool requested() const { return requested_; }

private:
  bool take() { return !requested_ && (requested_ = true); }

  bool on_first_show_;
  bool requested_ = false;
};

}  // namespace shell

#pragma once
// The keyboard the toast panel borrows when the user clicks into it, and
// gives back to the window that had it when the panel goes away. No GTK here:
// the panel's code turns the answers into the window's focus settings.

#include <cstdint>
#include <expected>
#include <string>

#include "desktop/window_hints.hpp"

namespace panels {

class KeyboardLoan {
public:
  enum class Stage {
    None,       // the panel takes no keyboard
    Lent,       // the panel asked for the keyboard (it may hold it by now)
    Returning,  // the panel asked for it to go back, and may still hold it
  };

  explicit KeyboardLoan(desktop::WindowHints& hints) : hints_(hints) {}

  // A press into `panel` at `time`: remembers the window that has the
  // keyboard, unless it is the panel itself, and asks for the keyboard.
  std::expected<void, std::string> borrow(GtkWindow* panel, std::uint32_t time);
  // The panel's active state as GTK reports it. Losing it while lent means
  // the user went elsewhere: there is nothing to give back then.
  void active_changed(bool active);
  // The panel is going away: asks for the keyboard to go back to the window
  // that had it. True when the panel had borrowed it.
  bool give_back();
  // While returning, whether the keyboard is still on the panel; the loan
  // ends once it is not.
  bool still_held(GtkWindow* panel);

  Stage stage() const { return stage_; }
  std::uint64_t lender() const { return lender_; }

private:
  desktop::WindowHints& hints_;
  Stage stage_ = Stage::None;
  std::uint64_t lender_ = 0;
  bool held_ = false;  // the panel became active during this loan
};

}  // namespace panels

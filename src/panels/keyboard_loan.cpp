#include "panels/keyboard_loan.hpp"

#include "diag/log.hpp"

namespace panels {

std::expected<void, std::string> KeyboardLoan::borrow(GtkWindow* panel, std::uint32_t time) {
  // A second press while the panel has it, or before it got it back to the
  // lender, keeps the first lender: the active window is the panel by then.
  const bool ours = stage_ == Stage::Lent || (stage_ == Stage::Returning && hints_.holds_keyboard(panel));
  if (!ours) {
    lender_ = hints_.active_window();
    held_ = false;
  }
  stage_ = Stage::Lent;
  return hints_.take_keyboard(panel, time);
}

void KeyboardLoan::active_changed(bool active) {
  if (stage_ != Stage::Lent) return;
  if (active) {
    held_ = true;
  } else if (held_) {
    stage_ = Stage::None;
    lender_ = 0;
  }
}

bool KeyboardLoan::give_back() {
  if (stage_ != Stage::Lent) return false;
  stage_ = Stage::Returning;
  // A failed request leaves the window manager to pick where the keyboard
  // goes once the panel is gone; still_held tells when it has.
  if (auto given = hints_.give_keyboard(lender_); !given)
    diag::log("native", "toast: could not give the keyboard back: " + given.error());
  return true;
}

bool KeyboardLoan::still_held(GtkWindow* panel) {
  if (stage_ != Stage::Returning) return false;
  if (hints_.holds_keyboard(panel)) return true;
  stage_ = Stage::None;
  lender_ = 0;
  return false;
}

}  // namespace panels

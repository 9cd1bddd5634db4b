// The keyboard the toast borrows on a click and gives back on hiding: to the
// window that had it, once, and never after the user went elsewhere.

#include "panels/keyboard_loan.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake/fake_window_hints.hpp"

namespace {

using panels::KeyboardLoan;
using Stage = KeyboardLoan::Stage;

constexpr std::uint64_t kEditor = 0x3a00007;
constexpr std::uint64_t kTerminal = 0x4c00003;
// Never dereferenced: the double only compares it.
GtkWindow* const kPanel = reinterpret_cast<GtkWindow*>(0x1000);

// The members are built in this order, so hints exists before loan is constructed from it. The
// editor is the active window at the start, which makes it the expected lender.
struct Scene {
  Scene() { hints.active = kEditor; }
  desktop::fake::FakeWindowHints hints;
  KeyboardLoan loan{hints};
};

TEST(KeyboardLoan, APressRemembersTheActiveWindowAndHidingGivesTheKeyboardBackToIt) {
  Scene s;
  ASSERT_TRUE(s.loan.borrow(kPanel, 4711).has_value());
  EXPECT_EQ(s.hints.taken_at, std::vector<std::uint32_t>{4711}) << "asked with the press's time";
  s.loan.active_changed(true);
  EXPECT_TRUE(s.loan.give_back());
  EXPECT_EQ(s.hints.given_to, std::vector<std::uint64_t>{kEditor});
  EXPECT_FALSE(s.loan.give_back()) << "given back once";
  EXPECT_EQ(s.hints.given_to.size(), 1u);
}

// Reading the active window again on the second press would make the panel its own lender.
TEST(KeyboardLoan, MorePressesWhileThePanelHoldsTheKeyboardKeepTheFirstLender) {
  Scene s;
  ASSERT_TRUE(s.loan.borrow(kPanel, 1).has_value());
  s.loan.active_changed(true);
  ASSERT_TRUE(s.loan.borrow(kPanel, 2).has_value());  // the active window is the panel now
  s.loan.give_back();
  EXPECT_EQ(s.hints.given_to, std::vector<std::uint64_t>{kEditor});
}

// Losing activity means two things. Before the panel has been active it only says that the request
// is still open, and the loan stays. After it has been active it means the user left, and the loan
// ends with nothing to return.
TEST(KeyboardLoan, ThePanelGivesNothingBackOnceTheUserWentElsewhere) {
  Scene s;
  ASSERT_TRUE(s.loan.borrow(kPanel, 1).has_value());
  s.loan.active_changed(false);  // not granted yet: still lent
  EXPECT_EQ(s.loan.stage(), Stage::Lent);
  s.loan.active_changed(true);
  s.hints.holder = nullptr;
  s.hints.active = kTerminal;  // the user clicked into a terminal
  s.loan.active_changed(false);
  EXPECT_EQ(s.loan.stage(), Stage::None);
  EXPECT_FALSE(s.loan.give_back());
  EXPECT_TRUE(s.hints.given_to.empty()) << "the editor would take the keyboard from the terminal";
}

// Giving back is only a request, so still_held() can be asked repeatedly until the panel has lost
// the keyboard. Asking changes nothing while it is held; the first false also ends the loan.
TEST(KeyboardLoan, ItIsStillHeldUntilTheKeyboardHasReallyLeftThePanel) {
  Scene s;
  s.hints.returns = false;  // the window manager has not moved it yet
  ASSERT_TRUE(s.loan.borrow(kPanel, 1).has_value());
  s.loan.active_changed(true);
  ASSERT_TRUE(s.loan.give_back());
  EXPECT_TRUE(s.loan.still_held(kPanel));
  EXPECT_TRUE(s.loan.still_held(kPanel));
  s.hints.holder = nullptr;
  EXPECT_FALSE(s.loan.still_held(kPanel));
  EXPECT_EQ(s.loan.stage(), Stage::None);
}

// A new press can come before the return is finished. While the panel still holds the keyboard the
// first lender is kept; once it has left, the window active at that moment becomes the lender.
TEST(KeyboardLoan, APressWhileReturningRemembersTheLenderOnlyWhenTheKeyboardIsBack) {
  struct Case {
    const char* what;
    bool returned;
    std::uint64_t given_next;
  };
  const Case cases[] = {
      {"still on the panel: the first lender", false, kEditor},
      {"back with the editor, then the terminal active: the terminal", true, kTerminal},
  };
  for (const Case& c : cases) {
    Scene s;
    // Decides whether the double moves the keyboard away when it is given back or leaves it on the
    // panel.
    s.hints.returns = c.returned;
    ASSERT_TRUE(s.loan.borrow(kPanel, 1).has_value());
    s.loan.active_changed(true);
    s.loan.give_back();
    if (c.returned) s.hints.active = kTerminal;
    ASSERT_TRUE(s.loan.borrow(kPanel, 2).has_value());
    EXPECT_EQ(s.loan.lender(), c.given_next) << c.what;
  }
}

// Hiding a panel that was never clicked must leave the keyboard alone.
TEST(KeyboardLoan, WithoutABorrowedKeyboardNothingIsGivenOrHeld) {
  Scene s;
  EXPECT_FALSE(s.loan.give_back());
  EXPECT_FALSE(s.loan.still_held(kPanel));
  EXPECT_TRUE(s.hints.given_to.empty());
}

}  // namespace

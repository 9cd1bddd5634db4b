/*
 * Runs tables of shortcut strings through split_accelerator, which yields modifiers plus one key
 * or an error text, and menu binding strings through parse_key_binding, which yields a KeyBinding
 * or nothing. The same grammar is checked with two vocabularies, Settings and Toolkit, and some
 * words change meaning or are refused between them. The error wording is compared literally, so
 * changing a message means changing the test with it.
 */
#include "desktop/accelerator.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/dbus/atspi/atspi_accessibility.hpp"

namespace {

using desktop::AcceleratorText;
using desktop::AcceleratorWords;
using desktop::Modifiers;

constexpr Modifiers kControl{.control = true};
constexpr Modifiers kControlShift{.shift = true, .control = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kSuper{.super = true};

// What the settings name and what applications publish, through the one grammar.
TEST(AcceleratorText, SplitsIntoModifiersAndOneKeyInEitherSpelling) {
  // An empty split means the text must be refused; the wording of the refusal is checked in the
  // next test.
  struct Case {
    const char* text;
    AcceleratorWords words;
    std::optional<AcceleratorText> split;
  };
  const auto S = AcceleratorWords::Settings;
  const auto T = AcceleratorWords::Toolkit;
  // The vocabularies differ on purpose: Meta is super in Settings but alt in Toolkit, and Hyper is
  // super in Toolkit but unknown in Settings. Words for the same modifier merge, so
  // Command+Meta+Win+K has super alone. A plus sign can itself be the key: Control++ gives control
  // and "+", while Control++G is refused for its empty part. Angle brackets mean nothing in
  // Settings, so <Control>g comes back whole as a key.
  const Case cases[] = {
      // The settings' shortcuts.
      {"CommandOrControl+Shift+G", S, AcceleratorText{kControlShift, "G"}},
      {"shift+cmdorctrl+g", S, AcceleratorText{kControlShift, "g"}},
      {"Option+F5", S, AcceleratorText{kAlt, "F5"}},
      {"Command+Meta+Win+K", S, AcceleratorText{kSuper, "K"}},
      {"Control++", S, AcceleratorText{kControl, "+"}},
      {"F12", S, AcceleratorText{{}, "F12"}},
      {"Hyper+G", S, std::nullopt},
      {"Primary+G", S, std::nullopt},
      {"<Control>g", S, AcceleratorText{{}, "<Control>g"}},
      // Toolkits' key bindings: GTK's angle brackets, Qt's and LibreOffice's pluses.
      {"<Primary>c", T, AcceleratorText{kControl, "c"}},
      {"<Control><Shift>z", T, AcceleratorText{kControlShift, "z"}},
      {"<Mod1>F4", T, AcceleratorText{kAlt, "F4"}},
      {"<Primary>", T, std::nullopt},
      {"<Primary", T, std::nullopt},
      {"<Frobnicate>x", T, std::nullopt},
      {"Ctrl+Shift+Z", T, AcceleratorText{kControlShift, "Z"}},
      {"Ctl+Shft+Delete", T, AcceleratorText{kControlShift, "Delete"}},
      {"Meta+X", T, AcceleratorText{kAlt, "X"}},
      {"Hyper+X", T, AcceleratorText{kSuper, "X"}},
      {"Ctrl++", T, AcceleratorText{kControl, "+"}},
      {"+", T, AcceleratorText{{}, "+"}},
      {"Win+X", T, std::nullopt},
      // Refused in both: no key, an empty part, an unknown modifier.
      {"", S, std::nullopt},
      {"", T, std::nullopt},
      {"Control+Shift", S, std::nullopt},
      {"Ctrl+Shift", T, std::nullopt},
      {"Control+", S, std::nullopt},
      {"+G", S, std::nullopt},
      {"Control++G", S, std::nullopt},
      {"Foo+G", T, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = desktop::split_accelerator(c.text, c.words);
    if (!c.split) {
      // The streamed key is evaluated only if the expectation fails, which is when split does hold
      // a value.
      EXPECT_FALSE(split) << split->key;
      continue;
    }
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split, *c.split);
  }
}

TEST(AcceleratorText, SaysWhatIsWrongWithARefusedShortcut) {
  EXPECT_EQ(desktop::split_accelerator("Control+", AcceleratorWords::Settings).error(),
            "the shortcut Control+ has an empty part");
  EXPECT_EQ(desktop::split_accelerator("Hyper+G", AcceleratorWords::Settings).error(),
            "the shortcut Hyper+G has an unknown modifier Hyper");
  EXPECT_EQ(desktop::split_accelerator("Control+Shift", AcceleratorWords::Settings).error(),
            "the shortcut Control+Shift has no key");
}

// The key-binding strings of menu items as applications publish them.
TEST(KeyBindings, ReadTheAcceleratorOfAMenuItemsBindingString) {
  using desktop::KeyBinding;
  // KeyBinding takes the key first and the modifiers second, the reverse of AcceleratorText above.
  struct Case {
    const char* text;
    std::optional<KeyBinding> binding;
  };
  // With three fields the accelerator is the last one, so the bare "c" at the front of the first
  // string does not win, and an empty last field gives nothing. With two fields the first that is
  // not empty is taken: <Alt>x;Ctrl+V gives alt and x, ;Ctrl+V gives control and V.
  const Case cases[] = {
      {"c;_Edit:_Copy;<Primary>c", KeyBinding{"c", kControl}},
      {"_c;;<Primary><Shift>z", KeyBinding{"z", kControlShift}},
      {"_c;_Edit:_Copy;", std::nullopt},
      {"Ctrl+C", KeyBinding{"C", kControl}},
      {"<Alt>x;Ctrl+V", KeyBinding{"x", kAlt}},
      {";Ctrl+V", KeyBinding{"V", kControl}},
      {"<Primary>a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(desktop::atspi::parse_key_binding(c.text), c.binding);
  }
}

}  // namespace

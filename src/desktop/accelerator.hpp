#pragma once
// Accelerators as text: modifiers and one key. One grammar serves the
// shortcuts the settings name ("CommandOrControl+Shift+G") and the key
// bindings applications publish ("<Primary><Shift>z", "Ctrl+Shift+Z").

#include <expected>
#include <string>
#include <string_view>

#include "desktop/keys.hpp"

namespace desktop {

// Whose modifier words apply: the two spellings disagree on Meta.
enum class AcceleratorWords {
  // The settings': CommandOrControl is Control; Command, Meta and Win are
  // Super; Option is Alt.
  Settings,
  // Toolkits': Primary is Control, Meta and Mod1 are Alt, Hyper and Mod4 are
  // Super; modifiers may also come in angle brackets before the key.
  Toolkit,
};

struct AcceleratorText {
  Modifiers modifiers{};
  std::string key;  // as written: "G", "+", "F5", "space"
  bool operator==(const AcceleratorText&) const = default;
};

// Modifiers joined by "+" and one key; a "+" after the last separator is the
// key itself ("Control++"). Fails on an empty part, an unknown modifier or a
// missing key, saying which.
std::expected<AcceleratorText, std::string> split_accelerator(std::string_view text, AcceleratorWords words);

}  // namespace desktop

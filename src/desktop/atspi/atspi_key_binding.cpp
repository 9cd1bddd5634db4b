/*
 * Turns the text a toolkit gives for a shortcut into a KeyBinding. The text is first split at
 * semicolons, then a field is read as one accelerator, whose modifier names are matched without
 * regard to case. An unknown modifier or unusable key rejects that whole field, so no partly read
 * binding gets out.
 */
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "desktop/atspi/atspi_accessibility.hpp"

namespace desktop::atspi {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool add_modifier(std::string_view name, Modifiers& mods) {
  for (const char* n : {"primary", "control", "ctrl", "ctl"})
    if (iequal(name, n)) return mods.control = true;
  for (const char* n : {"shift", "shft"})
    if (iequal(name, n)) return mods.shift = true;
  for (const char* n : {"alt", "mod1", "meta", "option"})
    if (iequal(name, n)) return mods.alt = true;
  for (const char* n : {"super", "mod4", "hyper", "cmd", "command"})
    if (iequal(name, n)) return mods.super = true;
  return false;
}

// One accelerator: "<Primary><Shift>z" or "Ctrl+Shift+Z".
std::optional<KeyBinding> parse_accelerator(std::string_view text) {
  KeyBinding binding;
  if (text.starts_with('<')) {
    while (text.starts_with('<')) {
      const auto close = text.find('>');
      if (close == std::string_view::npos || !add_modifier(text.substr(1, close - 1), binding.modifiers))
        return std::nullopt;
      text.remove_prefix(close + 1);
    }
    binding.key = std::string(text);
  } else {
    // The last '+' separates the key, unless the key is '+' itself.
    auto plus = text.size() > 1 ? text.rfind('+', text.size() - 2) : std::string_view::npos;
    std::string_view mods = plus == std::string_view::npos ? std::string_view() : text.substr(0, plus);
    binding.key = std::string(plus == std::string_view::npos ? text : text.substr(plus + 1));
    while (!mods.empty()) {
      const auto next = mods.find('+');
      if (!add_modifier(mods.substr(0, next), binding.modifiers)) return std::nullopt;
      // The last name has no '+' after it, so the whole rest goes and the loop ends.
      mods.remove_prefix(next == std::string_view::npos ? mods.size() : next + 1);
    }
  }
  // A colon marks a key path rather than one key: "<Alt>f:c" leaves "f:c" and is refused.
  if (binding.key.empty() || binding.key.find_first_of(":;<> ") != std::string::npos) return std::nullopt;
  return binding;
}

}  // namespace

std::optional<KeyBinding> parse_key_binding(const std::string& text) {
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const auto semi = rest.find(';');
    // Empty fields are kept, since the count decides how the text is read: "c;;" still has three.
    fields.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // GTK's menu items: the mnemonic, its path from the menu bar, the accelerator.
  if (fields.size() == 3) return fields[2].empty() ? std::nullopt : parse_accelerator(fields[2]);
  // Any other count has no fixed layout, so the first field that parses wins.
  for (auto field : fields)
    if (auto binding = field.empty() ? std::nullopt : parse_accelerator(field)) return binding;
  return std::nullopt;
}

}  // namespace desktop::atspi

/*
 * Turns the key binding text of a menu item into at most one shortcut: the text is cut at
 * semicolons, and the number of fields decides which are tried as accelerators.
 */
#include <string_view>
#include <vector>

#include "desktop/accelerator.hpp"
#include "desktop/dbus/atspi/atspi_accessibility.hpp"

namespace desktop::atspi {

namespace {

// One accelerator: "<Primary><Shift>z" or "Ctrl+Shift+Z".
std::optional<KeyBinding> binding_from_accelerator(std::string_view text) {
  auto split = split_accelerator(text, AcceleratorWords::Toolkit);
  // A key that still holds a separator, bracket or space is not a single key.
  if (!split || split->key.find_first_of(":;<> ") != std::string::npos) return std::nullopt;
  return KeyBinding{std::move(split->key), split->modifiers};
}

}  // namespace

std::optional<KeyBinding> parse_key_binding(const std::string& text) {
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const auto semi = rest.find(';');
    // Empty fields are kept because the count matters: "n;;" gives three, the last empty, hence no
    // binding.
    fields.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // GTK's menu items: the mnemonic, its path from the menu bar, the accelerator.
  if (fields.size() == 3) return fields[2].empty() ? std::nullopt : binding_from_accelerator(fields[2]);
  // With any other count, the first field that parses wins.
  for (auto field : fields)
    if (auto binding = field.empty() ? std::nullopt : binding_from_accelerator(field)) return binding;
  return std::nullopt;
}

}  // namespace desktop::atspi

/*
 * Answers the Keys interface without touching a keyboard: lookups come back empty, while state
 * queries and posting give one fixed error, so a failure cannot be taken for a real answer.
 */
#pragma once
// Stands in when the X keyboard cannot start: no key is known or posted.

#include "desktop/keys.hpp"

namespace desktop::x11 {

class NoKeys final : public Keys {
public:
  std::string layout_id() override { return {}; }
  std::optional<KeyCode> key_code(char32_t) override { return std::nullopt; }
  std::expected<Modifiers, std::string> held_modifiers() override { return std::unexpected(kReason); }
  std::expected<Point, std::string> pointer() override { return std::unexpected(kReason); }
  std::expected<void, std::string> post_command_key(KeyCode, Modifiers) override {
    return std::unexpected(kReason);
  }
  // An error rather than false, which would claim that the grab had been looked up.
  std::expected<bool, std::string> keyboard_grabbed_elsewhere() override { return std::unexpected(kReason); }
  std::expected<bool, std::string> keyboard_focus_exists() override { return std::unexpected(kReason); }

private:
  static constexpr const char* kReason = "the keyboard is not available";
};

}  // namespace desktop::x11

/*
 * Answers accessibility calls without contacting any bus: questions about a single element come
 * back as none, while calls that can carry an error return the one reason text fixed at
 * construction.
 */
#pragma once
// Stands in when the accessibility bus cannot be reached: no tree is readable.

#include <string>
#include <utility>

#include "desktop/accessibility.hpp"

namespace desktop::atspi {

class NoAccessibility final : public Accessibility {
public:
  // The prefix is joined once here, so a reason of "no bus" reaches callers as "accessibility is
  // not available: no bus".
  explicit NoAccessibility(std::string reason) : reason_("accessibility is not available: " + std::move(reason)) {}

  // Stays false after switch_on too, since that call fails and changes no state.
  bool is_on() override { return false; }
  std::expected<void, std::string> switch_on() override { return std::unexpected(reason_); }
  void open_settings() override {}
  std::expected<FocusedNodes, std::string> focused_nodes(std::int32_t, FocusQuery) override {
    return std::unexpected(reason_);
  }
  std::optional<std::string> role(const Element&) override { return std::nullopt; }
  std::optional<std::string> selected_text(const Element&) override { return std::nullopt; }
  std::optional<TextRange> selected_range(const Element&) override { return std::nullopt; }
  std::optional<std::string> text_value(const Element&) override { return std::nullopt; }
  std::optional<Frame> bounds_of_range(const Element&, TextRange) override { return std::nullopt; }
  std::optional<Frame> bounds_of_character(const Element&, std::int64_t) override { return std::nullopt; }
  std::optional<Frame> bounds(const Element&) override { return std::nullopt; }
  // None, not false: nothing is known about the element, so neither answer is claimed.
  std::optional<bool> is_secure(const Element&) override { return std::nullopt; }
  std::optional<bool> is_editable(const Element&) override { return std::nullopt; }
  std::optional<Element> parent(const Element&) override { return std::nullopt; }
  // An error instead of an empty list, which would read as an application without menus.
  std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t) override {
    return std::unexpected(reason_);
  }
  std::optional<bool> is_enabled(const Element&) override { return std::nullopt; }
  std::expected<void, std::string> press(const Element&) override { return std::unexpected(reason_); }

private:
  // Copied into each error, so it stays intact for later calls.
  std::string reason_;
};

}  // namespace desktop::atspi

#pragma once
// Other applications' trees through AT-SPI 2, spoken over D-Bus directly.
//
// The reader keeps its own private connection to the accessibility bus, apart
// from whatever the toolkit's bridge in this process uses (GTK's bridge goes
// through libatspi's process-wide connection and main context), so the
// program's own windows stay on the bus for screen readers while it reads
// other applications.
//
// All tree work runs on one thread of our own, "ortavo-atspi". Every method
// may be called from any thread: it runs its work there and blocks until the
// answer comes, so callers belong on a worker thread, never on the GTK thread.
// Each call into another application is bounded by half a second.
//
// Whether accessibility is on is kept from org.a11y.Status's change signal on
// the session bus, so asking it costs no round trip.
//
// What the interface asks and AT-SPI answers:
// - Text offsets are characters as the toolkit counts them (Unicode scalar
//   values in GTK).
// - Bounds are screen coordinates as the application reports them: GTK 3
//   reports its own logical pixels, other toolkits device pixels; they agree
//   at scale 1 and are not converted here.
// - Selections kept as document ranges have no counterpart: they read as absent.
// - Menus skip separators, titles lose the padding GTK gives them, and an
//   item's binding is the accelerator of its key-binding string
//   ("<Primary>c"), never its mnemonic.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/accessibility.hpp"

namespace desktop::atspi {

class AtspiAccessibility final : public Accessibility {
public:
  // Starts the thread, asks the session bus where the accessibility bus is
  // and opens a connection of our own to it.
  static std::expected<std::unique_ptr<AtspiAccessibility>, std::string> start();

  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;
  ~AtspiAccessibility() override;

  // Any thread. The program is ending: every call into an application fails
  // at once from now on, the one under way included.
  void close();

  bool is_on() override;
  std::expected<void, std::string> switch_on() override;
  void open_settings() override;
  std::expected<FocusedNodes, std::string> focused_nodes(std::int32_t pid, FocusQuery query) override;
  std::optional<std::string> role(const Element& element) override;
  std::optional<std::string> selected_text(const Element& element) override;
  std::optional<TextRange> selected_range(const Element& element) override;
  std::optional<SelectedText> selected_text_and_range(const Element& element) override;
  std::optional<std::string> text_value(const Element& element) override;
  std::optional<Frame> bounds_of_range(const Element& element, TextRange range) override;
  std::optional<Frame> bounds_of_character(const Element& element, std::int64_t offset) override;
  std::optional<Frame> bounds(const Element& element) override;
  Frames frames_of(const Element& element, std::span<const std::int64_t> offsets) override;
  std::optional<bool> is_secure(const Element& element) override;
  std::optional<bool> is_editable(const Element& element) override;
  std::optional<Element> parent(const Element& element) override;
  std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t pid) override;
  std::expected<std::optional<MenuItem>, std::string> menu_item_where(
      std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) override;
  std::optional<bool> is_enabled(const Element& item) override;
  std::expected<void, std::string> press(const Element& item) override;

  // The state on the AT-SPI thread (atspi_session.hpp); public for the parts in atspi/.
  class Session;

private:
  explicit AtspiAccessibility(std::shared_ptr<Session> session);

  std::shared_ptr<Session> session_;
};

// An accelerator as toolkits write it ("<Primary><Shift>z", "Ctrl+C"), or the
// "mnemonic;path;accelerator" string of GTK's menu items; none without one.
std::optional<KeyBinding> parse_key_binding(const std::string& text);

}  // namespace desktop::atspi

#pragma once
// Other applications' trees through AT-SPI 2 (libatspi).
//
// libatspi is not thread-safe, so all of it lives on one thread of our own,
// "ortavo-atspi", with its own GMainContext. Every method may be called from
// any thread: it runs its work there and blocks until the answer comes, so
// callers belong on a worker thread, never on the GTK thread. Each call into
// another application is bounded by libatspi's global time-out (half a
// second; a second for an application first met less than a second ago).
//
// libatspi keeps a single connection per process, which GTK's own
// accessibility bridge shares when it runs: start() refuses then. A program
// that uses this backend sets NO_AT_BRIDGE=1 before GTK starts.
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

namespace desktop::x11 {
class ThreadExecutor;
}

namespace desktop::atspi {

class AtspiAccessibility final : public Accessibility {
public:
  // Starts the thread and connects to the accessibility bus from it. Once per
  // process: libatspi cannot be started twice.
  static std::expected<std::unique_ptr<AtspiAccessibility>, std::string> start();

  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;
  // The thread ends once the last element handle is gone as well.
  ~AtspiAccessibility() override;

  bool is_on() override;
  std::expected<AppFocus, std::string> focus_of(std::int32_t pid) override;
  std::optional<std::string> role(const Element& element) override;
  std::optional<std::string> selected_text(const Element& element) override;
  std::optional<TextRange> selected_range(const Element& element) override;
  std::optional<std::string> text_value(const Element& element) override;
  std::optional<Frame> bounds_of_range(const Element& element, TextRange range) override;
  std::optional<bool> is_secure(const Element& element) override;
  std::optional<bool> is_editable(const Element& element) override;
  std::optional<Element> parent(const Element& element) override;
  std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t pid) override;
  std::expected<std::optional<MenuItem>, std::string> menu_item_where(
      std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) override;
  std::expected<void, std::string> press(const Element& item) override;

  // The state on the AT-SPI thread; public for the source file's helpers.
  class Session;

private:
  explicit AtspiAccessibility(std::shared_ptr<Session> session);

  std::shared_ptr<Session> session_;
};

// An accelerator as toolkits write it ("<Primary><Shift>z", "Ctrl+C"), or the
// "mnemonic;path;accelerator" string of GTK's menu items; none without one.
std::optional<KeyBinding> parse_key_binding(const std::string& text);

}  // namespace desktop::atspi

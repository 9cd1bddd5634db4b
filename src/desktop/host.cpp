#include "desktop/host.hpp"

#include <string>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <utility>

#include "desktop/dbus/atspi/atspi_accessibility.hpp"
#include "desktop/gdk/gdk_screens.hpp"
#include "desktop/glib/main_executor.hpp"
#include "desktop/glib/system_clock.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/x11_clipboard.hpp"
#include "desktop/x11/x11_input.hpp"
#include "desktop/x11/x11_keys.hpp"
#include "desktop/x11/x11_workspace.hpp"
#include "diag/log.hpp"

namespace desktop {

namespace {

// Stands in when the accessibility bus cannot be reached: no tree is readable.
class NoAccessibility final : public Accessibility {
public:
  explicit NoAccessibility(std::string reason) : reason_("accessibility is not available: " + std::move(reason)) {}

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
  std::optional<bool> is_secure(const Element&) override { return std::nullopt; }
  std::optional<bool> is_editable(const Element&) override { return std::nullopt; }
  std::optional<Element> parent(const Element&) override { return std::nullopt; }
  std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t) override {
    return std::unexpected(reason_);
  }
  std::optional<bool> is_enabled(const Element&) override { return std::nullopt; }
  std::expected<void, std::string> press(const Element&) override { return std::unexpected(reason_); }

private:
  std::string reason_;
};

constexpr const char* kNoClipboard = "the clipboard is not available";
constexpr const char* kNoKeys = "the keyboard is not available";

// Stand in when the X clipboard or the X keyboard cannot start.
class NoClipboard final : public Clipboard {
public:
  ChangeCount change_count() override { return 0; }
  ChangeCount wait_for_change(ChangeCount from, std::chrono::milliseconds) override { return from; }
  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t) override {
    return std::unexpected(kNoClipboard);
  }
  std::expected<ChangeCount, std::string> write(const std::vector<ClipboardItem>&) override {
    return std::unexpected(kNoClipboard);
  }
  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(
      ChangeCount, const std::vector<ClipboardItem>&) override {
    return std::unexpected(kNoClipboard);
  }
  std::expected<ChangeCount, std::string> clear() override { return std::unexpected(kNoClipboard); }
  std::optional<std::string> plain_text() override { return std::nullopt; }
  bool later(std::chrono::milliseconds, std::function<void()>) override { return false; }
};

class NoKeys final : public Keys {
public:
  std::string layout_id() override { return {}; }
  std::optional<KeyCode> key_code(char32_t) override { return std::nullopt; }
  std::expected<Modifiers, std::string> held_modifiers() override { return std::unexpected(kNoKeys); }
  std::expected<Point, std::string> pointer() override { return std::unexpected(kNoKeys); }
  std::expected<void, std::string> post_shortcut(KeyCode, Modifiers) override { return std::unexpected(kNoKeys); }
  std::expected<bool, std::string> keyboard_grabbed_elsewhere() override {
    return std::unexpected(kNoKeys);
  }
  std::expected<bool, std::string> keyboard_focus_exists() override { return std::unexpected(kNoKeys); }
};

// GTK's double-click time and distance; read on the GTK thread.
x11::ClickRule gtk_click_rule() {
  x11::ClickRule rule;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return rule;
  gint time = 0, distance = 0;
  g_object_get(settings, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance, nullptr);
  if (time > 0) rule.time = std::chrono::milliseconds(time);
  if (distance >= 0) rule.distance = distance;
  return rule;
}

}  // namespace

struct Host::Backends {
  explicit Backends(shell::App& app) : main(app) {}

  x11::MainExecutor main;
  x11::SystemClock clock;
  x11::ThreadSpawner spawner;
  x11::X11Workspace workspace;
  std::unique_ptr<Accessibility> accessibility;
  atspi::AtspiAccessibility* atspi = nullptr;  // the same, when the bus was reached
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Keys> keys;
  std::unique_ptr<InputSource> input;
  x11::GdkScreens screens;
};

Host::Host(shell::App& app) : backends_(std::make_unique<Backends>(app)) {
  std::string picked = "desktop: x11 backends, ";
  if (auto atspi = atspi::AtspiAccessibility::start()) {
    backends_->atspi = atspi->get();
    backends_->accessibility = std::move(*atspi);
    picked += "at-spi accessibility";
  } else {
    backends_->accessibility = std::make_unique<NoAccessibility>(atspi.error());
    picked += "no accessibility (" + atspi.error() + ")";
  }
  if (auto clipboard = x11::X11Clipboard::start()) {
    backends_->clipboard = std::move(*clipboard);
    picked += ", x11 clipboard";
  } else {
    backends_->clipboard = std::make_unique<NoClipboard>();
    picked += ", no clipboard (" + clipboard.error() + ")";
  }
  GdkWindow* root = gdk_display_get_default() ? gdk_get_default_root_window() : nullptr;
  const int scale = root ? gdk_window_get_scale_factor(root) : 1;
  x11::X11Keys* own_keys = nullptr;
  if (auto keys = x11::X11Keys::start(scale)) {
    own_keys = keys->get();
    backends_->keys = std::move(*keys);
    picked += ", x11 keys";
  } else {
    backends_->keys = std::make_unique<NoKeys>();
    picked += ", no keys (" + keys.error() + ")";
  }
  // Opened by each listen on the tap thread, which answers when it cannot.
  backends_->input = std::make_unique<x11::X11Input>(gtk_click_rule(), scale, own_keys);
  diag::log("native", picked + ", xinput2 raw input");
}

Host::~Host() = default;

void Host::close() {
  if (backends_->atspi) backends_->atspi->close();
}

Desktop Host::desktop() {
  Backends& b = *backends_;
  return Desktop{b.main,      b.clock,     b.spawner, b.workspace, *b.accessibility,
                 *b.clipboard, *b.keys,      *b.input,  b.screens};
}

}  // namespace desktop

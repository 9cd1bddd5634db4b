/*
 * Shows the tray icon through an Ayatana app indicator, which loads its images by name from a
 * folder. create() must succeed in making the indicator first: it writes both images as PNG files,
 * makes the indicator, gives it a menu and then activates it. After that set_menu() swaps in a
 * freshly built GTK menu and show_paused() switches between the two image names. A clicked item
 * finds its way back to on_pick through the id stored on its widget.
 */
#include "desktop/x11/indicator_tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace desktop::x11 {

namespace {

constexpr const char* kNormalName = "ortavo";
constexpr const char* kPausedName = "ortavo-paused";

std::expected<void, std::string> write_png(const TrayImage& image, const std::string& path) {
  // GdkPixbuf trusts the sizes it is given, so the buffer must hold exactly four bytes a pixel: 22
  // by 22 needs 1936. The cast comes first so that the product is not computed in int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("the tray icon image is malformed"));
  // The pixbuf borrows the pixels without copying them, so it must not outlive `image`; it is
  // released right after the save.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "could not write the tray icon: ";
    text += error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

// A plain key: one character, or a key name GTK knows; 0 for anything else.
guint keyval_of(const std::string& key) {
  // Given a length, the check also refuses a zero byte inside the key, so the calls below, which
  // stop at the first zero, see the whole key.
  if (!g_utf8_validate(key.c_str(), static_cast<gssize>(key.size()), nullptr) || key.empty()) return 0;
  // Counts characters, not bytes: "é" is two bytes long but takes this branch.
  if (g_utf8_strlen(key.c_str(), -1) == 1) {
    const guint keyval = gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()));
    // Without a keysym of its own a character comes back with bit 24 set.
    return (keyval & 0x01000000) ? 0 : keyval;
  }
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(key.c_str(), &keyval, &mods);
  // A key with modifiers, such as "<Control>q", is refused; "F5" passes. Text that GTK cannot
  // parse leaves the keyval at 0.
  return mods == 0 ? keyval : 0;
}

class IndicatorTray final : public Tray {
public:
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (!folder_.empty()) {
      // g_rmdir removes only an empty folder, so the images go first.
      for (const char* name : {kNormalName, kPausedName})
        g_remove((folder_ + "/" + name + ".png").c_str());
      g_rmdir(folder_.c_str());
    }
  }

  std::expected<void, std::string> create(TrayIcon icon, const TrayMenu& menu) override {
    if (indicator_) return std::unexpected(std::string("the tray icon exists already"));
    // mkdtemp makes the folder 0700, so no other user can swap the images.
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/ortavo-tray-XXXXXX";
    // Replaces the X's in `pattern` in place, so afterwards it holds the real path.
    if (!g_mkdtemp_full(pattern.data(), 0700))
      return std::unexpected("could not make the tray icon folder: " + std::string(g_strerror(errno)));
    folder_ = pattern;
    if (auto ok = write_png(icon.normal, folder_ + "/" + kNormalName + ".png"); !ok) return ok;
    if (auto ok = write_png(icon.paused, folder_ + "/" + kPausedName + ".png"); !ok) return ok;
    // Moved only after the images are written from `icon`; from here on the strings are read from
    // the member.
    icon_ = std::move(icon);
    indicator_ = app_indicator_new_with_path(icon_.id.c_str(), kNormalName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder_.c_str());
    if (!indicator_) return std::unexpected(std::string("could not make the tray icon"));
    app_indicator_set_title(indicator_, icon_.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, kNormalName, icon_.tooltip.c_str());
    // Needs indicator_ to be set, and comes before the status turns active, so that the icon
    // appears with its menu in place.
    if (auto ok = set_menu(menu); !ok) return ok;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  std::expected<void, std::string> set_menu(const std::optional<TrayMenu>& menu) override {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    // An indicator always has a menu: none is an empty one, which opens nothing.
    GtkWidget* built = gtk_menu_new();
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(built), keys);
    GtkWidget* settings = nullptr;
    if (menu) fill(GTK_MENU_SHELL(built), *menu, keys, settings);
    // The menu holds its own reference to the group, so ours can go.
    g_object_unref(keys);
    gtk_widget_show_all(built);
    // A new widget's reference is floating; sinking it makes this one ours, kept in menu_ until
    // the next menu or the destructor.
    g_object_ref_sink(built);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    // The indicator's menu opens on any click; the middle click (the item's
    // secondary activation) brings the settings window forward instead.
    app_indicator_set_secondary_activate_target(indicator_, settings);
    // The old menu is let go only once the indicator has the new one.
    if (menu_) g_object_unref(menu_);
    menu_ = built;
    return {};
  }

  std::expected<void, std::string> show_paused(bool paused) override {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    app_indicator_set_icon_full(indicator_, paused ? kPausedName : kNormalName, icon_.tooltip.c_str());
    return {};
  }

  // Asks the same function that add_accelerator() uses, so a key accepted here has a keyval there.
  bool takes_accelerator(const std::string& key) override { return keyval_of(key) != 0; }

  bool exists() const override { return indicator_ != nullptr; }

private:
  static void picked(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "ortavo-id"));
    // on_pick takes a std::string, so it gets a copy of the id, which stays valid even if the
    // handler replaces the menu and its widgets.
    if (id && self->icon_.on_pick) self->icon_.on_pick(id);
  }

  // Calls itself for submenus, sharing one accelerator group and one `settings` slot. Depth first,
  // the first plain item with the id "settings" takes the slot; a submenu's own title item never
  // does.
  void fill(GtkMenuShell* shell, const TrayMenu& entries, GtkAccelGroup* keys, GtkWidget*& settings) {
    for (const auto& entry : entries) {
      if (entry.kind == TrayEntry::Kind::Separator) {
        gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.title.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      // The widget owns this copy and frees it when it goes, so `entries` need not outlive the
      // call.
      g_object_set_data_full(G_OBJECT(widget), "ortavo-id", g_strdup(entry.id.c_str()), g_free);
      if (entry.kind == TrayEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), keys);
        fill(GTK_MENU_SHELL(sub), entry.children, keys, settings);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else {
        if (entry.key) add_accelerator(widget, keys, *entry.key);
        g_signal_connect(widget, "activate", G_CALLBACK(picked), this);
        if (entry.id == "settings" && !settings) settings = widget;
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  // Shown beside the title, and exported as the item's shortcut.
  static void add_accelerator(GtkWidget* widget, GtkAccelGroup* keys, const std::string& key) {
    // `key` must be one that takes_accelerator() accepts, as GTK refuses a keyval of 0. The
    // modifier is 0 because keyval_of() passes plain keys only.
    gtk_widget_add_accelerator(widget, "activate", keys, keyval_of(key), GdkModifierType(0), GTK_ACCEL_VISIBLE);
  }

  TrayIcon icon_;
  std::string folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_indicator_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace desktop::x11

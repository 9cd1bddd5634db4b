#include "desktop/dbus/indicator_tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>

#include <string>
#include <utility>
#include <vector>

namespace desktop::dbus {

namespace {

std::string icon_file(const std::string& folder, const TrayImage& image) {
  return folder + "/" + image.name + ".svg";
}

std::expected<void, std::string> write_icon(const TrayImage& image, const std::string& path) {
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), image.svg.data(), static_cast<gssize>(image.svg.size()), &error)) {
    std::string text = "could not write the tray icon: ";
    text += error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

// A plain key: one character, or a key name GTK knows; 0 for anything else.
guint keyval_of(const std::string& key) {
  if (!g_utf8_validate(key.c_str(), static_cast<gssize>(key.size()), nullptr) || key.empty()) return 0;
  if (g_utf8_strlen(key.c_str(), -1) == 1) {
    const guint keyval = gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()));
    // Without a keysym of its own a character comes back with bit 24 set.
    return (keyval & 0x01000000) ? 0 : keyval;
  }
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(key.c_str(), &keyval, &mods);
  return mods == 0 ? keyval : 0;
}

// Whether `next` can be shown by changing `shown` in place: the same kinds of
// entries in the same places, with the same accelerators. Texts, enabled
// states and ids may differ.
bool same_shape(const TrayMenu& shown, const TrayMenu& next) {
  if (shown.size() != next.size()) return false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].kind != next[i].kind || shown[i].key != next[i].key) return false;
    if (!same_shape(shown[i].children, next[i].children)) return false;
  }
  return true;
}

// Every entry, a submenu's entries right after it: the order the widgets are made in.
template <typename Fn>
void walk(const TrayMenu& entries, Fn&& fn) {
  for (const auto& entry : entries) {
    fn(entry);
    walk(entry.children, fn);
  }
}

class IndicatorTray final : public Tray {
public:
  ~IndicatorTray() override {
    if (indicator_) {
      app_indicator_set_secondary_activate_target(indicator_, nullptr);
      g_object_unref(indicator_);
    }
    discard(full_);
    discard(empty_);
    if (!folder_.empty()) {
      for (const TrayImage* image : {&icon_.normal, &icon_.paused}) g_remove(icon_file(folder_, *image).c_str());
      g_rmdir(folder_.c_str());
    }
  }

  std::expected<void, std::string> create(TrayIcon icon, const TrayMenu& menu) override {
    if (indicator_) return std::unexpected(std::string("the tray icon exists already"));
    // mkdtemp makes the folder 0700, so no other user can swap the images.
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/ortavo-tray-XXXXXX";
    if (!g_mkdtemp_full(pattern.data(), 0700))
      return std::unexpected("could not make the tray icon folder: " + std::string(g_strerror(errno)));
    folder_ = pattern;
    icon_ = std::move(icon);
    for (const TrayImage* image : {&icon_.normal, &icon_.paused})
      if (auto ok = write_icon(*image, icon_file(folder_, *image)); !ok) return ok;
    const char* normal = icon_.normal.name.c_str();
    indicator_ = app_indicator_new_with_path(icon_.id.c_str(), normal, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder_.c_str());
    if (!indicator_) return std::unexpected(std::string("could not make the tray icon"));
    app_indicator_set_title(indicator_, icon_.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, normal, icon_.tooltip.c_str());
    empty_ = build(carried_menu(std::nullopt));
    if (auto ok = set_menu(menu); !ok) return ok;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // Each menu handed to the indicator is exported afresh over dbusmenu (new
  // items, new ids, a new layout for every host to read), so the indicator
  // gets one full menu for good: its items are changed in place wherever the
  // shape allows and made again inside it where it does not (the start's
  // first rows), and quiet spells swap in one kept empty menu and then the
  // kept full one.
  std::expected<void, std::string> set_menu(const std::optional<TrayMenu>& menu) override {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    if (!menu) {
      show(empty_);
      return {};
    }
    const TrayMenu carried = carried_menu(menu);
    if (!full_.menu) {
      full_ = build(carried);
    } else if (same_shape(full_.shown, carried)) {
      update(full_, carried);
    } else {
      refill(full_, carried);
    }
    show(full_);
    return {};
  }

  std::expected<void, std::string> show_paused(bool paused) override {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    const TrayImage& image = paused ? icon_.paused : icon_.normal;
    app_indicator_set_icon_full(indicator_, image.name.c_str(), icon_.tooltip.c_str());
    return {};
  }

  bool takes_accelerator(const std::string& key) override { return keyval_of(key) != 0; }

  bool exists() const override { return indicator_ != nullptr; }

private:
  // One GtkMenu with what it shows; `widgets` follows the order of walk().
  struct Built {
    GtkWidget* menu = nullptr;
    TrayMenu shown;
    std::vector<GtkWidget*> widgets;
  };

  Built build(const TrayMenu& entries) {
    Built built{gtk_menu_new(), entries, {}};
    // Ours until discard(), whether or not the indicator holds it meanwhile.
    g_object_ref_sink(built.menu);
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(built.menu), keys);
    fill(GTK_MENU_SHELL(built.menu), entries, keys, built.widgets);
    g_object_unref(keys);
    gtk_widget_show_all(built.menu);
    return built;
  }

  static void discard(Built& built) {
    if (!built.menu) return;
    // Destroying it takes its popup window, its items and their submenus along.
    gtk_widget_destroy(built.menu);
    g_object_unref(built.menu);
    built = {};
  }

  // The items made again inside the same menu, which dbusmenu follows item by item.
  void refill(Built& built, const TrayMenu& next) {
    // The middle-click target goes with the old items.
    if (app_indicator_get_menu(indicator_) == GTK_MENU(built.menu))
      app_indicator_set_secondary_activate_target(indicator_, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(built.menu));
    for (GList* it = items; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(items);
    built.widgets.clear();
    built.shown = next;
    fill(GTK_MENU_SHELL(built.menu), next, gtk_menu_get_accel_group(GTK_MENU(built.menu)), built.widgets);
    gtk_widget_show_all(built.menu);
  }

  static void update(Built& built, const TrayMenu& next) {
    auto widget = built.widgets.begin();
    walk(next, [&](const TrayEntry& entry) {
      GtkWidget* w = *widget++;
      if (entry.kind == TrayEntry::Kind::Separator || entry.kind == TrayEntry::Kind::Secondary) return;
      // On the label itself: the item's own label notice would export the
      // text without the doubled underscores dbusmenu needs.
      GtkLabel* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(w)));
      if (g_strcmp0(gtk_label_get_label(label), entry.title.c_str()) != 0)
        gtk_label_set_label(label, entry.title.c_str());
      if (gtk_widget_get_sensitive(w) != entry.enabled) gtk_widget_set_sensitive(w, entry.enabled);
      g_object_set_data_full(G_OBJECT(w), "ortavo-id", g_strdup(entry.id.c_str()), g_free);
    });
    built.shown = next;
  }

  // The indicator's menu opens on any click; the middle click (the item's
  // secondary activation) activates this one instead.
  static GtkWidget* secondary_item(const Built& built) {
    auto widget = built.widgets.begin();
    GtkWidget* found = nullptr;
    walk(built.shown, [&](const TrayEntry& entry) {
      GtkWidget* w = *widget++;
      if (!found && entry.kind == TrayEntry::Kind::Secondary) found = w;
    });
    return found;
  }

  void show(const Built& built) {
    GtkWidget* target = secondary_item(built);
    if (app_indicator_get_menu(indicator_) != GTK_MENU(built.menu)) {
      // The indicator checks its middle-click target against the new menu by
      // walking up from it; from an item of the old one that walk ends on a
      // menu attached to nothing and warns.
      app_indicator_set_secondary_activate_target(indicator_, nullptr);
      app_indicator_set_menu(indicator_, GTK_MENU(built.menu));
    }
    if (app_indicator_get_secondary_activate_target(indicator_) != target) {
      // A new menu or new items: the target's exported item is a new one too.
      hide_exported(target);
      app_indicator_set_secondary_activate_target(indicator_, target);
    }
  }

  // The indicator exports the menu afresh on each set_menu, item by item
  // through dbusmenu-gtk's parser, which keeps each widget's exported item;
  // that one is marked hidden so no host draws a row for the target. The
  // parser's lookup comes in with the indicator, not with our headers.
  static void hide_exported(GtkWidget* target) {
    using Lookup = DbusmenuMenuitem* (*)(GtkWidget*);
    static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "dbusmenu_gtk_parse_get_cached_item"));
    if (!lookup || !target) return;
    if (DbusmenuMenuitem* exported = lookup(target))
      dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
  }

  static void picked(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "ortavo-id"));
    if (id && self->icon_.on_pick) self->icon_.on_pick(id);
  }

  static void secondary(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (self->icon_.on_secondary) self->icon_.on_secondary();
  }

  void fill(GtkMenuShell* shell, const TrayMenu& entries, GtkAccelGroup* keys, std::vector<GtkWidget*>& widgets) {
    for (const auto& entry : entries) {
      if (entry.kind == TrayEntry::Kind::Secondary) {
        // Shown in GTK, since the indicator activates only a visible target;
        // hidden where it is exported (see hide_exported).
        GtkWidget* target = gtk_menu_item_new();
        widgets.push_back(target);
        g_signal_connect(target, "activate", G_CALLBACK(secondary), this);
        gtk_menu_shell_append(shell, target);
        continue;
      }
      if (entry.kind == TrayEntry::Kind::Separator) {
        GtkWidget* line = gtk_separator_menu_item_new();
        widgets.push_back(line);
        gtk_menu_shell_append(shell, line);
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.title.c_str());
      widgets.push_back(widget);
      gtk_widget_set_sensitive(widget, entry.enabled);
      g_object_set_data_full(G_OBJECT(widget), "ortavo-id", g_strdup(entry.id.c_str()), g_free);
      if (entry.kind == TrayEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), keys);
        fill(GTK_MENU_SHELL(sub), entry.children, keys, widgets);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else {
        if (entry.key) add_accelerator(widget, keys, *entry.key);
        g_signal_connect(widget, "activate", G_CALLBACK(picked), this);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  // Shown beside the title, and exported as the item's shortcut.
  static void add_accelerator(GtkWidget* widget, GtkAccelGroup* keys, const std::string& key) {
    gtk_widget_add_accelerator(widget, "activate", keys, keyval_of(key), GdkModifierType(0), GTK_ACCEL_VISIBLE);
  }

  TrayIcon icon_;
  std::string folder_;
  AppIndicator* indicator_ = nullptr;
  Built full_;   // the last menu given, kept through quiet spells
  Built empty_;  // what the icon carries while it has no menu
};

}  // namespace

std::unique_ptr<Tray> make_indicator_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace desktop::dbus

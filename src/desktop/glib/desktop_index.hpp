#pragma once
// The installed desktop files, indexed to tell which one a window belongs to.
// An X window names its application only by WM_CLASS (instance, class) and,
// for GTK applications, by _GTK_APPLICATION_ID.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::glib {

struct DesktopEntry {
  std::string id;                           // the desktop-file id without ".desktop"
  std::string startup_wm_class;             // StartupWMClass, empty when unset
  std::string name;                         // untranslated Name
  std::optional<std::string> display_name;  // localised Name
  bool shown = true;                        // not NoDisplay, shown in this desktop
  bool terminal = false;                    // in the category TerminalEmulator
};

// Whether a text can be a desktop-file id (without ".desktop"). Ids come from
// pages: one with a slash or backslash, a leading dot, "..", a control
// character or broken UTF-8 could only be meant as a path, and names nothing.
bool is_desktop_file_id(std::string_view id);

// Whether a desktop file's Categories ("GTK;System;TerminalEmulator;") name this one.
bool in_category(const char* categories, std::string_view category);

class DesktopIndex {
public:
  DesktopIndex() = default;
  explicit DesktopIndex(std::vector<DesktopEntry> entries);

  // Every desktop file GIO knows now.
  static DesktopIndex scan();

  const DesktopEntry* find(std::string_view id) const;

  // The entry whose StartupWMClass is the class, then the instance (exactly);
  // else whose id, then the last dot-separated part of its id, then its Name,
  // equals the class, then the instance, ignoring ASCII case. Within one rule
  // a shown entry wins over a hidden one, then the smaller id.
  const DesktopEntry* match(std::string_view instance, std::string_view wm_class) const;

private:
  using Key = std::map<std::string, std::size_t, std::less<>>;
  std::vector<DesktopEntry> entries_;
  Key by_id_;
  Key by_wm_class_;
  Key by_folded_id_;
  Key by_folded_last_part_;
  Key by_folded_name_;
};

}  // namespace desktop::glib

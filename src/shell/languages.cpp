/*
 * Turns the locale names GLib reports into web language tags: one overload collects them, the
 * other trims, filters and deduplicates them, keeping their order.
 */
#include "shell/languages.hpp"

#include <glib.h>

#include <algorithm>

namespace shell {

std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> tags;
  for (std::string name : locale_names) {
    // Codeset and modifier say nothing about the language.
    if (auto cut = name.find_first_of(".@"); cut != std::string::npos) name.resize(cut);
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::ranges::replace(name, '_', '-');
    // "de_DE.UTF-8" and "de_DE" both arrive here as "de-DE"; the first keeps its place and the
    // second is dropped.
    if (std::ranges::find(tags, name) == tags.end()) tags.push_back(name);
  }
  return tags;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> names;
  for (const char* const* n = g_get_language_names(); *n; ++n) names.emplace_back(*n);
  return preferred_languages(names);
}

}  // namespace shell

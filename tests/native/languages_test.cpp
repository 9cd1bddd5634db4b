/*
 * Checks that locale names become language tags: the encoding and the @ modifier are dropped, a
 * repeated tag keeps its first place, and C and POSIX give nothing.
 */
#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::vector<std::string> names;
  std::vector<std::string> tags;
};

TEST(PreferredLanguages, AreWebTagsFromTheLocaleNamesMostPreferredFirst) {
  const Case cases[] = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de-DE", "de"}},
      {{"sr_RS.UTF-8@latin", "sr_RS@latin", "sr", "C"}, {"sr-RS", "sr"}},
      {{"pt_BR", "pt", "fr_FR", "fr", "C"}, {"pt-BR", "pt", "fr-FR", "fr"}},
      {{"C.UTF-8", "C"}, {}},
      {{"POSIX"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::preferred_languages(c.names), c.tags);
}

}  // namespace

#pragma once
#include <string>
#include <vector>

namespace shell {

// The user's languages as web language tags, most preferred first, from the
// process locale's names ("de_DE.UTF-8", "de_DE", "de", "C"): ["de-DE", "de"].
// "C" and "POSIX" name no language.
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names);

// The same from the process locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> preferred_languages();

}  // namespace shell

#pragma once
// The shell's own error texts.
#include <string>
#include <string_view>

namespace shell::errors {

inline constexpr std::string_view kNotMainThread = "this must be called on the main thread";
inline constexpr std::string_view kNoNativeHandle = "the window has no native handle";
inline std::string window_not_found(std::string_view label) {
  return "no window labelled \"" + std::string(label) + "\"";
}

// For a missing or unreadable argument of a page's command.
inline std::string invalid_argument(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}
// For a name that is not a command.
inline std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace shell::errors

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

}  // namespace shell::errors

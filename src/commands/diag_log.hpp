#pragma once
// The diag_log command: a page's line for the diagnostic log.

#include <cstddef>
#include <string_view>

namespace diag {
class Logger;
}

namespace commands {

inline constexpr std::size_t max_diag_line_code_points = 400;
inline constexpr std::size_t max_diag_label_code_points = 16;

// Logs the page's line, cut to 400 code points, under its label, cut to 16.
void diag_log(std::string_view label, std::string_view line) noexcept;

// The same into a given log.
void diag_log(diag::Logger& to, std::string_view label, std::string_view line) noexcept;

}  // namespace commands

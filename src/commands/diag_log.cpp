/*
 * Both overloads cut the label and the line before any log sees them; one hands them to diag::log,
 * the other to the Logger its caller passes.
 */
#include "commands/diag_log.hpp"

#include "diag/log.hpp"

namespace commands {

void diag_log(std::string_view label, std::string_view line) noexcept {
  diag::log(diag::cut_code_points(label, max_diag_label_code_points),
            diag::cut_code_points(line, max_diag_line_code_points));
}

void diag_log(diag::Logger& to, std::string_view label, std::string_view line) noexcept {
  to.log(diag::cut_code_points(label, max_diag_label_code_points),
         diag::cut_code_points(line, max_diag_line_code_points));
}

}  // namespace commands

#include "commands/diag_log.hpp"

#include "diag/log.hpp"

namespace commands {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Bytes taken by the code point at the start of `s` (not empty): a whole
// well-formed sequence, or the maximal malformed prefix of one.
std::size_t sequence_length(std::string_view s) noexcept {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (in(lead, 0xC2, 0xDF)) {
    want = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    want = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    want = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }

  std::size_t len = 1;
  while (len < want && len < s.size()) {
    const auto b = static_cast<unsigned char>(s[len]);
    if (!in(b, lo, hi)) break;
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return len;
}

}  // namespace

std::string_view cut_code_points(std::string_view text, std::size_t max) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; count < max && at < text.size(); ++count)
    at += sequence_length(text.substr(at));
  return text.substr(0, at);
}

void diag_log(std::string_view label, std::string_view line) noexcept {
  diag::log(cut_code_points(label, max_diag_label_code_points),
            cut_code_points(line, max_diag_line_code_points));
}

void diag_log(diag::Logger& to, std::string_view label, std::string_view line) noexcept {
  to.log(cut_code_points(label, max_diag_label_code_points),
         cut_code_points(line, max_diag_line_code_points));
}

}  // namespace commands

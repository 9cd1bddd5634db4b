/*
 * Reads the machine id from the first candidate file with usable text. A file that cannot be read
 * or is blank is passed over for the next path.
 */
#include "desktop/glib/machine_id.hpp"

#include <fstream>

namespace desktop::glib {

namespace {

// The id is 33 bytes; anything far larger is not a machine id.
constexpr std::streamsize kMaxMachineIdBytes = 4096;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxMachineIdBytes, '\0');
  in.read(text.data(), kMaxMachineIdBytes);
  // A file shorter than the buffer sets the eof and fail bits, which is normal here; only bad
  // means a read error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> paths) {
  for (const auto& path : paths) {
    auto text = read_small_file(path);
    if (!text) continue;
    // Removes one newline at most: "abc\n\n" becomes "abc\n".
    if (text->ends_with('\n')) text->pop_back();
    if (!blank(*text)) return text;
  }
  return std::nullopt;
}

}  // namespace desktop::glib

#include "shell/store_text.hpp"

namespace shell::store_text {

namespace {

using ojson = nlohmann::ordered_json;

Refusal not_json(std::string what) { return Refusal{false, "is not valid JSON (" + what + ")"}; }
Refusal not_json_at(std::size_t byte) { return not_json("at byte " + std::to_string(byte)); }

std::expected<ojson, Refusal> read(std::string_view text, std::size_t depth) {
  // The parser takes a NUL for the end of the text and would drop whatever
  // follows it; JSON has no place for a raw NUL, so it is an error where it is.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(not_json_at(nul + 1));
  if (!ortavo::json_depth::text_within(text, depth))
    return std::unexpected(Refusal{true, "nests deeper than " + std::to_string(depth) + " levels"});
  try {
    return ojson::parse(text);
  } catch (const ojson::parse_error& e) {
    return std::unexpected(not_json_at(e.byte));
  } catch (const ojson::exception&) {
    // A number too large for a double is thrown as out_of_range, not as a parse error.
    return std::unexpected(not_json("a number out of range"));
  }
}

}  // namespace

std::expected<nlohmann::ordered_json, Refusal> read_file(std::string_view text) {
  auto data = read(text, max_file_depth);
  if (data && !data->is_object()) return std::unexpected(Refusal{false, "does not hold a JSON object"});
  return data;
}

std::expected<nlohmann::ordered_json, Refusal> read_value(std::string_view text) {
  return read(text, max_value_depth);
}

}  // namespace shell::store_text

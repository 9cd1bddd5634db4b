#pragma once
// Reading the store's JSON texts: a store file and a value a page sets. No
// files and no GTK here, so the fuzz target can reach it.
//
// Copying, comparing and writing a JSON value recurse once per level, so both
// texts are bounded in depth before they are parsed. A file holds its values
// one level down, so a value as deep as a page may set still reads back.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"

namespace shell::store_text {

inline constexpr std::size_t max_value_depth = ortavo::json_depth::max_depth;
inline constexpr std::size_t max_file_depth = max_value_depth + 1;

// Why a text was refused, told without quoting any of it: "is not valid JSON
// (at byte 12)", "nests deeper than 257 levels", "does not hold a JSON object".
struct Refusal {
  bool too_deep = false;
  std::string what;
};

// One JSON object and nothing after it but whitespace.
std::expected<nlohmann::ordered_json, Refusal> read_file(std::string_view text);

// Any JSON value, with the same rules and max_value_depth.
std::expected<nlohmann::ordered_json, Refusal> read_value(std::string_view text);

}  // namespace shell::store_text

#pragma once
// A bound on how deeply JSON may nest. Copying, comparing and writing a JSON
// value recurse once per level, so a value nested a hundred thousand levels
// deep would overflow the stack: such values are refused where they come in.
// No command or store value comes anywhere near the bound.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ortavo::json_depth {

inline constexpr std::size_t max_depth = 256;

// Whether no array or object in the JSON text is nested deeper than `limit`
// (a top-level array is depth 1). Reads the text once, without recursion,
// skipping strings; says nothing about whether the text is valid JSON.
bool text_within(std::string_view text, std::size_t limit = max_depth) noexcept;

// The same for a value already parsed, walked without recursion.
bool value_within(const nlohmann::json& value, std::size_t limit = max_depth);

}  // namespace ortavo::json_depth

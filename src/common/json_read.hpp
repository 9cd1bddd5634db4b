#pragma once
// Strict readers for JSON values coming from the pages. Each answers the value
// or a short message saying what was found and what was expected; callers add
// which key and command the value belonged to.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ortavo::json_read {

using json = nlohmann::json;

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"abc\"", "a sequence", "a map".
std::string describe(const json& value);

// "invalid type: {describe(value)}, expected {what}"
std::string invalid_type(const json& value, std::string_view what);

// "missing field `{key}`"
std::string missing_field(std::string_view key);

std::expected<bool, std::string> boolean(const json& value);
std::expected<std::string, std::string> string(const json& value);
// Any JSON number, integers included.
std::expected<double, std::string> f64(const json& value);
// JSON integers only: fractions (even 400.0), strings and values out of range fail.
std::expected<std::uint64_t, std::string> u64(const json& value);
std::expected<std::int64_t, std::string> i64(const json& value);
std::expected<std::vector<std::string>, std::string> strings(const json& value);

}  // namespace ortavo::json_read

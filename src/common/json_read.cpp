/*
 * Reads a parsed JSON value as one C++ type without converting between kinds, or returns a message
 * that names what was found. The readers share one wording through invalid_type, which relies on
 * describe for the found value. Integers need two paths because the library stores them as either
 * signed or unsigned, and each integer reader checks the range before it casts.
 */
#include "common/json_read.hpp"

#include <limits>
#include <string>

namespace ortavo::json_read {

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // Dumping the string adds the quotes and escapes, so text containing a quote or a newline
    // stays unambiguous on one line.
    case json::value_t::string: return "string " + json(value.get_ref<const std::string&>()).dump();
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

std::string invalid_type(const json& value, std::string_view what) {
  return "invalid type: " + describe(value) + ", expected " + std::string(what);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::expected<bool, std::string> boolean(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> string(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<double, std::string> f64(const json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::uint64_t, std::string> u64(const json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // those above the int64 maximum would not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // Signed storage does not imply a negative number: a value built in code from the int 5
    // arrives here and is accepted.
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u64");
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::int64_t, std::string> i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared as unsigned, so 9223372036854775807 passes and 9223372036854775808 is refused
    // instead of turning negative in the cast.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected i64");
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::vector<std::string>, std::string> strings(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto s = string(item);
    // The first bad item fails the whole list; the message describes that item but not its
    // position.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace ortavo::json_read

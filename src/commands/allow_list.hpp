#pragma once
// The command table: every command the pages can call, how it runs, which
// windows may call it and who checks that, and the arguments it reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"

namespace commands {

using json = nlohmann::json;

// Window labels as a set. The label compared is always the one the shell knows
// for the calling web view, never anything the page sent.
enum Window : std::uint8_t { Core = 1, Settings = 2, Toast = 4, AnyWindow = Core | Settings | Toast };
using WindowSet = std::uint8_t;
std::optional<Window> window_from_label(std::string_view label);

enum class Mode { Main, Async };
// Who refuses a call from a window the table does not allow.
enum class Check { Nobody, Guard, Body };

enum class Kind {
  String,
  Number,  // any JSON number, read as f64
  Boolean,
  U64,      // JSON integer 0..2^64-1
  I64,      // JSON integer in the signed 64-bit range
  Strings,  // array of strings
  DesktopConfig,
  Until,
  HttpRequest,  // a JSON object read as an http::HttpRequest, then kept as JSON
  MenuItems,    // a JSON array read as menu::MenuItemSpec items, then kept as JSON
  Object,       // a JSON object, read in full by the command's own module
  Array,        // a JSON array, read in full by the command's own module
};

struct ArgSpec {
  std::string_view key;
  Kind kind;
  bool optional = false;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  WindowSet windows;
  Check check;
  std::span<const ArgSpec> args;
};

// Every command, one row each.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);

using ArgValue = std::variant<std::monostate, std::string, double, bool, std::uint64_t, std::int64_t,
                              std::vector<std::string>, config::DesktopConfig, config::Until, json>;

// The arguments of one call, read and checked against the command's row.
class Args {
public:
  void put(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

  // A required argument; the reader guarantees its presence and type.
  template <typename T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }
  // An optional argument: none when it was absent or null.
  template <typename T>
  std::optional<T> opt(std::string_view key) const {
    const ArgValue& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }

private:
  const ArgValue& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Reads the arguments in table order; the first failing key decides the error.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const json& args);

inline constexpr std::string_view kNotAvailable = "that command is not available from this window";

// Allowed when the command's row lists the caller's window. A name that is
// not in the table is refused: nothing is allowed by default.
std::expected<void, std::string> guard(std::string_view label, std::string_view command);

}  // namespace commands

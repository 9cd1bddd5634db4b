// Feeds arbitrary JSON to the bridge's message reader, to every command's argument reader, to the shared
// state's readers and to the store's readers of its files and values. A reader
// may refuse anything; it must never crash, throw or hand back a value of the
// wrong kind, and what the store accepts it must read back from its own file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/allow_list.hpp"
#include "common/json_depth.hpp"
#include "config/desktop_state.hpp"
#include "shell/message.hpp"
#include "shell/store_text.hpp"

namespace {

using nlohmann::json;

volatile std::size_t g_sink;

void touch(const commands::ArgValue& value) {
  std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          g_sink = g_sink + v.size();
        else if constexpr (std::is_same_v<T, std::vector<std::string>>)
          g_sink = g_sink + v.size();
        else if constexpr (std::is_same_v<T, config::DesktopConfig>)
          g_sink = g_sink + config::to_json(v).dump().size();
        else if constexpr (std::is_same_v<T, config::Until>)
          g_sink = g_sink + v.index();
        else if constexpr (std::is_same_v<T, json>)
          g_sink = g_sink + v.size();
        else if constexpr (std::is_same_v<T, std::monostate>)
          g_sink = g_sink + 1;
        else if constexpr (std::is_same_v<T, double>)
          g_sink = g_sink + (v > 0);
        else
          g_sink = g_sink + static_cast<std::size_t>(v);
      },
      value);
}

// An accepted read must hold, for each key, a value of the kind the row names.
void check(const commands::CommandSpec& spec, const commands::Args& args) {
  using commands::Kind;
  for (const commands::ArgSpec& arg : spec.args) {
    if (arg.optional) {
      switch (arg.kind) {
        case Kind::String:
          if (auto v = args.opt<std::string>(arg.key)) touch(*v);
          break;
        case Kind::Number:
          if (auto v = args.opt<double>(arg.key)) touch(*v);
          break;
        case Kind::U64:
          if (auto v = args.opt<std::uint64_t>(arg.key)) touch(*v);
          break;
        case Kind::I64:
          if (auto v = args.opt<std::int64_t>(arg.key)) touch(*v);
          break;
        case Kind::Until:
          if (auto v = args.opt<config::Until>(arg.key)) touch(*v);
          break;
        default: std::abort();  // no other kind is optional in the table
      }
      continue;
    }
    switch (arg.kind) {
      case Kind::String: touch(args.get<std::string>(arg.key)); break;
      case Kind::Number: touch(args.get<double>(arg.key)); break;
      case Kind::Boolean: touch(args.get<bool>(arg.key)); break;
      case Kind::U64: touch(args.get<std::uint64_t>(arg.key)); break;
      case Kind::I64: touch(args.get<std::int64_t>(arg.key)); break;
      case Kind::Strings: touch(args.get<std::vector<std::string>>(arg.key)); break;
      case Kind::DesktopConfig: touch(args.get<config::DesktopConfig>(arg.key)); break;
      case Kind::Until: touch(args.get<config::Until>(arg.key)); break;
      case Kind::Object:
      case Kind::Array: touch(args.get<json>(arg.key)); break;
    }
  }
}

void read_all(const json& args) {
  for (const commands::CommandSpec& spec : commands::command_table()) {
    auto read = commands::read_args(spec, args);
    if (read)
      check(spec, *read);
    else
      g_sink = g_sink + read.error().size();
  }
}

// The store writes a file as its pages' values one level down; whatever it
// accepted, as a file or as a value under a key, must read back the same.
void store_round_trip(std::string_view text) {
  namespace st = shell::store_text;
  using ojson = nlohmann::ordered_json;
  const auto reads_back = [](const ojson& file) {
    auto again = st::read_file(file.dump(2) + "\n");
    if (!again || *again != file) std::abort();
  };
  if (auto file = st::read_file(text))
    reads_back(*file);
  else
    g_sink = g_sink + file.error().what.size();
  if (auto value = st::read_value(text))
    reads_back(ojson{{"k", std::move(*value)}});
  else
    g_sink = g_sink + value.error().what.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* first = reinterpret_cast<const char*>(data);
  const std::string_view text(first, size);
  store_round_trip(text);
  // The bridge's own reading of a page message, deep ones included.
  if (auto message = shell::read_message(std::string(text)))
    read_all(message->args);
  else
    g_sink = g_sink + message.error().size();

  // The bridge refuses a message nested deeper than this before any reader
  // sees it (copying such a value would overflow the stack).
  if (!ortavo::json_depth::text_within(text)) return 0;
  json input = json::parse(first, first + size, nullptr, false);
  if (input.is_discarded()) return 0;

  read_all(input);
  // Wrapped under every key the table reads, so nested readers see the input.
  static const std::set<std::string_view> keys = [] {
    std::set<std::string_view> all;
    for (const commands::CommandSpec& spec : commands::command_table())
      for (const commands::ArgSpec& arg : spec.args) all.insert(arg.key);
    return all;
  }();
  for (std::string_view key : keys) read_all(json{{std::string(key), input}});

  if (auto c = config::read_desktop_config(input)) {
    // What the reader accepts must survive its own JSON form unchanged.
    auto again = config::read_desktop_config(config::to_json(*c));
    if (!again || !(*again == *c)) std::abort();
  } else {
    g_sink = g_sink + c.error().size();
  }

  if (auto u = config::read_until(input)) {
    auto pause = config::pause_from(*u);
    g_sink = g_sink + static_cast<std::size_t>(pause.kind()) + pause.until_ms();
    if (!*u != input.is_null()) std::abort();
  } else {
    g_sink = g_sink + u.error().size();
  }
  return 0;
}

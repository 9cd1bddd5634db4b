#include "shell/message.hpp"

#include "common/json_depth.hpp"
#include "shell/errors.hpp"

namespace shell {

namespace {

using json = nlohmann::json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at`, or -1.
long escaped_unit(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

bool high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void replace_lone_surrogates(std::string& text) {
  static constexpr std::string_view kReplacement = "\\ufffd";
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escaped_unit(text, i);
    if (unit < 0) {
      ++i;  // a one-character escape such as \" or \\ (never the start of another)
      continue;
    }
    if (high_surrogate(unit) && low_surrogate(escaped_unit(text, i + 6))) {
      i += 11;  // a pair, kept as it is
      continue;
    }
    if (high_surrogate(unit) || low_surrogate(unit)) text.replace(i, kReplacement.size(), kReplacement);
    i += 5;
  }
}

std::expected<Message, std::string> read_message(std::string text) {
  replace_lone_surrogates(text);
  // The parse itself keeps its own stack; a too-deep container is dropped before
  // it is built, since copying or writing one would recurse once per level.
  bool too_deep = false;
  const json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
    if (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < ortavo::json_depth::max_depth) return true;
    too_deep = true;
    return false;
  };
  json msg = json::parse(text, bound, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return std::unexpected(std::string(kInvalidMessage));
  Message out;
  out.cmd = msg["cmd"].get<std::string>();
  if (too_deep)
    return std::unexpected(errors::invalid_argument(
        out.cmd, "args", "nested deeper than " + std::to_string(ortavo::json_depth::max_depth) + " levels"));
  if (msg.contains("args")) out.args = std::move(msg["args"]);
  return out;
}

}  // namespace shell

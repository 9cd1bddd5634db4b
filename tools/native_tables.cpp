// Writes the native side's tables as JSON, for the page tests to check the
// pages against: every command with the windows that may call it and the
// arguments it reads, the shell's permission table, the events one page may
// send another, and the URLs the shell may fetch and each window may open.
//
//   native_tables OUTPUT.json

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/allow_list.hpp"
#include "run/context.hpp"

namespace {

using nlohmann::json;
using namespace commands;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "String";
    case Kind::Number: return "Number";
    case Kind::Boolean: return "Boolean";
    case Kind::U64: return "U64";
    case Kind::I64: return "I64";
    case Kind::Strings: return "Strings";
    case Kind::DesktopConfig: return "DesktopConfig";
    case Kind::Until: return "Until";
    case Kind::HttpRequest: return "HttpRequest";
    case Kind::MenuItems: return "MenuItems";
    case Kind::Object: return "Object";
    case Kind::Array: return "Array";
  }
  return "unknown";
}

std::string_view check_name(Check check) {
  switch (check) {
    case Check::Nobody: return "Nobody";
    case Check::Guard: return "Guard";
    case Check::Body: return "Body";
  }
  return "unknown";
}

json windows(WindowSet set) {
  json labels = json::array();
  for (const char* label : {"core", "settings", "toast"})
    if (set & *window_from_label(label)) labels.push_back(label);
  return labels;
}

json tables() {
  json commands = json::array();
  for (const CommandSpec& c : command_table()) {
    json args = json::array();
    for (const ArgSpec& a : c.args)
      args.push_back({{"key", a.key}, {"kind", kind_name(a.kind)}, {"optional", a.optional}});
    commands.push_back({{"name", c.name},
                        {"mode", c.mode == Mode::Main ? "Main" : "Async"},
                        {"windows", windows(c.windows)},
                        {"check", check_name(c.check)},
                        {"args", args}});
  }
  const shell::Context context = run::inner();
  json permissions = json::array();
  for (const shell::Permission& p : context.permissions)
    permissions.push_back({{"operations", p.operations}, {"windows", p.windows}});
  json events = json::array();
  for (const shell::PageEvent& e : context.page_events)
    events.push_back({{"event", e.event}, {"from", e.from}, {"to", e.to}});
  json open_url = json::object();
  for (const auto& [label, scope] : context.open_url_scopes) open_url[label] = scope.allow;
  return {{"commands", commands},
          {"permissions", permissions},
          {"page_events", events},
          {"fetch_scope", context.fetch_scope.allow},
          {"open_url_scopes", open_url}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: native_tables OUTPUT.json\n");
    return 2;
  }
  // Written whole beside the output, then renamed: a failed run leaves no half file.
  const std::filesystem::path out = argv[1];
  const std::filesystem::path part = out.string() + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << tables().dump(2) << '\n';
    if (!file.flush()) {
      std::fprintf(stderr, "native_tables: cannot write %s\n", part.c_str());
      return 1;
    }
  }
  std::error_code err;
  std::filesystem::rename(part, out, err);
  if (err) {
    std::fprintf(stderr, "native_tables: cannot write %s: %s\n", out.c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}

#pragma once
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/allow_list.hpp"
#include "shell/app.hpp"

namespace commands {

// What a command body is given: the shell-supplied values and its arguments.
struct Call {
  shell::App& app;
  std::string_view name;
  std::string_view label;  // the calling window, as the shell knows it
  const Args& args;
};

// Ordered, so an answer whose keys have a designed order keeps it; a plain
// json value converts with its keys sorted, as before.
using Result = std::expected<nlohmann::ordered_json, std::string>;
using Body = Result (*)(Call&);

struct BodyEntry {
  std::string_view name;
  Body body;
};

// One body per command of the table.
std::span<const BodyEntry> bodies();

inline constexpr std::string_view kNativeCallFailed = "the native call failed";

// Runs a body as the dispatcher does: what escapes it becomes its failure.
Result run_body(Mode mode, const std::function<Result()>& body);

// Reads the arguments, then checks the window for the rows the dispatcher
// guards. Arguments come first, so a bad argument from a window that may not
// call wins over the refusal. Rows checked in their body pass unchecked here.
std::expected<Args, std::string> prepare(const CommandSpec& spec, std::string_view label, const json& args);

// The command handler installed on the application: takes every command of
// the table, declines every other name.
bool handle(shell::App& app, shell::Invocation& invocation);

}  // namespace commands

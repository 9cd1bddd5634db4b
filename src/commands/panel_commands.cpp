/*
 * Reads the typed arguments out of the call, passes them to the panels module and turns its
 * valueless outcome into a command Result.
 */
#include "commands/panel_commands.hpp"

#include "panels/panels.hpp"

namespace commands {

namespace {

Result answer(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  // Success carries no value, so the answer is JSON null.
  return nullptr;
}

}  // namespace

Result show_panel(Call& call) {
  return answer(panels::show_panel(call.app, call.args.get<std::string>("label"), call.args.get<double>("height"),
                                   call.args.get<bool>("rtl")));
}

Result hide_panel(Call& call) { return answer(panels::hide_panel(call.app, call.args.get<std::string>("label"))); }

}  // namespace commands

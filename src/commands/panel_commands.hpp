#pragma once
// The bodies of show_panel and hide_panel over the toast panel.

#include "commands/handler.hpp"

namespace commands {

Result show_panel(Call& call);
Result hide_panel(Call& call);

}  // namespace commands

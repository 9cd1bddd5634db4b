#pragma once
#include <expected>
#include <string>

namespace shell {
class App;
}

namespace awake {

// Turns the hidden core window into a 2 x 2 transparent, click-through window
// that stays shown on every workspace, so its page keeps running at full speed.
std::expected<void, std::string> keep_core_awake(shell::App& app);

}  // namespace awake

#pragma once
#include "shell/context.hpp"

namespace run {

// The fixed description of the application the shell starts from.
shell::Context inner();

}  // namespace run

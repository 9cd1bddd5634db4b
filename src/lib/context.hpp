#pragma once
#include "shell/context.hpp"

namespace run {

inline constexpr const char* kAppIdentifier = "app.ortavo.Ortavo";
inline constexpr const char* kWebsiteHost = "ortavo.app";

// The fixed description of the application the shell starts from.
shell::Context inner();

}  // namespace run

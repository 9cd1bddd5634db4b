#pragma once
#include <atomic>

namespace platform::services {

// Whether the core page has said it is ready for Services requests. Set when
// the page announces itself, cleared when it starts loading or its window goes.
inline std::atomic<bool> CORE_LISTENING{false};

}  // namespace platform::services

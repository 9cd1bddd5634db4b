#pragma once
// Detached, named threads.

#include <string>
#include <string_view>

#include "desktop/spawner.hpp"

namespace desktop::glib {

// The kernel keeps 15 bytes of a thread's name: the longest prefix that fits,
// never cutting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

// Names the calling thread (cut as above).
void name_this_thread(std::string_view name);

class ThreadSpawner final : public Spawner {
public:
  // An exception escaping `body` is logged and ends only that thread.
  bool spawn(std::string name, std::function<void()> body) override;
};

}  // namespace desktop::glib

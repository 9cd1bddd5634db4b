/*
 * Starts detached threads that carry a name and log what escapes their body. spawn gives the body
 * to the new thread, which names itself first, so the name is in place before any of the body
 * runs.
 */
#include "desktop/glib/thread_spawner.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "diag/log.hpp"

namespace desktop::glib {

namespace {
constexpr std::size_t kMaxThreadNameBytes = 15;
}

std::string kernel_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  // name[end] is the first byte left out. With 14 ASCII letters and a two-byte "é", byte 15 is a
  // continuation byte, so end steps back to 14 and the "é" is dropped whole.
  std::size_t end = kMaxThreadNameBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a longer name outright instead of cutting it.
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

bool ThreadSpawner::spawn(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      name_this_thread(name);
      // An exception that left the thread function would end the whole process.
      try {
        body();
      } catch (const std::exception& e) {
        diag::log("native", "thread " + name + " failed: " + diag::cut(e.what()));
      } catch (...) {
        diag::log("native", "thread " + name + " failed");
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The system could not start a thread; the body does not run.
    return false;
  }
}

}  // namespace desktop::glib

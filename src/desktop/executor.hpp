#pragma once
// A thread with an event loop that runs posted tasks one at a time, in order:
// the GTK thread, and the threads that own AT-SPI and the X11 clipboard.

#include <functional>

namespace desktop {

class Executor {
public:
  virtual ~Executor() = default;
  // Whether the calling thread is this executor's thread.
  virtual bool is_current() const = 0;
  // Queues the task; false (and the task dropped unrun) once the loop is gone.
  virtual bool post(std::function<void()> task) = 0;
};

}  // namespace desktop

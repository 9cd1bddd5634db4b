#pragma once
// A named thread of our own running a GMainLoop on its own GMainContext, which
// is the thread-default context there: GLib users confined to the thread
// (the accessibility bus connection, the X11 clipboard) dispatch on the same loop as posted tasks.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/executor.hpp"
#include "desktop/glib/handles.hpp"

namespace desktop::glib {

class ThreadExecutor final : public Executor {
public:
  static std::expected<std::unique_ptr<ThreadExecutor>, std::string> start(std::string name);

  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;
  ~ThreadExecutor() override;

  bool is_current() const override;
  // Any thread. A task that throws is logged; the loop goes on.
  bool post(std::function<void()> task) override;

  // Closes the queue: tasks already posted still run, later posts answer false.
  // Then ends the loop and waits for the thread; called on the thread itself,
  // the loop ends once the running task returns.
  void stop();

  // The loop's context, for libraries that must be told it.
  GMainContext* context() const { return context_.get(); }

private:
  explicit ThreadExecutor(std::string name);

  std::string name_;
  GMainContextPtr context_;
  GMainLoopPtr loop_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex mutex_;  // orders closing against posting
  bool closed_ = false;
};

}  // namespace desktop::glib

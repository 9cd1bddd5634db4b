#pragma once
// The GTK thread as an executor: tasks queued on its main context. It takes
// tasks from open() on, once the program is set up, and is closed when the
// program begins to end: what waits is dropped unrun and nothing new is
// taken, so a worker waiting on one hears at once that the main thread is
// gone, instead of waiting out its limit on a loop that will not turn again.

#include <memory>
#include <thread>

#include "desktop/executor.hpp"

typedef struct _GMainContext GMainContext;

namespace desktop::glib {

class MainExecutor final : public Executor {
public:
  // Built on the thread that turns `context`, which outlives the executor.
  // Refuses every task until open().
  explicit MainExecutor(GMainContext* context);
  MainExecutor(const MainExecutor&) = delete;
  MainExecutor& operator=(const MainExecutor&) = delete;
  ~MainExecutor() override;

  bool is_current() const override;
  bool post(std::function<void()> task) override;
  // Any thread. Once closed it stays closed: open() then does nothing.
  void open();
  void close();

  struct Queue;

private:
  GMainContext* context_;
  std::thread::id thread_;
  std::shared_ptr<Queue> queue_;  // shared with the tasks still queued
};

}  // namespace desktop::glib

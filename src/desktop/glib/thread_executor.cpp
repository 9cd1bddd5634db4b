/*
 * Runs posted tasks one after another on a thread with its own GLib loop. start creates the
 * context and loop first, then the thread that turns them; post attaches each task to the context
 * as a source. stop refuses further posts and queues a quit behind the tasks already there, then
 * joins the thread unless it is called on it. mutex_ covers both the closed_ check and the
 * attaching, so no task can land behind the quit.
 */
#include "desktop/glib/thread_executor.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "desktop/glib/thread_spawner.hpp"
#include "diag/log.hpp"

namespace desktop::glib {

namespace {

using Task = std::function<void()>;

std::string current_thread_name() {
  // Room for the kernel's 15 bytes and a terminating zero; if the call fails, the name stays
  // empty.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Exceptions must end here, as the caller is GLib's C code, which cannot pass them on.
gboolean run_task(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (const std::exception& e) {
    diag::log("native", "a task on " + current_thread_name() + " failed: " + diag::cut(e.what()));
  } catch (...) {
    diag::log("native", "a task on " + current_thread_name() + " failed");
  }
  return G_SOURCE_REMOVE;
}

// Also frees tasks that never ran, when the context goes away with them queued.
void free_task(gpointer data) { delete static_cast<Task*>(data); }

// Holds its own references, so the loop may outlive the executor object.
void run_loop(GMainContextPtr context, GMainLoopPtr loop, std::string name) {
  name_this_thread(name);
  g_main_context_push_thread_default(context.get());
  g_main_loop_run(loop.get());
  g_main_context_pop_thread_default(context.get());
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// Idle sources of one priority run in the order they were attached.
void attach(GMainContext* context, GSourceFunc fn, gpointer data, GDestroyNotify notify) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), fn, data, notify);
  g_source_attach(source.get(), context);
}

}  // namespace

std::expected<std::unique_ptr<ThreadExecutor>, std::string> ThreadExecutor::start(std::string name) {
  std::unique_ptr<ThreadExecutor> executor(new ThreadExecutor(std::move(name)));
  try {
    executor->thread_ = std::thread(run_loop, GMainContextPtr(g_main_context_ref(executor->context_.get())),
                                    GMainLoopPtr(g_main_loop_ref(executor->loop_.get())), executor->name_);
  } catch (const std::system_error& e) {
    // No thread turns the loop, so the destructor's stop() must not queue a quit; thread_ is not
    // joinable, so nothing is joined either.
    executor->closed_ = true;
    return std::unexpected("cannot start the thread " + executor->name_ + ": " + e.what());
  }
  // Set before the caller gets the executor, so no posted task can run ahead of it. The copy is
  // kept because thread_ loses its id once joined or detached.
  executor->thread_id_ = executor->thread_.get_id();
  return executor;
}

ThreadExecutor::ThreadExecutor(std::string name)
    : name_(std::move(name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

ThreadExecutor::~ThreadExecutor() {
  stop();
  if (thread_.joinable()) {
    // The last owner may let go inside a task. A thread cannot join itself, so it is detached, and
    // run_loop's own references carry the loop to its quit.
    if (is_current())
      thread_.detach();
    else
      thread_.join();
  }
}

bool ThreadExecutor::is_current() const { return std::this_thread::get_id() == thread_id_; }

bool ThreadExecutor::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  attach(context_.get(), run_task, new Task(std::move(task)), free_task);
  return true;
}

void ThreadExecutor::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop() queues no second quit.
    if (!closed_) {
      closed_ = true;
      // Queued behind every task posted so far.
      attach(context_.get(), quit_loop, g_main_loop_ref(loop_.get()),
             [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    }
  }
  // Joined after the lock is released: a task still running may call post, which needs mutex_, and
  // the two would wait on each other for ever.
  if (thread_.joinable() && !is_current()) thread_.join();
}

}  // namespace desktop::glib

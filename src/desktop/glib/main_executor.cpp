/*
 * Hands tasks from other threads to the thread that turns a GLib context. post puts the task in a
 * shared queue and attaches a source that refers to it; run_one later takes that task out and runs
 * it. The queue's state, guarded by its lock, decides whether posts are accepted and whether
 * attached sources still run anything.
 */
#include "desktop/glib/main_executor.hpp"

#include <glib.h>

#include <list>
#include <mutex>

namespace desktop::glib {

struct MainExecutor::Queue {
  enum class State { NotYet, Open, Closed };
  std::mutex lock;
  State state = State::NotYet;
  std::list<std::function<void()>> waiting;
};

namespace {

struct Entry {
  // Keeps the queue alive for sources that fire after the executor is gone; they then find it
  // closed.
  std::shared_ptr<MainExecutor::Queue> queue;
  std::list<std::function<void()>>::iterator at;  // valid only while the queue is open
};

gboolean run_one(gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  std::function<void()> task;
  {
    std::lock_guard lock(entry->queue->lock);
    // Must come before the iterator is used: close() takes the list's nodes away and destroys
    // them.
    if (entry->queue->state != MainExecutor::Queue::State::Open) return G_SOURCE_REMOVE;
    task = std::move(*entry->at);
    entry->queue->waiting.erase(entry->at);
  }
  // Runs without the lock, so a task may itself post or close.
  task();
  return G_SOURCE_REMOVE;
}

}  // namespace

MainExecutor::MainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context)),
      thread_(std::this_thread::get_id()),
      queue_(std::make_shared<Queue>()) {}

MainExecutor::~MainExecutor() {
  close();
  g_main_context_unref(context_);
}

bool MainExecutor::is_current() const { return std::this_thread::get_id() == thread_; }

bool MainExecutor::post(std::function<void()> task) {
  std::lock_guard lock(queue_->lock);
  if (queue_->state != Queue::State::Open) return false;
  const auto queued = queue_->waiting.insert(queue_->waiting.end(), std::move(task));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this raises tasks to that of ordinary events. Those of
  // equal priority run in the order posted.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the Entry and frees it through the notify, whether or not it ever ran.
  g_source_set_callback(source, run_one, new Entry{queue_, queued},
                        [](gpointer data) { delete static_cast<Entry*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

void MainExecutor::open() {
  std::lock_guard lock(queue_->lock);
  if (queue_->state == Queue::State::NotYet) queue_->state = Queue::State::Open;
}

// The dropped tasks are destroyed outside the lock: what they hold may post again.
void MainExecutor::close() {
  // Declared before the guard and so destroyed after it unlocks; swapping the two lines would
  // destroy the tasks under the lock.
  std::list<std::function<void()>> dropped;
  std::lock_guard lock(queue_->lock);
  queue_->state = Queue::State::Closed;
  dropped.swap(queue_->waiting);
}

}  // namespace desktop::glib

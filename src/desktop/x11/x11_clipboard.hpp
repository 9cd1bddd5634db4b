#pragma once
// The X11 CLIPBOARD selection, worked on one thread of its own
// ("ortavo-clipboard") with its own Display and an unmapped window.
//
// The change count is our own counter of XFixes owner-change notifications on
// CLIPBOARD since start(): it starts at 0 and moves on every change of owner,
// ours included, and when the owner goes away. Every answer first makes a
// round trip, so a change the server has made is counted before we answer.
//
// X11 has one item per selection: a snapshot answers at most one item, whose
// entries are the owner's targets by atom name in the owner's order, without
// the protocol's own targets and process-private ones. A write serves every
// entry of every item (the first of a type wins); plain text is also served as
// UTF8_STRING, STRING, TEXT and text/plain. Content we own is served for as
// long as we own it and is handed to a running clipboard manager on exit.

#include <expected>
#include <memory>
#include <string>

#include "desktop/clipboard.hpp"

namespace desktop::x11 {

class X11Clipboard final : public Clipboard {
public:
  // Opens the display named by DISPLAY and starts the thread.
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> start();

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;
  // Runs the tasks given to later() at their time (a paste's restore), then
  // hands content we own to the clipboard manager (a few seconds at most),
  // then ends the thread.
  ~X11Clipboard() override;

  // Any thread; each blocks until the clipboard thread answers.
  ChangeCount change_count() override;
  // Needs no task on the clipboard thread: it wakes the waiter as it counts.
  ChangeCount wait_for_change(ChangeCount from, std::chrono::milliseconds limit) override;
  // Each target has 500 ms to answer (per chunk when sent in increments); one
  // that does not is left out and the rest is kept.
  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t max_bytes) override;
  std::expected<ChangeCount, std::string> write(const std::vector<ClipboardItem>& items) override;
  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(
      ChangeCount expected, const std::vector<ClipboardItem>& items) override;
  // Leaves CLIPBOARD without an owner.
  std::expected<ChangeCount, std::string> clear() override;
  std::optional<std::string> plain_text() override;
  // Between the thread's other work; a task held up by a long read runs after it.
  bool later(std::chrono::milliseconds delay, std::function<void()> task) override;

  struct State;

private:
  explicit X11Clipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11

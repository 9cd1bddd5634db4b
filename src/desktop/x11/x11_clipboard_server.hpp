#pragma once
// What we own of CLIPBOARD and serving it: each target with its aliases,
// large values in increments as ICCCM's INCR asks, and the handover to a
// clipboard manager when the program ends. Used on the clipboard thread only.

#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/x11/x11_clipboard_connection.hpp"

namespace desktop::x11 {

class ClipboardServer {
public:
  ClipboardServer(ClipboardConnection& x, OwnerCount& count) : x_(x), count_(count) {}

  bool owned() const { return owned_; }
  // What we own, or nothing.
  const std::vector<ClipboardItem>& items() const { return *own_items_; }

  std::expected<ChangeCount, std::string> write(std::vector<ClipboardItem> items);
  std::expected<ChangeCount, std::string> clear();
  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(ChangeCount expected,
                                                                            std::vector<ClipboardItem> items);

  void serve(const XSelectionRequestEvent& request);
  // Owns nothing from now on: another owner took the clipboard, or we emptied it.
  void let_go();
  // A requestor deleted the property a value goes to in increments: the next piece.
  void advance_transfer(Window window, Atom property);
  // Transfers idle too long are given up.
  void expire_transfers();
  bool transferring() const { return !transfers_.empty(); }
  // Asks a running clipboard manager to copy what we own, serving it meanwhile.
  void hand_over();

private:
  struct Served {
    Atom target;
    Atom type;
    std::shared_ptr<const Bytes> data;
  };
  // One value going to a requestor in increments.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    ClipboardClock::time_point deadline;
  };

  std::vector<Served> to_serve(const std::shared_ptr<const std::vector<ClipboardItem>>& items);
  std::expected<ChangeCount, std::string> own(std::vector<ClipboardItem> items, Time time);
  const Served* find_served(Atom target) const;
  bool serve_one(Window requestor, Atom target, Atom property);
  void serve_multiple(Window requestor, Atom property);
  void end_transfer(std::vector<Transfer>::iterator at);

  ClipboardConnection& x_;
  OwnerCount& count_;
  bool owned_ = false;
  Time own_time_ = CurrentTime;
  // What we own, shared with what we serve of it: a 64 MiB image is held once.
  std::shared_ptr<const std::vector<ClipboardItem>> own_items_ =
      std::make_shared<const std::vector<ClipboardItem>>();
  std::vector<Served> served_;
  std::vector<Transfer> transfers_;
};

}  // namespace desktop::x11

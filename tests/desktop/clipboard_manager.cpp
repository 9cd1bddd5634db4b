// A small clipboard manager, standing in for the user's in the end-to-end
// tests. It owns CLIPBOARD_MANAGER and prints {"ready": true}; a SAVE_TARGETS
// request there has it read each target the requestor's property names (or,
// without one, every target the owner's TARGETS lists) from the CLIPBOARD
// owner, take CLIPBOARD itself and only then answer, printing {"saved": N}.
// From then on it serves what it read, under the same targets, until another
// program takes the clipboard. Values sent in increments are not kept. It ends
// when its standard input closes.
//
//   clipboard_manager

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "selection_reply.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTargetWait = std::chrono::milliseconds(1'000);

struct Saved {
  Atom target;
  Atom type;
  int format;
  unsigned long items;
  std::vector<unsigned char> data;  // as Xlib hands it back: longs for format 32
};

struct Manager {
  Display* d;
  Window w;
  Atom clipboard, manager, save_targets, targets, incr, reply;
  std::vector<Saved> saved;
  std::deque<XEvent> later;  // requests that came while a target was read

  // The next event that `wanted` accepts, within the wait; others are kept for later.
  template <typename Wanted>
  bool wait_for(Wanted wanted, XEvent& out) {
    const auto deadline = Clock::now() + kTargetWait;
    for (;;) {
      while (XPending(d)) {
        XNextEvent(d, &out);
        if (wanted(out)) return true;
        if (out.type == SelectionRequest) later.push_back(out);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // One target of the CLIPBOARD owner, read into `reply` on our window.
  bool read_target(Atom target, Time time, Saved& into) {
    XConvertSelection(d, clipboard, target, reply, w, time);
    XEvent event;
    auto answered = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.selection == clipboard && e.xselection.target == target;
    };
    if (!wait_for(answered, event) || event.xselection.property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, w, reply, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after,
                           &raw) != Success)
      return false;
    const bool kept = raw && type != incr && type != None;
    if (kept) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      into = Saved{target, type, format, items, std::vector<unsigned char>(raw, raw + unit * items)};
    }
    if (raw) XFree(raw);
    return kept;
  }

  std::vector<Atom> atoms_of(Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    std::vector<Atom> list;
    if (XGetWindowProperty(d, window, property, 0, 1L << 16, remove, XA_ATOM, &type, &format, &items, &after,
                           &raw) == Success &&
        raw && format == 32)
      list.assign(reinterpret_cast<Atom*>(raw), reinterpret_cast<Atom*>(raw) + items);
    if (raw) XFree(raw);
    return list;
  }

  bool protocol_target(Atom target) const {
    for (const char* name :
         {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION"})
      if (target == XInternAtom(d, name, False)) return true;
    return false;
  }

  void save(const XSelectionRequestEvent& request) {
    const Time time = request.time;
    std::vector<Atom> wanted;
    if (request.property != None) wanted = atoms_of(request.requestor, request.property, false);
    if (wanted.empty()) {
      Saved list;
      if (read_target(targets, time, list) && list.format == 32)
        wanted.assign(reinterpret_cast<const long*>(list.data.data()),
                      reinterpret_cast<const long*>(list.data.data()) + list.items);
    }
    std::vector<Saved> read;
    for (Atom target : wanted) {
      if (protocol_target(target)) continue;
      Saved one;
      if (read_target(target, time, one)) read.push_back(std::move(one));
    }
    if (!read.empty()) {
      saved = std::move(read);
      XSetSelectionOwner(d, clipboard, w, time);
    }
    const bool owns = !saved.empty() && XGetSelectionOwner(d, clipboard) == w;
    // The requestor may quit on this answer, so it comes after every read.
    answer_request(d, request, owns ? request.property : None);
    std::printf("{\"saved\": %zu}\n", owns ? saved.size() : std::size_t{0});
    std::fflush(stdout);
  }

  void serve(const XSelectionRequestEvent& request) {
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targets) {
      std::vector<Atom> list = {targets};
      for (const auto& s : saved) list.push_back(s.target);
      write_targets(d, request, property, list);
      return answer_request(d, request, property);
    }
    for (const auto& s : saved) {
      if (s.target != request.target) continue;
      XChangeProperty(d, request.requestor, property, s.type, s.format, PropModeReplace, s.data.data(),
                      static_cast<int>(s.items));
      return answer_request(d, request, property);
    }
    answer_request(d, request, None);
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
      saved.clear();
    } else if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if (request.selection == manager && request.target == save_targets) {
        save(request);
      } else if (request.selection == clipboard && !saved.empty()) {
        serve(request);
      } else {
        answer_request(d, request, None);
      }
    }
  }
};

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "clipboard_manager: cannot open the display\n");
    return 1;
  }
  auto intern = [&](const char* name) { return XInternAtom(d, name, False); };
  Manager m{d,
            XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0),
            intern("CLIPBOARD"),
            intern("CLIPBOARD_MANAGER"),
            intern("SAVE_TARGETS"),
            intern("TARGETS"),
            intern("INCR"),
            intern("CLIPBOARD_MANAGER_REPLY"),
            {},
            {}};
  if (XGetSelectionOwner(d, m.manager) != None) {
    std::fprintf(stderr, "clipboard_manager: another clipboard manager runs\n");
    return 1;
  }
  XSetSelectionOwner(d, m.manager, m.w, CurrentTime);
  if (XGetSelectionOwner(d, m.manager) != m.w) {
    std::fprintf(stderr, "clipboard_manager: could not take CLIPBOARD_MANAGER\n");
    return 1;
  }
  std::puts("{\"ready\": true}");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    if (!m.later.empty()) {
      event = m.later.front();
      m.later.pop_front();
      m.handle(event);
      continue;
    }
    if (XPending(d)) {
      XNextEvent(d, &event);
      m.handle(event);
      continue;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(d);
}

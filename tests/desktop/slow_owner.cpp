// A clipboard owner that answers slowly, standing in for a busy application
// in the end-to-end tests. It owns CLIPBOARD with TEXT under UTF8_STRING and
// text/plain;charset=utf-8, plus "application/x-slow-<i>" types holding
// "slow <i>", and prints "ready" once it owns it. TARGETS is answered at once;
// every other type after DELAY_MS, one request at a time, as a program whose
// loop is busy; STALLED, when given, is never answered. It exits when another
// program takes the clipboard.
//
//   slow_owner DELAY_MS TYPES TEXT [STALLED]     TYPES counts every type but TARGETS

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "selection_reply.hpp"

namespace {

struct Offered {
  Atom target;
  std::string data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: slow_owner DELAY_MS TYPES TEXT [STALLED]\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
  const int types = std::atoi(argv[2]);
  const std::string text = argv[3];
  const std::string stalled = argc > 4 ? argv[4] : "";

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "slow_owner: cannot open the display\n");
    return 1;
  }
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Offered> offered = {{utf8, text}, {XInternAtom(d, "text/plain;charset=utf-8", False), text}};
  for (int i = 0; static_cast<int>(offered.size()) < types; ++i)
    offered.push_back(
        {XInternAtom(d, ("application/x-slow-" + std::to_string(i)).c_str(), False), "slow " + std::to_string(i)});
  const Atom stalled_atom = stalled.empty() ? None : XInternAtom(d, stalled.c_str(), False);

  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) {
    std::fprintf(stderr, "slow_owner: could not take the clipboard\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionClear) break;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    if (request.target == stalled_atom) continue;
    Atom answered = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targets) {
      std::vector<Atom> list = {targets};
      for (const auto& o : offered) list.push_back(o.target);
      write_targets(d, request, property, list);
      answered = property;
    } else {
      for (const auto& o : offered) {
        if (o.target != request.target) continue;
        std::this_thread::sleep_for(delay);
        XChangeProperty(d, request.requestor, property, o.target == utf8 ? utf8 : o.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(o.data.data()), static_cast<int>(o.data.size()));
        answered = property;
      }
    }
    answer_request(d, request, answered);
  }
  XCloseDisplay(d);
  return 0;
}

// The floor under the event tap's cost per event, for the input benchmark: a
// bare loop on one X connection that selects the raw key events of the master
// keyboard on the root window, as the tap does, and only waits and reads
// (poll, then Xlib's queue). Prints {"ready": true} once it listens; after
// EVENTS raw key events, {"events", "cpuNs"} with the CPU time its thread spent
// from the first event to the last, the kernel's wake-ups included.
//   bench_raw_key_floor EVENTS

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_raw_key_floor EVENTS\n", stderr);
    return 2;
  }
  const long want = std::atol(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!d || !XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    std::fputs("no display with XInput 2\n", stderr);
    return 1;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  std::puts("{\"ready\": true}");
  std::fflush(stdout);

  long seen = 0;
  long long first = 0;
  const int fd = ConnectionNumber(d);
  while (seen < want) {
    while (XPending(d) > 0 && seen < want) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(d, &ev.xcookie))
        continue;
      // Counted from the end of the first event's wake-up, as that one is
      // the start of the measure rather than part of it.
      if (seen++ == 0) first = thread_cpu_ns();
      XFreeEventData(d, &ev.xcookie);
    }
    if (seen >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
  }
  const long long cpu = thread_cpu_ns() - first;
  std::printf("{\"events\": %ld, \"cpuNs\": %lld}\n", seen - 1, cpu);
  XCloseDisplay(d);
  return 0;
}

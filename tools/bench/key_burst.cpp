// Posts key presses and releases through XTest as another program would, for
// the input benchmark: N presses and N releases of one key that nothing binds,
// either back to back (SPACING_US 0) or each event SPACING_US after the last,
// as in typing, where a key's release comes well after its press; with
// --per-key each press and its release go together, SPACING_US after the
// last key. Prints {"events", "ms"} when the X server has them all.
//   bench_key_burst N SPACING_US [--per-key]

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  const bool per_key = argc == 4 && std::string_view(argv[3]) == "--per-key";
  if (argc != 3 && !per_key) {
    std::fputs("usage: bench_key_burst N SPACING_US [--per-key]\n", stderr);
    return 2;
  }
  const long n = std::atol(argv[1]);
  const long spacing_us = std::atol(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("cannot open the display\n", stderr);
    return 1;
  }
  unsigned code = XKeysymToKeycode(d, XStringToKeysym("F13"));
  if (code == 0) code = XKeysymToKeycode(d, XStringToKeysym("q"));
  const auto start = std::chrono::steady_clock::now();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < 2 * n; ++i) {
    XTestFakeKeyEvent(d, code, i % 2 == 0, CurrentTime);
    if (spacing_us > 0 && !(per_key && i % 2 == 0)) {
      XFlush(d);
      next.tv_nsec += spacing_us * 1000;
      next.tv_sec += next.tv_nsec / 1'000'000'000;
      next.tv_nsec %= 1'000'000'000;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    } else if (i % 128 == 127) {
      XSync(d, False);
    }
  }
  XSync(d, False);
  XCloseDisplay(d);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"events\":%ld,\"ms\":%.1f}\n", 2 * n, ms);
  return 0;
}

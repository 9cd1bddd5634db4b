// The event tap and the gesture worker over the real X11 input and keys, for
// the end-to-end tests and the benchmark; everything else is the in-memory
// desktop, with one application in front. Each event the worker emits is one
// line {"event", "payload"} on stdout; the tap's lines go to the log.
//
// Commands, one per line on stdin:
//   config JSON     sets the desktop configuration
//   button X Y SIZE shows the floating button there, as far as the tap can tell
//   burst N         posts N key presses and releases through XTest on a display
//                   of its own, waits until the tap has seen them all, and
//                   answers {"burst": {"events", "tapCpuNs"}} with the CPU time
//                   the tap thread spent on them
//   sink N          answers {"sink": {"events", "ns"}}: N synthetic events through
//                   the tap's classifier and channel, on this thread
//
// The first line is {"ready": true}.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "desktop/glib/system_clock.hpp"
#include "desktop/glib/thread_executor.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/x11_input.hpp"
#include "desktop/x11/x11_keys.hpp"
#include "platform/input/input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// X.h names its event types as macros; the layer's own names win here.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

namespace {

using nlohmann::json;

std::mutex g_out;
void say(const json& line) {
  std::lock_guard lock(g_out);
  std::puts(line.dump().c_str());
  std::fflush(stdout);
}

// CPU time a thread of this process has spent, by its name.
std::uint64_t thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
  }
  return 0;
}

// Counts what reaches the tap, in front of the real sink.
class CountingInput final : public desktop::InputSource {
public:
  explicit CountingInput(desktop::InputSource& inner) : inner_(inner) {}
  std::expected<void, std::string> listen(const Sink& sink, const desktop::ListenWatch& watch) override {
    return inner_.listen(
        [&](const desktop::InputEvent& e) {
          seen.fetch_add(1, std::memory_order_relaxed);
          sink(e);
        },
        watch);
  }
  void stop() override { inner_.stop(); }
  std::atomic<std::uint64_t> seen{0};

private:
  desktop::InputSource& inner_;
};

json burst(long n, CountingInput& input) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return json{{"error", "cannot open the display"}};
  unsigned code = XKeysymToKeycode(d, XStringToKeysym("F13"));
  if (code == 0) code = XKeysymToKeycode(d, XStringToKeysym("q"));
  const std::uint64_t before_seen = input.seen.load();
  const std::uint64_t before_cpu = thread_cpu_ns("ortavo-input-ta");
  for (long i = 0; i < n; ++i) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (i % 64 == 63) XSync(d, False);
  }
  XSync(d, False);
  XCloseDisplay(d);
  const std::uint64_t want = before_seen + 2 * static_cast<std::uint64_t>(n);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (input.seen.load() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return json{{"burst",
               {{"events", input.seen.load() - before_seen},
                {"tapCpuNs", thread_cpu_ns("ortavo-input-ta") - before_cpu}}}};
}

json sink(long n, desktop::Clock& clock) {
  auto state = std::make_shared<config::DesktopState>();
  state->set_config({.floating_button = true, .button_delay_ms = 0, .double_copy = true, .excluded = {}});
  platform::input::TapShared shared(clock, state);
  using desktop::InputKind;
  const desktop::InputEvent mix[] = {
      {.kind = InputKind::ButtonPress, .position = {10, 10}, .button = 1, .clicks = 1},
      {.kind = InputKind::ButtonRelease, .position = {90, 10}, .button = 1, .clicks = 1},
      {.kind = InputKind::KeyPress, .key = 54, .modifiers = {.control = true}},
      {.kind = InputKind::KeyPress, .key = 24},
      {.kind = InputKind::KeyRelease, .key = 24},
      {.kind = InputKind::Motion},
      {.kind = InputKind::Scroll},
      {.kind = InputKind::KeyPress, .key = 115, .modifiers = {.shift = true}},
  };
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    shared.deliver(mix[i % std::size(mix)]);
    // Drained as the worker would, well before the channel fills.
    if (i % 32 == 31)
      while (shared.channel.try_receive()) {
      }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return json{{"sink", {{"events", n}, {"ns", ns.count()}, {"dropped", shared.dropped.load()}}}};
}

}  // namespace

int main() {
  auto keys = desktop::x11::X11Keys::start();
  auto main_thread = desktop::glib::ThreadExecutor::start("probe-main");
  if (!keys || !main_thread) {
    say(json{{"error", !keys ? keys.error() : main_thread.error()}});
    return 1;
  }
  desktop::x11::X11Input raw(desktop::x11::ClickRule{}, 1, keys->get());
  CountingInput input(raw);
  desktop::fake::FakeDesktop fake;  // the facilities the tap and the worker only look at
  fake.add_app(desktop::fake::FakeApp{.pid = 77, .bundle_id = "org.example.editor", .window = 5});
  fake.bring_to_front(77);
  desktop::glib::SystemClock clock;
  desktop::glib::ThreadSpawner spawner;
  const desktop::Desktop f = fake.desktop();
  const desktop::Desktop d{**main_thread,  clock,  spawner,      f.workspace, f.accessibility,
                           f.clipboard,    **keys, input,        f.screens,   f.shortcuts,
                           f.window_hints, f.tray, f.tray_hosts, f.services};
  auto state = std::make_shared<config::DesktopState>();
  platform::input::start(
      d,
      [](std::string_view event, nlohmann::ordered_json payload) {
        say(json{{"event", event}, {"payload", json::parse(payload.dump())}});
        return true;
      },
      state, "app.ortavo.Ortavo");
  say(json{{"ready", true}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "config") {
      std::string rest;
      std::getline(words, rest);
      auto config = config::read_desktop_config(json::parse(rest, nullptr, false));
      if (config) state->set_config(*config);
      say(config ? json{{"config", true}} : json{{"error", config.error()}});
    } else if (command == "button") {
      config::ButtonFrame frame;
      words >> frame.x >> frame.y >> frame.size;
      state->show_button(frame);
      clock.notify();
      say(json{{"button", true}});
    } else if (command == "burst") {
      long n = 0;
      words >> n;
      say(burst(n, input));
    } else if (command == "sink") {
      long n = 0;
      words >> n;
      say(sink(n, clock));
    } else {
      say(json{{"error", "unknown command"}});
    }
  }
  // The tap and the worker are never joined: leave without tearing them down.
  std::fflush(stdout);
  std::_Exit(0);
}

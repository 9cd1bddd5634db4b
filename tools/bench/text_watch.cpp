// Watches one application's text as an independent accessibility client does,
// for the benchmarks: prints {"ready": true} once it listens, then one line
// per AT-SPI object:text-changed event that application sends,
// {"at": epoch ms, "kind": "insert"|"delete", "text": the source's whole text}.
// The time is taken as the event arrives, before the text is read.
//   bench_text_watch PID

#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

int g_pid = 0;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void on_text_changed(AtspiEvent* event, void*) {
  const double at = now_ms();
  if (!event->source || atspi_accessible_get_process_id(event->source, nullptr) != static_cast<guint>(g_pid))
    return;
  std::string text;
  if (AtspiText* t = atspi_accessible_get_text_iface(event->source)) {
    const gint count = atspi_text_get_character_count(t, nullptr);
    if (gchar* s = atspi_text_get_text(t, 0, count, nullptr)) {
      text = s;
      g_free(s);
    }
    g_object_unref(t);
  }
  const std::string type = event->type ? event->type : "";
  const nlohmann::json line = {
      {"at", at}, {"kind", type.ends_with(":delete") ? "delete" : "insert"}, {"text", text}};
  std::puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (g_pid = std::atoi(argv[1])) <= 0) {
    std::fputs("usage: bench_text_watch PID\n", stderr);
    return 2;
  }
  if (atspi_init() < 0) {
    std::fputs("cannot reach the accessibility bus\n", stderr);
    return 1;
  }
  AtspiEventListener* listener = atspi_event_listener_new(on_text_changed, nullptr, nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(listener, "object:text-changed", &error)) {
    std::fprintf(stderr, "cannot listen: %s\n", error ? error->message : "?");
    return 1;
  }
  std::puts(R"({"ready":true})");
  std::fflush(stdout);
  atspi_event_main();
  return 0;
}

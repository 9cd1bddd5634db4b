// Calls one Services method of the program over the session bus with a text
// read from standard input, for the end-to-end tests: gdbus takes the text on
// its command line, which holds no more than 128 KiB.
//
//   service_caller METHOD [TIMEOUT_S] < TEXT
//
// Prints one JSON line: {"text": the answer} or {"error": the D-Bus error's
// message}, with "ms", the time the call took.

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_caller METHOD [TIMEOUT_S] < TEXT\n");
    return 2;
  }
  const std::string method = argv[1];
  const int timeout_s = argc > 2 ? std::atoi(argv[2]) : 40;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "service_caller: no session bus: %s\n", err->message);
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "app.ortavo.Ortavo", "/app/ortavo/Ortavo/Services",
                                  "app.ortavo.Ortavo.Services", method.c_str(), g_variant_new("(s)", text.c_str()),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_s * 1000, nullptr, &err);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  nlohmann::json line{{"ms", ms}};
  if (reply) {
    const gchar* answer = nullptr;
    g_variant_get(reply, "(&s)", &answer);
    line["text"] = answer;
    g_variant_unref(reply);
  } else {
    gchar* remote = g_dbus_error_get_remote_error(err);
    g_dbus_error_strip_remote_error(err);
    line["error"] = err->message;
    if (remote) line["name"] = remote;
    g_free(remote);
    g_clear_error(&err);
  }
  std::puts(line.dump().c_str());
  g_object_unref(bus);
  return 0;
}

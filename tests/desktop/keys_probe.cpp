// Drives the X11 keys backend, through the key logic, for the end-to-end tests.
// Reads one JSON array per line on stdin and answers one JSON object per line.
//
//   ["layout"]             {"layout"}
//   ["codes"]              {"codes": {"a","c","v","z"}, "raw": {...}}   raw: the backend's own, null when none
//   ["shortcut", LETTER]   {"code", "released", "posted"}   waits for modifiers, posts Control+LETTER
//   ["own", CODE, PRESS]   {"own"}      whether that event was one of ours (takes it)
//   ["modifiers"]          {"shift", "control", "alt", "super"}
//   ["pointer"]            {"x", "y"}
//   ["grabbed"]            {"grabbed"}
//
// A failure answers {"error"}. The first line is {"ready"} or {"error"}.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/glib/system_clock.hpp"
#include "desktop/glib/thread_executor.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/x11_keys.hpp"
#include "platform/keys.hpp"

namespace {

using nlohmann::json;

json code_json(std::optional<desktop::KeyCode> code) { return code ? json(*code) : json(nullptr); }

template <typename T>
json or_error(const std::expected<T, std::string>& answer, json (*shown)(const T&)) {
  return answer ? shown(*answer) : json{{"error", answer.error()}};
}

}  // namespace

int main() {
  auto started = desktop::x11::X11Keys::start();
  auto main_thread = desktop::glib::ThreadExecutor::start("probe-main");
  if (!started || !main_thread) {
    std::puts(json{{"error", !started ? started.error() : main_thread.error()}}.dump().c_str());
    return 1;
  }
  desktop::x11::X11Keys& keys = **started;
  desktop::fake::FakeDesktop unused;  // facilities the key logic never touches
  desktop::glib::SystemClock clock;
  desktop::glib::ThreadSpawner spawner;
  const desktop::Desktop u = unused.desktop();
  const desktop::Desktop d{**main_thread,  clock,  spawner,      u.workspace, u.accessibility,
                           u.clipboard,    keys,   u.input,      u.screens,   u.shortcuts,
                           u.window_hints, u.tray, u.tray_hosts, u.services};
  std::puts(json{{"ready", true}}.dump().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      const json command = json::parse(line);
      const std::string name = command.at(0).get<std::string>();
      if (name == "layout") {
        out = {{"layout", keys.layout_id()}};
      } else if (name == "codes") {
        json codes, raw;
        for (const char letter : std::string("acvz")) {
          const std::string key(1, letter);
          codes[key] = code_json(platform::key_code(d, static_cast<char32_t>(letter)));
          raw[key] = code_json(keys.key_code(static_cast<char32_t>(letter)));
        }
        out = {{"codes", codes}, {"raw", raw}};
      } else if (name == "shortcut") {
        const auto letter = static_cast<char32_t>(command.at(1).get<std::string>().at(0));
        const auto code = platform::key_code(d, letter);
        const bool released = platform::wait_for_modifiers_released(d);
        const bool posted = code && platform::post_command_key(d, *code);
        out = {{"code", code_json(code)}, {"released", released}, {"posted", posted}};
      } else if (name == "own") {
        const bool own = keys.take_own_injection(command.at(1).get<desktop::KeyCode>(), command.at(2).get<bool>(),
                                                 std::chrono::steady_clock::now());
        out = {{"own", own}};
      } else if (name == "modifiers") {
        out = or_error<desktop::Modifiers>(keys.held_modifiers(), [](const desktop::Modifiers& m) {
          return json{{"shift", m.shift}, {"control", m.control}, {"alt", m.alt}, {"super", m.super}};
        });
      } else if (name == "pointer") {
        out = or_error<desktop::Point>(keys.pointer(), [](const desktop::Point& p) {
          return json{{"x", p.x}, {"y", p.y}};
        });
      } else if (name == "grabbed") {
        out = or_error<bool>(keys.keyboard_grabbed_elsewhere(), [](const bool& g) {
          return json{{"grabbed", g}};
        });
      } else {
        out = {{"error", "unknown command " + name}};
      }
    } catch (const std::exception& e) {
      out = {{"error", std::string("bad command: ") + e.what()}};
    }
    std::puts(out.dump().c_str());
    std::fflush(stdout);
  }
  (*main_thread)->stop();
  return 0;
}

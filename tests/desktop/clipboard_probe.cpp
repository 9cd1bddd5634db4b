// Drives the X11 clipboard backend for the end-to-end tests. Reads one JSON
// array per line on stdin and answers one JSON object per line on stdout;
// keeps serving what it wrote until stdin closes.
//
//   ["count"]                      {"count"}
//   ["write", TEXT]                {"count"}   own text with the marker types
//   ["write-repeat", TEXT, N]      {"count"}   TEXT N times over
//   ["snapshot", MAX_BYTES?]       {"count", "tooBig", "items": [[{"type", "size", "base64"?}]],
//                                   "leftOut": [{"type", "why"}]}
//   ["count-during-snapshot"]      {"count", "answeredDuringSnapshot"}
//   ["restore"]                    {"count"}   writes back the last snapshot
//   ["clear"]                      {"count"}
//   ["plain"]                      {"text"}    null when there is none
//
// A failure answers {"error"}. The first line, before any command, is {"ready", "count"}
// or {"error"} when the backend cannot start.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/glib/system_clock.hpp"
#include "desktop/glib/thread_executor.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/x11_clipboard.hpp"
#include "platform/clipboard.hpp"

namespace {

using nlohmann::json;

// Values up to this size are shown whole.
constexpr std::size_t kShownBytes = 65'536;

std::string base64(const desktop::Bytes& data) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    unsigned n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < data.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? digits[n & 63] : '=';
  }
  return out;
}

json snapshot_json(const desktop::ClipboardSnapshot& snap) {
  json items = json::array();
  for (const auto& item : snap.items) {
    json entries = json::array();
    for (const auto& entry : item.entries) {
      json e = {{"type", entry.type}, {"size", entry.data.size()}};
      if (entry.data.size() <= kShownBytes) e["base64"] = base64(entry.data);
      entries.push_back(e);
    }
    items.push_back(entries);
  }
  json left_out = json::array();
  for (const auto& left : snap.left_out) left_out.push_back({{"type", left.type}, {"why", left.why}});
  return {{"count", snap.change_count}, {"tooBig", snap.too_big}, {"items", items}, {"leftOut", left_out}};
}

template <typename T>
json count_or_error(const std::expected<T, std::string>& answer) {
  return answer ? json{{"count", *answer}} : json{{"error", answer.error()}};
}

// The paste's clipboard cycle as the program runs it: keep what the user had,
// write our text, and put the user's back 300 ms later unless someone copied
// in between, which another client does at once when `other_copy` is given.
json paste_cycle(desktop::Clipboard& clipboard, const std::string& text,
                 const std::optional<std::string>& other_copy) {
  static desktop::fake::FakeDesktop unused;  // facilities the cycle never touches
  static auto main_thread = desktop::glib::ThreadExecutor::start("probe-main");
  static desktop::glib::SystemClock clock;
  static desktop::glib::ThreadSpawner spawner;
  if (!main_thread) return {{"error", main_thread.error()}};
  desktop::Desktop u = unused.desktop();
  desktop::Desktop d{**main_thread,  clock,  spawner,      u.workspace, u.accessibility,
                     clipboard,      u.keys, u.input,      u.screens,   u.shortcuts,
                     u.window_hints, u.tray, u.tray_hosts, u.services};
  const auto snap = platform::snapshot_for_restore(d);
  if (!snap.kept) return {{"error", "nothing kept"}};
  auto count = platform::write_text(clipboard, text);
  platform::remember_pending(snap.kept, count);
  auto started = platform::defer_restore(d, snap.kept, count);
  std::unique_ptr<desktop::x11::X11Clipboard> other;
  if (other_copy) {
    auto another = desktop::x11::X11Clipboard::start();
    if (!another) return {{"error", another.error()}};
    other = std::move(*another);
    auto wrote = other->write({desktop::own_text_item(*other_copy)});
    if (!wrote) return {{"error", wrote.error()}};
  }
  clock.sleep_for(std::chrono::milliseconds(800));
  auto plain = clipboard.plain_text();
  return {{"deferred", started == platform::RestoreStart::Deferred},
          {"text", plain ? json(*plain) : json(nullptr)}};
}

}  // namespace

int main() {
  auto started = desktop::x11::X11Clipboard::start();
  if (!started) {
    std::puts(json{{"error", started.error()}}.dump().c_str());
    return 1;
  }
  auto& clipboard = **started;
  std::puts(json{{"ready", true}, {"count", clipboard.change_count()}}.dump().c_str());
  std::fflush(stdout);

  desktop::ClipboardSnapshot last{};
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      json command = json::parse(line);
      const std::string name = command.at(0).get<std::string>();
      if (name == "count") {
        out = {{"count", clipboard.change_count()}};
      } else if (name == "write") {
        out = count_or_error(clipboard.write({desktop::own_text_item(command.at(1).get<std::string>())}));
      } else if (name == "write-repeat") {
        std::string text;
        const auto piece = command.at(1).get<std::string>();
        for (int i = command.at(2).get<int>(); i > 0; --i) text += piece;
        out = count_or_error(clipboard.write({desktop::own_text_item(text)}));
      } else if (name == "snapshot") {
        auto snap =
            clipboard.snapshot(command.size() > 1 ? command[1].get<std::size_t>() : std::size_t{67'108'864});
        if (snap) {
          last = *snap;
          out = snapshot_json(*snap);
        } else {
          out = {{"error", snap.error()}};
        }
      } else if (name == "count-during-snapshot") {
        // Reads the count 200 ms into a snapshot made on another thread.
        std::atomic<bool> done{false};
        std::thread reader([&] {
          clipboard.snapshot(std::size_t{67'108'864});
          done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto count = clipboard.change_count();
        const bool during = !done;
        reader.join();
        out = {{"count", count}, {"answeredDuringSnapshot", during}};
      } else if (name == "restore") {
        out = count_or_error(last.items.empty() ? clipboard.clear() : clipboard.write(last.items));
      } else if (name == "clear") {
        out = count_or_error(clipboard.clear());
      } else if (name == "paste-cycle") {
        std::optional<std::string> other;
        if (command.size() > 2 && command[2].is_string()) other = command[2].get<std::string>();
        out = paste_cycle(clipboard, command.at(1).get<std::string>(), other);
      } else if (name == "plain") {
        auto text = clipboard.plain_text();
        out = {{"text", text ? json(*text) : json(nullptr)}};
      } else {
        out = {{"error", "unknown command " + name}};
      }
    } catch (const std::exception& e) {
      out = {{"error", std::string("bad command: ") + e.what()}};
    }
    std::puts(out.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}

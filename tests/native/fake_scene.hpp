#pragma once
// The cast the platform tests put on the in-memory desktop: an editor and a
// second application, plain text for the clipboard, a worker thread, and the
// log's lines from the native side.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"

namespace test_support {

inline constexpr std::int32_t kEditorPid = 501;
inline constexpr std::int32_t kOtherPid = 502;
inline constexpr std::uint64_t kEditorWindow = 0x3a00007;

// Mousepad with one window, as the desktop names it.
inline desktop::fake::FakeApp editor(std::int32_t pid = kEditorPid) {
  desktop::fake::FakeApp app;
  app.pid = pid;
  app.bundle_id = "org.xfce.mousepad";
  app.name = "Mousepad";
  app.window = kEditorWindow;
  app.window_title = "notes.txt - Mousepad";
  return app;
}

// A clipboard item of plain text only.
inline desktop::ClipboardItem text_item(std::string_view text) {
  return desktop::ClipboardItem{{{std::string(desktop::kPlainTextType), desktop::bytes_of(text)}}};
}

// Runs `body` on a worker thread of the fake desktop while `run` of virtual
// time passes.
template <typename Body>
void on_worker(desktop::fake::FakeDesktop& fake, Body body,
               std::chrono::milliseconds run = std::chrono::seconds(3)) {
  fake.spawner().spawn("worker", std::move(body));
  fake.run_for(run);
}

// A line the native side logs, as the log reads it.
inline std::string native(std::string_view line) { return "native " + std::string(line); }

inline std::vector<std::string> native(std::initializer_list<std::string_view> lines) {
  std::vector<std::string> out;
  for (auto line : lines) out.push_back(native(line));
  return out;
}

}  // namespace test_support

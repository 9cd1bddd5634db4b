/*
 * Lets callers keep using the Clipboard interface when no clipboard works: reads and writes answer
 * with one fixed error, the count stays at 0, and nothing blocks or keeps state.
 */
#pragma once
// Stands in when the X clipboard cannot start: nothing is read or written.

#include "desktop/clipboard.hpp"

namespace desktop::x11 {

class NoClipboard final : public Clipboard {
public:
  ChangeCount change_count() override { return 0; }
  // Returns at once instead of sleeping for the limit; getting `from` back means that no change
  // was seen.
  ChangeCount wait_for_change(ChangeCount from, std::chrono::milliseconds) override { return from; }
  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t) override { return std::unexpected(kReason); }
  std::expected<ChangeCount, std::string> write(const std::vector<ClipboardItem>&) override {
    return std::unexpected(kReason);
  }
  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(
      ChangeCount, const std::vector<ClipboardItem>&) override {
    return std::unexpected(kReason);
  }
  std::expected<ChangeCount, std::string> clear() override { return std::unexpected(kReason); }
  std::optional<std::string> plain_text() override { return std::nullopt; }
  // False tells the caller that the task was dropped and will not run.
  bool later(std::chrono::milliseconds, std::function<void()>) override { return false; }

private:
  static constexpr const char* kReason = "the clipboard is not available";
};

}  // namespace desktop::x11

#pragma once
// Per application on the accessibility bus, the node that last had the focus:
// the one that last said so through a "focused" state change, or the one a
// walk of the tree found. Trees without a Collection cost a round trip per
// node to search, so a look-up asks this node first and walks only when the
// node no longer says it is focused.
//
// Applications are keyed by their unique bus name, which the bus never gives
// out twice; nodes by their object path. Used on the AT-SPI thread only.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace desktop::atspi {

class FocusCache {
public:
  struct NoAnswer {};

  // A node said it gained or lost the focus.
  void focused(const std::string& app, const std::string& path, bool gained) {
    auto known = nodes_.find(app);
    if (gained) {
      if (known == nodes_.end() || known->second.path != path) put(app, Entry{path, false});
      return;
    }
    if (known != nodes_.end() && known->second.path == path) nodes_.erase(known);
  }

  // A walk found this focused node with a text interface.
  void keep(const std::string& app, const std::string& path) { put(app, Entry{path, true}); }

  // The application left the bus.
  void left(const std::string& app) { nodes_.erase(app); }

  // The kept node of `app` while `is_focused` says it still is, and once
  // `has_text` has said it offers text (asked once per node). Each answers
  // none when the application does not answer. An entry either denies is
  // dropped; one they cannot answer for stays.
  template <typename IsFocused, typename HasText>
  std::expected<std::optional<std::string>, NoAnswer> still_focused(const std::string& app, IsFocused&& is_focused,
                                                                    HasText&& has_text) {
    auto known = nodes_.find(app);
    if (known == nodes_.end()) return std::nullopt;
    Entry& entry = known->second;
    const std::optional<bool> focused = is_focused(std::as_const(entry.path));
    if (!focused) return std::unexpected(NoAnswer{});
    if (*focused && !entry.text) {
      const std::optional<bool> text = has_text(std::as_const(entry.path));
      if (!text) return std::unexpected(NoAnswer{});
      entry.text = *text;
    }
    if (*focused && entry.text) return entry.path;
    nodes_.erase(known);
    return std::nullopt;
  }

private:
  struct Entry {
    std::string path;
    bool text = false;  // known to offer a text interface
  };

  // Forgotten all at once past this: a desktop runs a few dozen at most.
  static constexpr std::size_t kMaxApps = 256;

  void put(const std::string& app, Entry entry) {
    if (nodes_.size() >= kMaxApps && !nodes_.contains(app)) nodes_.clear();
    nodes_.insert_or_assign(app, std::move(entry));
  }

  std::map<std::string, Entry, std::less<>> nodes_;
};

}  // namespace desktop::atspi

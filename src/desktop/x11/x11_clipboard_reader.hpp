#pragma once
// Reading CLIPBOARD from its owner: the targets it offers and each value, in
// increments where it sends them so, given up once the clipboard changes.
// What we own ourselves is answered without asking the server. Used on the
// clipboard thread only.

#include <X11/Xlib.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/x11/x11_clipboard_connection.hpp"
#include "desktop/x11/x11_clipboard_server.hpp"

namespace desktop::x11 {

class ClipboardReader {
public:
  ClipboardReader(ClipboardConnection& x, OwnerCount& count, const ClipboardServer& ours)
      : x_(x), count_(count), ours_(ours) {}

  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t max_bytes);
  std::optional<std::string> plain_text();

private:
  enum class Got { data, refused, timeout, too_big, stale };
  struct Read {
    Got got = Got::refused;
    Bytes data{};
    Atom type = None;
  };

  // Reads and deletes our reply property; format 8 only, as the data types are.
  std::optional<std::pair<Atom, Bytes>> take_property(unsigned long* incr_size = nullptr);
  // An answer that did not come in time, or a clipboard that changed meanwhile.
  Read late(ChangeCount start);
  Read convert(Atom target, Time time, std::size_t room, ChangeCount start);
  std::vector<Atom> owner_targets(Time time, ChangeCount start, std::expected<void, std::string>& failure);

  ClipboardConnection& x_;
  OwnerCount& count_;
  const ClipboardServer& ours_;
};

}  // namespace desktop::x11

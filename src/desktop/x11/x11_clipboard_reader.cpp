/*
 * Reads the clipboard from whichever window owns it. snapshot() asks for the list of targets and
 * converts them one by one, while plain_text() tries a few text types and stops at the first that
 * answers. Both go through convert(), which handles values sent whole or in increments. The owner
 * count noted at the start is compared after each wait, so data from two owners is never mixed,
 * and content we own is taken straight from the server object.
 */
#include "desktop/x11/x11_clipboard_reader.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <string_view>

namespace desktop::x11 {

namespace {

// Applies to each wait, not to a whole value: an incremental one may take far longer as long as
// its pieces keep coming.
constexpr std::chrono::milliseconds kTargetTimeout{500};

// The protocol's own targets and ones that mean something only inside the owner.
bool skipped_target(std::string_view name) {
  static const std::set<std::string_view> skipped = {
      "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION",
      "LENGTH", "GTK_TEXT_BUFFER_CONTENTS",
      // An alias whose data may be any text encoding; it is served again from UTF-8.
      "TEXT"};
  return skipped.contains(name);
}

std::string latin1_to_utf8(const Bytes& data) {
  std::string out;
  for (auto c : data) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough for the upper half: 0xE9
      // becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<Atom, Bytes>> ClipboardReader::take_property(unsigned long* incr_size) {
  auto p = read_property(x_.d, x_.w, x_.reply_property(), AnyPropertyType, true);
  if (!p) return std::nullopt;
  // An INCR reply holds a size, not data. The empty bytes come with the INCR type, so convert()
  // can tell them from a value that is really empty.
  if (p->type == x_.incr) {
    if (incr_size && !p->longs().empty()) *incr_size = p->longs().front();
    return std::pair{x_.incr, Bytes{}};
  }
  const auto bytes = p->bytes();
  return std::pair{p->type, Bytes(bytes.begin(), bytes.end())};
}

ClipboardReader::Read ClipboardReader::late(ChangeCount start) {
  // A change of owner outranks the timeout, because it makes the whole read void and not just this
  // target.
  if (count_.now() != start) return {Got::stale};
  x_.move_to_next_reply_property();
  return {Got::timeout};
}

// Asks the owner for one target and waits for the value. `room` is the number of bytes the caller
// can still take, and `start` the count that must still hold after each wait.
ClipboardReader::Read ClipboardReader::convert(Atom target, Time time, std::size_t room, ChangeCount start) {
  // Clears what an earlier read left, so that old data cannot pass for the new answer.
  XDeleteProperty(x_.d, x_.w, x_.reply_property());
  XConvertSelection(x_.d, x_.clipboard, target, x_.reply_property(), x_.w, time);
  XEvent event;
  auto answered = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == x_.w && e.xselection.selection == x_.clipboard &&
           e.xselection.target == target;
  };
  if (!x_.wait_for(answered, ClipboardClock::now() + kTargetTimeout, event)) return late(start);
  if (count_.now() != start) return {Got::stale};
  // None is the protocol's way for an owner to refuse a target.
  if (event.xselection.property == None) return {Got::refused};
  unsigned long incr_size = 0;
  auto first = take_property(&incr_size);
  if (!first) return {Got::refused};
  if (first->first != x_.incr) {
    // A value of exactly `room` bytes still fits.
    if (first->second.size() > room) return {Got::too_big};
    return {Got::data, std::move(first->second), first->first};
  }
  // The announced size lets an oversized value be turned down before any piece is read.
  if (incr_size > room) return {Got::too_big};
  // Each deletion asks for the next piece; an empty one ends the value.
  Read read{Got::data};
  // Our own deletions raise PropertyNotify as well, so only new values count as a piece.
  auto chunk_ready = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == x_.w && e.xproperty.atom == x_.reply_property() &&
           e.xproperty.state == PropertyNewValue;
  };
  for (;;) {
    XFlush(x_.d);
    if (!x_.wait_for(chunk_ready, ClipboardClock::now() + kTargetTimeout, event)) return late(start);
    if (count_.now() != start) return {Got::stale};
    auto chunk = take_property();
    // A notice may come without a value left to read; wait for the next one, with a fresh time
    // limit.
    if (!chunk) continue;
    if (chunk->second.empty()) return read;
    read.type = chunk->first;
    // The announced size is not relied on, so the sum is checked for each piece: with room for
    // 1000 and 900 held, a piece of 200 ends the read.
    if (read.data.size() + chunk->second.size() > room) {
      XDeleteProperty(x_.d, x_.w, x_.reply_property());
      return {Got::too_big};
    }
    read.data.insert(read.data.end(), chunk->second.begin(), chunk->second.end());
  }
}

// `failure` must come in as success, since it is only ever set on an error. A list returned
// without failure is never empty, and keeps the owner's order with duplicates dropped.
std::vector<Atom> ClipboardReader::owner_targets(Time time, ChangeCount start,
                                                 std::expected<void, std::string>& failure) {
  XDeleteProperty(x_.d, x_.w, x_.reply_property());
  XConvertSelection(x_.d, x_.clipboard, x_.targets, x_.reply_property(), x_.w, time);
  XEvent event;
  auto answered = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == x_.w && e.xselection.selection == x_.clipboard &&
           e.xselection.target == x_.targets;
  };
  if (!x_.wait_for(answered, ClipboardClock::now() + kTargetTimeout, event)) {
    failure = std::unexpected("the clipboard owner does not answer");
    return {};
  }
  if (count_.now() != start) {
    failure = std::unexpected("the clipboard changed during the read");
    return {};
  }
  std::vector<Atom> list;
  if (event.xselection.property != None)
    if (auto p = read_property(x_.d, x_.w, x_.reply_property(), AnyPropertyType, true))
      for (const Atom atom : p->longs())
        if (std::find(list.begin(), list.end(), atom) == list.end()) list.push_back(atom);
  // An owner without TARGETS may still give text.
  if (list.empty()) list = {x_.utf8, XA_STRING};
  return list;
}

std::expected<ClipboardSnapshot, std::string> ClipboardReader::snapshot(std::size_t max_bytes) {
  // Counts the changes the server has already made, so that `start` belongs to the owner asked for
  // next.
  x_.sync_and_drain();
  const ChangeCount start = count_.now();
  ClipboardSnapshot snap{start, {}, false};
  Window owner = XGetSelectionOwner(x_.d, x_.clipboard);
  // No owner is an empty snapshot, not an error.
  if (owner == None) return snap;
  if (owner == x_.w && ours_.owned()) {
    std::size_t total = 0;
    for (const auto& item : ours_.items())
      for (const auto& entry : item.entries) total += entry.data.size();
    if (total > max_bytes)
      snap.too_big = true;
    else
      snap.items = ours_.items();
    return snap;
  }
  // One time stamp serves all the conversions of this snapshot.
  const Time time = x_.server_time();
  std::expected<void, std::string> failure;
  auto list = owner_targets(time, start, failure);
  if (!failure) return std::unexpected(failure.error());
  ClipboardItem item;
  std::size_t total = 0;
  for (Atom target : list) {
    std::string name = x_.atom_name(target);
    if (name.empty() || skipped_target(name)) continue;
    // The subtraction cannot wrap: convert() returns no more than the room it was given, so total
    // stays within max_bytes. With a limit of 1000 and 700 read, the next target gets 300.
    Read read = convert(target, time, max_bytes - total, start);
    switch (read.got) {
      case Got::stale: return std::unexpected("the clipboard changed during the read");
      case Got::timeout:
        // One slow type must not cost the others: they are kept without it.
        snap.left_out.push_back({std::move(name), "its owner did not answer within " +
                                                      std::to_string(kTargetTimeout.count()) + " ms"});
        continue;
      // Entries read so far are dropped: the caller gets the flag and no partial content.
      case Got::too_big: return ClipboardSnapshot{start, {}, true};
      case Got::refused: snap.left_out.push_back({std::move(name), "its owner refused to give it"}); continue;
      case Got::data: total += read.data.size(); item.entries.push_back({std::move(name), std::move(read.data)});
    }
  }
  // Catches a change of owner made after the last answer, which no earlier check could have seen.
  x_.sync_and_drain();
  if (count_.now() != start) return std::unexpected("the clipboard changed during the read");
  // When every target was left out there is no item, and left_out says why.
  if (!item.entries.empty()) snap.items.push_back(std::move(item));
  return snap;
}

std::optional<std::string> ClipboardReader::plain_text() {
  x_.sync_and_drain();
  Window owner = XGetSelectionOwner(x_.d, x_.clipboard);
  if (owner == None) return std::nullopt;
  if (owner == x_.w && ours_.owned()) {
    for (const auto& item : ours_.items())
      for (const auto& entry : item.entries)
        if (entry.type == kPlainTextType || entry.type == kUtf8)
          return std::string(entry.data.begin(), entry.data.end());
    return std::nullopt;
  }
  const Time time = x_.server_time();
  // Noted after server_time(), which may itself count changes while it waits.
  const ChangeCount start = count_.now();
  // In order of preference: the UTF-8 types can be returned as they are, while STRING is Latin-1
  // and needs converting.
  for (Atom target : {x_.utf8, x_.plain_utf8_mime, XA_STRING}) {
    Read read = convert(target, time, SIZE_MAX, start);
    // A silent owner would cost another 500 ms for each remaining type, so give up; a refusal
    // moves on to the next type.
    if (read.got == Got::timeout || read.got == Got::stale) return std::nullopt;
    if (read.got != Got::data) continue;
    if (target == XA_STRING) return latin1_to_utf8(read.data);
    return std::string(read.data.begin(), read.data.end());
  }
  return std::nullopt;
}

}  // namespace desktop::x11

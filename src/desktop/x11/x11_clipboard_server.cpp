#include "desktop/x11/x11_clipboard_server.hpp"

#include <X11/Xatom.h>

#include <algorithm>

#include "diag/log.hpp"

namespace desktop::x11 {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTransferIdleTimeout{5'000};
constexpr milliseconds kHandoverTimeout{3'000};
// Above this a value goes in increments, as ICCCM's INCR protocol asks.
constexpr std::size_t kIncrAboveBytes = 65'536;
constexpr std::size_t kChunkBytes = 65'536;

// STRING is Latin-1; what it cannot hold becomes '?'.
Bytes utf8_to_latin1(const Bytes& data) {
  Bytes out;
  for (std::size_t i = 0; i < data.size();) {
    auto c = data[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len == 1) {
      out.push_back(c < 0x80 ? c : '?');
    } else if (len == 2 && i + 1 < data.size()) {
      unsigned code = ((c & 0x1F) << 6) | (data[i + 1] & 0x3F);
      out.push_back(code <= 0xFF ? static_cast<std::uint8_t>(code) : '?');
    } else {
      out.push_back('?');
    }
    i += std::min(len, data.size() - i);
  }
  return out;
}

}  // namespace

std::vector<ClipboardServer::Served> ClipboardServer::to_serve(
    const std::shared_ptr<const std::vector<ClipboardItem>>& items) {
  std::vector<Served> out;
  auto has = [&](Atom target) {
    return std::any_of(out.begin(), out.end(), [&](const Served& s) { return s.target == target; });
  };
  std::shared_ptr<const Bytes> utf8_text;
  for (const auto& item : *items)
    for (const auto& entry : item.entries) {
      Atom target = XInternAtom(x_.d, entry.type.c_str(), False);
      if (target == x_.targets || target == x_.timestamp || target == x_.multiple || has(target)) continue;
      std::shared_ptr<const Bytes> data(items, &entry.data);
      if (!utf8_text && (entry.type == kPlainTextType || entry.type == kUtf8)) utf8_text = data;
      out.push_back({target, target == x_.text ? x_.utf8 : target, data});
    }
  if (utf8_text) {
    for (Atom alias : {x_.utf8, x_.plain_utf8_mime, x_.text, x_.plain_mime})
      if (!has(alias)) out.push_back({alias, alias == x_.text ? x_.utf8 : alias, utf8_text});
    if (!has(XA_STRING))
      out.push_back({XA_STRING, XA_STRING, std::make_shared<const Bytes>(utf8_to_latin1(*utf8_text))});
  }
  return out;
}

void ClipboardServer::let_go() {
  owned_ = false;
  own_items_ = std::make_shared<const std::vector<ClipboardItem>>();
  served_.clear();
}

std::expected<ChangeCount, std::string> ClipboardServer::write(std::vector<ClipboardItem> items) {
  return own(std::move(items), x_.server_time());
}

std::expected<ChangeCount, std::string> ClipboardServer::clear() { return own({}, x_.server_time()); }

// Takes the clipboard with these items (none: leaves it without an owner) as
// of `time`. Answers the count our own change brought, not the count after
// the round trip: a copy made in between counts beyond ours, so a restore
// keyed to our count leaves that copy alone.
std::expected<ChangeCount, std::string> ClipboardServer::own(std::vector<ClipboardItem> items, Time time) {
  auto kept = std::make_shared<const std::vector<ClipboardItem>>(std::move(items));
  auto serve_list = to_serve(kept);
  const Window owner = serve_list.empty() ? None : x_.w;
  count_.claim(owner, time);
  auto counted = [this] {
    x_.sync_and_drain();
    return count_.settle().value_or(count_.now());
  };
  XSetSelectionOwner(x_.d, x_.clipboard, owner, time);
  if (owner == None) {
    let_go();
    const ChangeCount ours = counted();
    if (XGetSelectionOwner(x_.d, x_.clipboard) != None)
      return std::unexpected("the clipboard could not be emptied");
    return ours;
  }
  if (XGetSelectionOwner(x_.d, x_.clipboard) != x_.w) {
    count_.settle();
    return std::unexpected("could not take the clipboard");
  }
  owned_ = true;
  own_time_ = time;
  own_items_ = std::move(kept);
  served_ = std::move(serve_list);
  return counted();
}

// The time is taken before the check: an owner who takes the clipboard after
// it does so at a later time, and the server then refuses our older claim.
std::expected<std::optional<ChangeCount>, std::string> ClipboardServer::write_if_unchanged(
    ChangeCount expected, std::vector<ClipboardItem> items) {
  const Time time = x_.server_time();
  x_.sync_and_drain();
  if (count_.now() != expected) return std::nullopt;
  auto written = own(std::move(items), time);
  if (written) return *written;
  x_.sync_and_drain();
  if (count_.now() != expected) return std::nullopt;
  return std::unexpected(written.error());
}

const ClipboardServer::Served* ClipboardServer::find_served(Atom target) const {
  auto found = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.target == target; });
  return found == served_.end() ? nullptr : &*found;
}

bool ClipboardServer::serve_one(Window requestor, Atom target, Atom property) {
  if (target == x_.targets) {
    std::vector<Atom> list = {x_.targets, x_.timestamp, x_.multiple};
    for (const auto& s : served_) list.push_back(s.target);
    XChangeProperty(x_.d, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == x_.timestamp) {
    long stamp = static_cast<long>(own_time_);
    XChangeProperty(x_.d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
    return true;
  }
  const Served* s = find_served(target);
  if (!s) return false;
  if (s->data->size() > kIncrAboveBytes) {
    // The requestor's deletions drive the transfer, so watch them first.
    XSelectInput(x_.d, requestor, PropertyChangeMask);
    long size = static_cast<long>(s->data->size());
    XChangeProperty(x_.d, requestor, property, x_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, s->type, s->data, 0, ClipboardClock::now() + kTransferIdleTimeout});
    return true;
  }
  XChangeProperty(x_.d, requestor, property, s->type, 8, PropModeReplace, s->data->data(),
                  static_cast<int>(s->data->size()));
  return true;
}

void ClipboardServer::serve_multiple(Window requestor, Atom property) {
  auto p = read_property(x_.d, requestor, property);
  if (!p || p->format != 32 || !p->data) return;
  std::vector<Atom> pairs(p->longs().begin(), p->longs().end());
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (pairs[i + 1] == None || pairs[i] == x_.multiple || !serve_one(requestor, pairs[i], pairs[i + 1]))
      pairs[i + 1] = None;
  XChangeProperty(x_.d, requestor, property, x_.atom_pair, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
}

void ClipboardServer::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = x_.d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Obsolete requestors name no property: the target is used instead.
  Atom property = request.property == None ? request.target : request.property;
  bool ok = false;
  if (owned_ && request.selection == x_.clipboard) {
    if (request.target == x_.multiple) {
      serve_multiple(request.requestor, property);
      ok = request.property != None;
    } else {
      ok = serve_one(request.requestor, request.target, property);
    }
  }
  reply.property = ok ? property : None;
  XSendEvent(x_.d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void ClipboardServer::advance_transfer(Window window, Atom property) {
  auto found = std::find_if(transfers_.begin(), transfers_.end(),
                            [&](const Transfer& t) { return t.requestor == window && t.property == property; });
  if (found == transfers_.end()) return;
  Transfer& t = *found;
  std::size_t n = std::min(kChunkBytes, t.data->size() - t.offset);
  XChangeProperty(x_.d, t.requestor, t.property, t.type, 8, PropModeReplace, t.data->data() + t.offset,
                  static_cast<int>(n));
  t.offset += n;
  t.deadline = ClipboardClock::now() + kTransferIdleTimeout;
  // The empty piece written last tells the requestor the value is whole.
  if (n == 0) end_transfer(found);
}

void ClipboardServer::end_transfer(std::vector<Transfer>::iterator at) {
  Window requestor = at->requestor;
  transfers_.erase(at);
  bool still = std::any_of(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == requestor; });
  if (!still) XSelectInput(x_.d, requestor, NoEventMask);
}

void ClipboardServer::expire_transfers() {
  auto now = ClipboardClock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->deadline < now) {
      end_transfer(it);
      it = transfers_.begin();
    } else {
      ++it;
    }
  }
}

// Asks a running clipboard manager to copy what we own, serving it meanwhile.
void ClipboardServer::hand_over() {
  x_.sync_and_drain();
  if (!owned_ || XGetSelectionOwner(x_.d, x_.clipboard) != x_.w) return;
  if (XGetSelectionOwner(x_.d, x_.manager) == None) {
    diag::log("native", "clipboard: no clipboard manager runs, so the clipboard goes with the program");
    return;
  }
  std::vector<Atom> list;
  for (const auto& s : served_) list.push_back(s.target);
  XChangeProperty(x_.d, x_.w, x_.save_property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
  const Time time = x_.server_time();
  XConvertSelection(x_.d, x_.manager, x_.save_targets, x_.save_property, x_.w, time);
  XEvent event;
  auto done = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.selection == x_.manager &&
           e.xselection.target == x_.save_targets;
  };
  auto deadline = ClipboardClock::now() + kHandoverTimeout;
  bool answered = x_.wait_for(done, deadline, event);
  // The manager may still be fetching values sent in increments.
  XEvent ignored;
  while (!transfers_.empty() && ClipboardClock::now() < deadline) {
    x_.wait_for([](const XEvent&) { return false; }, std::min(deadline, ClipboardClock::now() + milliseconds(50)),
                ignored);
    expire_transfers();
  }
  if (!answered) {
    diag::log("native", "clipboard: the clipboard manager did not take the contents in time");
  } else if (event.xselection.property == None) {
    diag::log("native", "clipboard: the clipboard manager refused the contents");
  } else {
    diag::log("native", "clipboard: handed the clipboard to the clipboard manager");
  }
}

}  // namespace desktop::x11

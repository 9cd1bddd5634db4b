#include "desktop/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/x11/x11_display.hpp"
#include "desktop/x11/thread_spawner.hpp"
#include "diag/log.hpp"

namespace desktop::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTargetTimeout{500};
// A value that comes too late may still land in the property it was asked
// into, so the next read goes into another one of these.
constexpr int kReplyProperties = 8;
constexpr milliseconds kTransferIdleTimeout{5'000};
constexpr milliseconds kHandoverTimeout{3'000};
constexpr auto kCallTimeout = std::chrono::seconds(30);
// Above this a value goes in increments, as ICCCM's INCR protocol asks.
constexpr std::size_t kIncrAboveBytes = 65'536;
constexpr std::size_t kChunkBytes = 65'536;

constexpr std::string_view kUtf8 = "UTF8_STRING";
constexpr std::string_view kPlainUtf8Mime = "text/plain;charset=utf-8";
constexpr std::string_view kPlainMime = "text/plain";

// The protocol's own targets and ones that mean something only inside the owner.
bool skipped_target(std::string_view name) {
  static const std::set<std::string_view> skipped = {
      "TARGETS",   "TIMESTAMP",        "MULTIPLE",         "SAVE_TARGETS", "DELETE",
      "INSERT_PROPERTY", "INSERT_SELECTION", "LENGTH", "GTK_TEXT_BUFFER_CONTENTS",
      // An alias whose data may be any text encoding; it is served again from UTF-8.
      "TEXT"};
  return skipped.contains(name);
}

class WindowHandle {
public:
  WindowHandle(Display* d, Window w) : d_(d), w_(w) {}
  WindowHandle(const WindowHandle&) = delete;
  WindowHandle& operator=(const WindowHandle&) = delete;
  ~WindowHandle() {
    if (w_) XDestroyWindow(d_, w_);
  }
  Window get() const { return w_; }

private:
  Display* d_;
  Window w_;
};

class EventFd {
public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
  }

private:
  int fd_;
};

std::string latin1_to_utf8(const Bytes& data) {
  std::string out;
  for (auto c : data) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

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

struct Served {
  Atom target;
  Atom type;
  std::shared_ptr<const Bytes> data;
};

// One value going to a requestor in increments.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

enum class Got { data, refused, timeout, too_big, stale };

struct Read {
  Got got = Got::refused;
  Bytes data{};
  Atom type = None;
};

}  // namespace

struct X11Clipboard::State {
  State(std::unique_ptr<TrappedDisplay> display, Window window, int fixes_event_base)
      : display_(std::move(display)), d(display_->get()), window_(d, window), w(window), fixes_base(fixes_event_base) {
    auto intern = [&](const char* name) { return XInternAtom(d, name, False); };
    clipboard = intern("CLIPBOARD");
    targets = intern("TARGETS");
    timestamp = intern("TIMESTAMP");
    multiple = intern("MULTIPLE");
    incr = intern("INCR");
    utf8 = intern("UTF8_STRING");
    text = intern("TEXT");
    atom_pair = intern("ATOM_PAIR");
    manager = intern("CLIPBOARD_MANAGER");
    save_targets = intern("SAVE_TARGETS");
    for (int i = 0; i < kReplyProperties; ++i)
      reply_properties[i] = intern(("ORTAVO_CLIPBOARD_" + std::to_string(i)).c_str());
    reply_property = reply_properties[0];
    time_property = intern("ORTAVO_TIME");
    save_property = intern("ORTAVO_SAVE_TARGETS");
    plain_utf8_mime = intern(kPlainUtf8Mime.data());
    plain_mime = intern(kPlainMime.data());
  }

  std::unique_ptr<TrappedDisplay> display_;
  Display* d;
  WindowHandle window_;
  Window w;
  int fixes_base;
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text, atom_pair, manager, save_targets,
      reply_property, time_property, save_property, plain_utf8_mime, plain_mime;

  Atom reply_properties[kReplyProperties] = {};
  int reply_index = 0;

  // Written on the clipboard thread only; waiters are woken under count_mutex.
  std::atomic<ChangeCount> count{0};
  std::mutex count_mutex;
  std::condition_variable count_changed;
  bool owned = false;
  Time own_time = CurrentTime;
  // While own() waits for the server's notice of its own change: the owner it
  // set and, once the notice is counted, the count it brought.
  struct Claim {
    Window owner;
    Time time;
    std::optional<ChangeCount> counted;
  };
  std::optional<Claim> claim;
  // What we own, shared with what we serve of it: a 64 MiB image is held once.
  std::shared_ptr<const std::vector<ClipboardItem>> own_items = std::make_shared<const std::vector<ClipboardItem>>();
  std::vector<Served> served;
  std::vector<Transfer> transfers;

  EventFd wake;
  std::mutex mutex;  // guards tasks
  std::deque<std::function<void()>> tasks;
  std::multimap<Clock::time_point, std::function<void()>> timers;  // guarded by mutex
  using CountRequests = std::vector<std::shared_ptr<std::promise<ChangeCount>>>;
  CountRequests count_requests;  // guarded by mutex
  bool closed = false;  // guarded by mutex: no more tasks are taken
  bool closing = false;  // clipboard thread only: ends once the timers have run
  std::thread thread;
  std::thread::id thread_id;

  // ---- calls from any thread ----

  template <typename T>
  std::expected<T, std::string> call(std::function<T()> fn) {
    if (std::this_thread::get_id() == thread_id) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (closed) return std::unexpected("the clipboard thread has ended");
      tasks.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    }
    wake.signal();
    if (future.wait_for(kCallTimeout) != std::future_status::ready)
      return std::unexpected("the clipboard thread does not answer");
    return future.get();
  }

  // ---- the clipboard thread ----

  bool later(milliseconds delay, std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      timers.emplace(Clock::now() + delay, std::move(task));
    }
    wake.signal();
    return true;
  }

  // Runs the timers that are due; answers the wait until the next, -1 for none.
  int run_timers() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (timers.empty()) return -1;
        const auto due = timers.begin()->first;
        const auto now = Clock::now();
        if (due > now) return static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
        task = std::move(timers.begin()->second);
        timers.erase(timers.begin());
      }
      task();
    }
  }

  void run() {
    name_this_thread("ortavo-clipboard");
    for (;;) {
      XFlush(d);
      drain_events();
      answer_count_requests();
      run_tasks();
      const int next_timer_ms = run_timers();
      // A paste's restore still due runs first, at its time: what is handed
      // over is then the user's clipboard, not our answer.
      if (closing && next_timer_ms < 0) {
        hand_over();
        break;
      }
      expire_transfers();
      XFlush(d);
      if (XPending(d)) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int timeout_ms = transfers.empty() ? -1 : 1'000;
      if (next_timer_ms >= 0 && (timeout_ms < 0 || next_timer_ms < timeout_ms)) timeout_ms = next_timer_ms;
      poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) wake.drain();
    }
    answer_count_requests();
  }

  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void drain_events() {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      dispatch(event);
    }
  }

  // A round trip: every event the server sent before it is counted after.
  void sync_and_drain() {
    XSync(d, False);
    drain_events();
  }

  // Handles other events while waiting for one that `wanted` accepts.
  // Handles other events while waiting for one that `wanted` accepts. Counts
  // asked for meanwhile are answered here, so that a long read of a slow
  // owner does not hold them up.
  bool wait_for(const std::function<bool(const XEvent&)>& wanted, Clock::time_point deadline, XEvent& out) {
    XFlush(d);
    CountRequests syncing;
    for (;;) {
      while (XPending(d)) {
        XNextEvent(d, &out);
        if (wanted(out)) {
          // Events after this one are not counted yet: those asking wait for the next sync.
          give_back(std::move(syncing));
          return true;
        }
        dispatch(out);
      }
      // Every event up to the sync is counted now.
      answer(syncing);
      if (take_count_requests(syncing)) {
        XSync(d, False);
        continue;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      poll(fds, 2, static_cast<int>(left));
      // run() goes through its tasks after each one anyway, so the wake-up can go.
      if (fds[1].revents & POLLIN) wake.drain();
    }
  }

  // ---- counts asked from other threads ----

  bool take_count_requests(CountRequests& into) {
    std::lock_guard lock(mutex);
    into.swap(count_requests);
    return !into.empty();
  }

  void give_back(CountRequests requests) {
    if (requests.empty()) return;
    std::lock_guard lock(mutex);
    count_requests.insert(count_requests.begin(), requests.begin(), requests.end());
  }

  void answer(CountRequests& requests) {
    for (auto& request : requests) request->set_value(count.load());
    requests.clear();
  }

  // Between tasks: a round trip, every event before it counted, then the answers.
  void answer_count_requests() {
    CountRequests asked;
    if (!take_count_requests(asked)) return;
    sync_and_drain();
    answer(asked);
  }

  ChangeCount change_count() {
    if (std::this_thread::get_id() == thread_id) {
      sync_and_drain();
      return count.load();
    }
    auto request = std::make_shared<std::promise<ChangeCount>>();
    auto answered = request->get_future();
    {
      std::lock_guard lock(mutex);
      if (closed) return count.load();
      count_requests.push_back(request);
    }
    wake.signal();
    if (answered.wait_for(kCallTimeout) != std::future_status::ready) return count.load();
    return answered.get();
  }

  void dispatch(const XEvent& event) {
    if (event.type == fixes_base + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard) {
        {
          std::lock_guard lock(count_mutex);
          ++count;
        }
        if (claim && !claim->counted && notify.subtype == XFixesSetSelectionOwnerNotify &&
            notify.owner == claim->owner && (claim->time == CurrentTime || notify.selection_timestamp == claim->time))
          claim->counted = count.load();
        count_changed.notify_all();
      }
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard && event.xselectionclear.window == w) drop_own();
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) advance_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void drop_own() {
    owned = false;
    own_items = std::make_shared<const std::vector<ClipboardItem>>();
    served.clear();
  }

  // A server time stamp, from a zero-length append to our own window.
  Time server_time() {
    XChangeProperty(d, w, time_property, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    auto is_ours = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == time_property;
    };
    if (wait_for(is_ours, Clock::now() + std::chrono::seconds(2), event)) return event.xproperty.time;
    return CurrentTime;
  }

  bool is_owner_change(const XEvent& event) const { return event.type == fixes_base + XFixesSelectionNotify; }

  // From another thread: woken by the clipboard thread as it counts the change.
  ChangeCount wait_for_change(ChangeCount from, milliseconds limit) {
    if (std::this_thread::get_id() != thread_id) {
      std::unique_lock lock(count_mutex);
      count_changed.wait_for(lock, limit, [&] { return count.load() != from; });
      return count.load();
    }
    const auto deadline = Clock::now() + limit;
    sync_and_drain();
    XEvent event;
    while (count == from && wait_for([this](const XEvent& e) { return is_owner_change(e); }, deadline, event))
      dispatch(event);
    return count.load();
  }

  // The next read goes into another property than the one a late answer may still fill.
  void move_to_next_reply_property() {
    reply_index = (reply_index + 1) % kReplyProperties;
    reply_property = reply_properties[reply_index];
  }

  std::string atom_name(Atom atom) {
    XStringPtr name(XGetAtomName(d, atom));
    return name ? std::string(name.get()) : std::string();
  }

  // ---- reading from the owner ----

  // Reads and deletes our reply property; format 8 only, as the data types are.
  std::optional<std::pair<Atom, Bytes>> take_property(unsigned long* incr_size = nullptr) {
    auto p = read_property(d, w, reply_property, AnyPropertyType, true);
    if (!p) return std::nullopt;
    if (p->type == incr) {
      if (incr_size && !p->longs().empty()) *incr_size = p->longs().front();
      return std::pair{incr, Bytes{}};
    }
    const auto bytes = p->bytes();
    return std::pair{p->type, Bytes(bytes.begin(), bytes.end())};
  }

  // An answer that did not come in time, or a clipboard that changed meanwhile.
  Read late(ChangeCount start) {
    if (count != start) return {Got::stale};
    move_to_next_reply_property();
    return {Got::timeout};
  }

  Read convert(Atom target, Time time, std::size_t room, ChangeCount start) {
    XDeleteProperty(d, w, reply_property);
    XConvertSelection(d, clipboard, target, reply_property, w, time);
    XEvent event;
    auto answered = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == clipboard &&
             e.xselection.target == target;
    };
    if (!wait_for(answered, Clock::now() + kTargetTimeout, event)) return late(start);
    if (count != start) return {Got::stale};
    if (event.xselection.property == None) return {Got::refused};
    unsigned long incr_size = 0;
    auto first = take_property(&incr_size);
    if (!first) return {Got::refused};
    if (first->first != incr) {
      if (first->second.size() > room) return {Got::too_big};
      return {Got::data, std::move(first->second), first->first};
    }
    if (incr_size > room) return {Got::too_big};
    // Each deletion asks for the next piece; an empty one ends the value.
    Read read{Got::data};
    auto chunk_ready = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == reply_property &&
             e.xproperty.state == PropertyNewValue;
    };
    for (;;) {
      XFlush(d);
      if (!wait_for(chunk_ready, Clock::now() + kTargetTimeout, event)) return late(start);
      if (count != start) return {Got::stale};
      auto chunk = take_property();
      if (!chunk) continue;
      if (chunk->second.empty()) return read;
      read.type = chunk->first;
      if (read.data.size() + chunk->second.size() > room) {
        XDeleteProperty(d, w, reply_property);
        return {Got::too_big};
      }
      read.data.insert(read.data.end(), chunk->second.begin(), chunk->second.end());
    }
  }

  std::vector<Atom> owner_targets(Time time, ChangeCount start, std::expected<void, std::string>& failure) {
    XDeleteProperty(d, w, reply_property);
    XConvertSelection(d, clipboard, targets, reply_property, w, time);
    XEvent event;
    auto answered = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == clipboard &&
             e.xselection.target == targets;
    };
    if (!wait_for(answered, Clock::now() + kTargetTimeout, event)) {
      failure = std::unexpected("the clipboard owner does not answer");
      return {};
    }
    if (count != start) {
      failure = std::unexpected("the clipboard changed during the read");
      return {};
    }
    std::vector<Atom> list;
    if (event.xselection.property != None)
      if (auto p = read_property(d, w, reply_property, AnyPropertyType, true))
        for (const Atom atom : p->longs())
          if (std::find(list.begin(), list.end(), atom) == list.end()) list.push_back(atom);
    // An owner without TARGETS may still give text.
    if (list.empty()) list = {utf8, XA_STRING};
    return list;
  }

  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t max_bytes) {
    sync_and_drain();
    const ChangeCount start = count;
    ClipboardSnapshot snap{start, {}, false};
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None) return snap;
    if (owner == w && owned) {
      std::size_t total = 0;
      for (const auto& item : *own_items)
        for (const auto& entry : item.entries) total += entry.data.size();
      if (total > max_bytes) snap.too_big = true;
      else snap.items = *own_items;
      return snap;
    }
    const Time time = server_time();
    std::expected<void, std::string> failure;
    auto list = owner_targets(time, start, failure);
    if (!failure) return std::unexpected(failure.error());
    ClipboardItem item;
    std::size_t total = 0;
    for (Atom target : list) {
      std::string name = atom_name(target);
      if (name.empty() || skipped_target(name)) continue;
      Read read = convert(target, time, max_bytes - total, start);
      switch (read.got) {
        case Got::stale:
          return std::unexpected("the clipboard changed during the read");
        case Got::timeout:
          // One slow type must not cost the others: they are kept without it.
          snap.left_out.push_back(
              {std::move(name), "its owner did not answer within " + std::to_string(kTargetTimeout.count()) + " ms"});
          continue;
        case Got::too_big:
          return ClipboardSnapshot{start, {}, true};
        case Got::refused:
          snap.left_out.push_back({std::move(name), "its owner refused to give it"});
          continue;
        case Got::data:
          total += read.data.size();
          item.entries.push_back({std::move(name), std::move(read.data)});
      }
    }
    sync_and_drain();
    if (count != start) return std::unexpected("the clipboard changed during the read");
    if (!item.entries.empty()) snap.items.push_back(std::move(item));
    return snap;
  }

  std::optional<std::string> plain_text() {
    sync_and_drain();
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None) return std::nullopt;
    if (owner == w && owned) {
      for (const auto& item : *own_items)
        for (const auto& entry : item.entries)
          if (entry.type == kPlainTextType || entry.type == kUtf8)
            return std::string(entry.data.begin(), entry.data.end());
      return std::nullopt;
    }
    const Time time = server_time();
    const ChangeCount start = count;
    for (Atom target : {utf8, plain_utf8_mime, XA_STRING}) {
      Read read = convert(target, time, SIZE_MAX, start);
      if (read.got == Got::timeout || read.got == Got::stale) return std::nullopt;
      if (read.got != Got::data) continue;
      if (target == XA_STRING) return latin1_to_utf8(read.data);
      return std::string(read.data.begin(), read.data.end());
    }
    return std::nullopt;
  }

  // ---- owning and serving ----

  std::vector<Served> to_serve(const std::shared_ptr<const std::vector<ClipboardItem>>& items) {
    std::vector<Served> out;
    auto has = [&](Atom target) {
      return std::any_of(out.begin(), out.end(), [&](const Served& s) { return s.target == target; });
    };
    std::shared_ptr<const Bytes> utf8_text;
    for (const auto& item : *items)
      for (const auto& entry : item.entries) {
        Atom target = XInternAtom(d, entry.type.c_str(), False);
        if (target == targets || target == timestamp || target == multiple || has(target)) continue;
        std::shared_ptr<const Bytes> data(items, &entry.data);
        if (!utf8_text && (entry.type == kPlainTextType || entry.type == kUtf8)) utf8_text = data;
        out.push_back({target, target == text ? utf8 : target, data});
      }
    if (utf8_text) {
      for (Atom alias : {utf8, plain_utf8_mime, text, plain_mime})
        if (!has(alias)) out.push_back({alias, alias == text ? utf8 : alias, utf8_text});
      if (!has(XA_STRING)) out.push_back({XA_STRING, XA_STRING, std::make_shared<const Bytes>(utf8_to_latin1(*utf8_text))});
    }
    return out;
  }

  std::expected<ChangeCount, std::string> write(std::vector<ClipboardItem> items) {
    return own(std::move(items), server_time());
  }

  std::expected<ChangeCount, std::string> clear() { return own({}, server_time()); }

  // Takes the clipboard with these items (none: leaves it without an owner) as
  // of `time`. Answers the count our own change brought, not the count after
  // the round trip: a copy made in between counts beyond ours, so a restore
  // keyed to our count leaves that copy alone.
  std::expected<ChangeCount, std::string> own(std::vector<ClipboardItem> items, Time time) {
    auto kept = std::make_shared<const std::vector<ClipboardItem>>(std::move(items));
    auto serve_list = to_serve(kept);
    const Window owner = serve_list.empty() ? None : w;
    claim = Claim{owner, time, std::nullopt};
    auto counted = [this] {
      sync_and_drain();
      const auto ours = claim->counted;
      claim.reset();
      return ours.value_or(count.load());
    };
    XSetSelectionOwner(d, clipboard, owner, time);
    if (owner == None) {
      drop_own();
      const ChangeCount ours = counted();
      if (XGetSelectionOwner(d, clipboard) != None) return std::unexpected("the clipboard could not be emptied");
      return ours;
    }
    if (XGetSelectionOwner(d, clipboard) != w) {
      claim.reset();
      return std::unexpected("could not take the clipboard");
    }
    owned = true;
    own_time = time;
    own_items = std::move(kept);
    served = std::move(serve_list);
    return counted();
  }

  // The time is taken before the check: an owner who takes the clipboard after
  // it does so at a later time, and the server then refuses our older claim.
  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(ChangeCount expected,
                                                                           std::vector<ClipboardItem> items) {
    const Time time = server_time();
    sync_and_drain();
    if (count != expected) return std::nullopt;
    auto written = own(std::move(items), time);
    if (written) return *written;
    sync_and_drain();
    if (count != expected) return std::nullopt;
    return std::unexpected(written.error());
  }

  const Served* find_served(Atom target) const {
    auto found = std::find_if(served.begin(), served.end(), [&](const Served& s) { return s.target == target; });
    return found == served.end() ? nullptr : &*found;
  }

  bool serve_one(Window requestor, Atom target, Atom property) {
    if (target == targets) {
      std::vector<Atom> list = {targets, timestamp, multiple};
      for (const auto& s : served) list.push_back(s.target);
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp) {
      long stamp = static_cast<long>(own_time);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return true;
    }
    const Served* s = find_served(target);
    if (!s) return false;
    if (s->data->size() > kIncrAboveBytes) {
      // The requestor's deletions drive the transfer, so watch them first.
      XSelectInput(d, requestor, PropertyChangeMask);
      long size = static_cast<long>(s->data->size());
      XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                      1);
      transfers.push_back({requestor, property, s->type, s->data, 0, Clock::now() + kTransferIdleTimeout});
      return true;
    }
    XChangeProperty(d, requestor, property, s->type, 8, PropModeReplace, s->data->data(),
                    static_cast<int>(s->data->size()));
    return true;
  }

  void serve_multiple(Window requestor, Atom property) {
    auto p = read_property(d, requestor, property);
    if (!p || p->format != 32 || !p->data) return;
    std::vector<Atom> pairs(p->longs().begin(), p->longs().end());
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (pairs[i + 1] == None || pairs[i] == multiple || !serve_one(requestor, pairs[i], pairs[i + 1]))
        pairs[i + 1] = None;
    XChangeProperty(d, requestor, property, atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Obsolete requestors name no property: the target is used instead.
    Atom property = request.property == None ? request.target : request.property;
    bool ok = false;
    if (owned && request.selection == clipboard) {
      if (request.target == multiple) {
        serve_multiple(request.requestor, property);
        ok = request.property != None;
      } else {
        ok = serve_one(request.requestor, request.target, property);
      }
    }
    reply.property = ok ? property : None;
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void advance_transfer(Window window, Atom property) {
    auto found = std::find_if(transfers.begin(), transfers.end(),
                              [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (found == transfers.end()) return;
    Transfer& t = *found;
    std::size_t n = std::min(kChunkBytes, t.data->size() - t.offset);
    XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace, t.data->data() + t.offset,
                    static_cast<int>(n));
    t.offset += n;
    t.deadline = Clock::now() + kTransferIdleTimeout;
    // The empty piece written last tells the requestor the value is whole.
    if (n == 0) end_transfer(found);
  }

  void end_transfer(std::vector<Transfer>::iterator at) {
    Window requestor = at->requestor;
    transfers.erase(at);
    bool still = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; });
    if (!still) XSelectInput(d, requestor, NoEventMask);
  }

  void expire_transfers() {
    auto now = Clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->deadline < now) {
        end_transfer(it);
        it = transfers.begin();
      } else {
        ++it;
      }
    }
  }

  // Asks a running clipboard manager to copy what we own, serving it meanwhile.
  void hand_over() {
    sync_and_drain();
    if (!owned || XGetSelectionOwner(d, clipboard) != w) return;
    if (XGetSelectionOwner(d, manager) == None) {
      diag::log("native", "clipboard: no clipboard manager runs, so the clipboard goes with the program");
      return;
    }
    std::vector<Atom> list;
    for (const auto& s : served) list.push_back(s.target);
    XChangeProperty(d, w, save_property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    const Time time = server_time();
    XConvertSelection(d, manager, save_targets, save_property, w, time);
    XEvent event;
    auto done = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.selection == manager && e.xselection.target == save_targets;
    };
    auto deadline = Clock::now() + kHandoverTimeout;
    bool answered = wait_for(done, deadline, event);
    // The manager may still be fetching values sent in increments.
    XEvent ignored;
    while (!transfers.empty() && Clock::now() < deadline) {
      wait_for([](const XEvent&) { return false; }, std::min(deadline, Clock::now() + milliseconds(50)), ignored);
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
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::start() {
  auto display = std::make_unique<TrappedDisplay>(XOpenDisplay(nullptr));
  if (!*display) return std::unexpected("cannot open the X display");
  Display* d = display->get();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return std::unexpected("the X server has no XFixes extension");
  int major = 0, minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  auto state = std::make_unique<State>(std::move(display), window, event_base);
  XSelectInput(d, window, PropertyChangeMask);
  XFixesSelectSelectionInput(d, window, state->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  State* s = state.get();
  try {
    std::lock_guard lock(s->mutex);
    s->thread = std::thread([s] { s->run(); });
    s->thread_id = s->thread.get_id();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the clipboard thread: ") + e.what());
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mutex);
    s->closed = true;
    s->tasks.push_back([s] { s->closing = true; });
  }
  s->wake.signal();
  if (s->thread.joinable()) {
    if (std::this_thread::get_id() == s->thread_id)
      s->thread.detach();
    else
      s->thread.join();
  }
}

ChangeCount X11Clipboard::change_count() { return state_->change_count(); }

std::expected<ClipboardSnapshot, std::string> X11Clipboard::snapshot(std::size_t max_bytes) {
  State* s = state_.get();
  using R = std::expected<ClipboardSnapshot, std::string>;
  auto answer = s->call<R>([s, max_bytes] { return s->snapshot(max_bytes); });
  return answer ? std::move(*answer) : std::unexpected(answer.error());
}

std::expected<ChangeCount, std::string> X11Clipboard::write(const std::vector<ClipboardItem>& items) {
  State* s = state_.get();
  using R = std::expected<ChangeCount, std::string>;
  auto answer = s->call<R>([s, items]() mutable { return s->write(std::move(items)); });
  return answer ? *answer : std::unexpected(answer.error());
}

ChangeCount X11Clipboard::wait_for_change(ChangeCount from, std::chrono::milliseconds limit) {
  return state_->wait_for_change(from, limit);
}

std::expected<std::optional<ChangeCount>, std::string> X11Clipboard::write_if_unchanged(
    ChangeCount expected, const std::vector<ClipboardItem>& items) {
  State* s = state_.get();
  using R = std::expected<std::optional<ChangeCount>, std::string>;
  auto answer = s->call<R>([s, expected, items]() mutable { return s->write_if_unchanged(expected, std::move(items)); });
  return answer ? *answer : std::unexpected(answer.error());
}

bool X11Clipboard::later(std::chrono::milliseconds delay, std::function<void()> task) {
  return state_->later(delay, std::move(task));
}

std::expected<ChangeCount, std::string> X11Clipboard::clear() {
  State* s = state_.get();
  using R = std::expected<ChangeCount, std::string>;
  auto answer = s->call<R>([s] { return s->clear(); });
  return answer ? *answer : std::unexpected(answer.error());
}

std::optional<std::string> X11Clipboard::plain_text() {
  State* s = state_.get();
  using R = std::optional<std::string>;
  auto answer = s->call<R>([s] { return s->plain_text(); });
  return answer ? *answer : std::nullopt;
}

}  // namespace desktop::x11

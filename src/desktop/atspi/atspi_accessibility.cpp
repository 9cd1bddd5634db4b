#include "desktop/atspi/atspi_accessibility.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/atspi/atspi_wake.hpp"
#include "desktop/atspi/focus_cache.hpp"
#include "desktop/x11/handles.hpp"
#include "desktop/x11/thread_executor.hpp"

namespace desktop::atspi {

namespace {

using x11::GErrorPtr;
using x11::GObjectPtr;
using x11::Releaser;

using VariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// A hung application costs this per call.
constexpr int kCallTimeoutMs = 500;
// The registry's first start, once per process.
constexpr int kRegistryStartMs = 1000;
// Only a stuck thread takes this long: the answer is then given up.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
// The fallback search, where an application has no Collection.
constexpr int kWalkMaxNodes = 2000;
constexpr auto kWalkBudget = std::chrono::seconds(1);
constexpr int kMaxDepth = 64;
// Fields whose window is remembered; forgotten all at once past this.
constexpr std::size_t kMaxKnownWindows = 256;
// A selection put together from other elements: objects followed at most,
// how deep, and paragraphs joined at most. Past these it is not read.
constexpr int kMaxEmbedded = 256;
constexpr int kMaxEmbedDepth = 8;
constexpr int kMaxParagraphs = 1000;
// Focused nodes with text asked for at once, where more than one may be marked.
constexpr int kMaxFocusedTexts = 4;

constexpr const char* kNoAnswer = "the application does not answer";
constexpr const char* kNoThread = "the accessibility thread did not answer";
constexpr const char* kNoTree = "no application with that process id has an accessibility tree";

constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kHypertext = "org.a11y.atspi.Hypertext";
constexpr const char* kHyperlink = "org.a11y.atspi.Hyperlink";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
// The character that stands for an embedded object in a text (U+FFFC).
constexpr std::string_view kObjectCharacter = "\xEF\xBF\xBC";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";

// AT-SPI's numbers for the states and roles asked about here.
enum State : unsigned {
  kActive = 1,
  kEditable = 7,
  kEnabled = 8,
  kFocused = 12,
  kShowing = 25,
  kVisible = 30,
  kManagesDescendants = 31,
};
enum Role : unsigned {
  kCheckMenuItem = 8,
  kDialog = 16,
  kFrame = 23,
  kMenu = 33,
  kMenuBar = 34,
  kMenuItem = 35,
  kPasswordText = 40,
  kRadioMenuItem = 45,
  kWindow = 69,
};
constexpr std::int32_t kMatchAll = 1;
constexpr std::int32_t kMatchAny = 2;
constexpr std::uint32_t kSortCanonical = 1;
constexpr std::uint32_t kScreenCoordinates = 0;

// An object on the accessibility bus: its owner's unique name and its path.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

// Element handles hold only the object's address: nothing to release.
class RefNative final : public Element::Native {
public:
  explicit RefNative(Ref ref) : ref(std::move(ref)) {}
  Ref ref;
};

Element wrap(Ref ref) {
  std::string identity = ref.bus + ref.path;
  return Element(std::move(identity), std::make_shared<RefNative>(std::move(ref)));
}

const Ref* ref_of(const Element& element) {
  const auto* native = element.native<RefNative>();
  return native ? &native->ref : nullptr;
}

// How a call failed: no answer in time, or an answer that it failed (an
// interface the object does not have, an object that is gone).
enum class Failure { TimedOut, Refused };

using Reply = std::expected<VariantPtr, Failure>;

// A call's reply or its error, both taken over.
Reply reply_of(GVariant* reply, GError* error) {
  if (reply) return VariantPtr(reply);
  GErrorPtr owned(error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::unexpected(Failure::TimedOut);
  return std::unexpected(Failure::Refused);
}

struct States {
  std::uint32_t words[2] = {0, 0};
  bool has(unsigned state) const { return state < 64 && (words[state / 32] >> (state % 32)) & 1u; }
};

std::optional<Ref> ref_from(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (!bus || !path || std::string_view(path) == kNullPath) return std::nullopt;
  return Ref{bus, path};
}

std::vector<Ref> refs_from(GVariant* array) {
  std::vector<Ref> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    VariantPtr owned(child);
    if (auto ref = ref_from(child)) out.push_back(std::move(*ref));
  }
  return out;
}

// Titles are padded by some toolkits (GTK's accelerator labels).
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool add_modifier(std::string_view name, Modifiers& mods) {
  for (const char* n : {"primary", "control", "ctrl", "ctl"})
    if (iequal(name, n)) return mods.control = true;
  for (const char* n : {"shift", "shft"})
    if (iequal(name, n)) return mods.shift = true;
  for (const char* n : {"alt", "mod1", "meta", "option"})
    if (iequal(name, n)) return mods.alt = true;
  for (const char* n : {"super", "mod4", "hyper", "cmd", "command"})
    if (iequal(name, n)) return mods.super = true;
  return false;
}

// One accelerator: "<Primary><Shift>z" or "Ctrl+Shift+Z".
std::optional<KeyBinding> parse_accelerator(std::string_view text) {
  KeyBinding binding;
  if (text.starts_with('<')) {
    while (text.starts_with('<')) {
      const auto close = text.find('>');
      if (close == std::string_view::npos || !add_modifier(text.substr(1, close - 1), binding.modifiers))
        return std::nullopt;
      text.remove_prefix(close + 1);
    }
    binding.key = std::string(text);
  } else {
    // The last '+' separates the key, unless the key is '+' itself.
    auto plus = text.size() > 1 ? text.rfind('+', text.size() - 2) : std::string_view::npos;
    std::string_view mods = plus == std::string_view::npos ? std::string_view() : text.substr(0, plus);
    binding.key = std::string(plus == std::string_view::npos ? text : text.substr(plus + 1));
    while (!mods.empty()) {
      const auto next = mods.find('+');
      if (!add_modifier(mods.substr(0, next), binding.modifiers)) return std::nullopt;
      mods.remove_prefix(next == std::string_view::npos ? mods.size() : next + 1);
    }
  }
  if (binding.key.empty() || binding.key.find_first_of(":;<> ") != std::string::npos) return std::nullopt;
  return binding;
}

// What org.a11y.Status says; written from the session bus's signal.
struct Status {
  std::atomic<bool> enabled{false};
  std::atomic<bool> screen_reader{false};

  // A dictionary of changed or read properties.
  void take(GVariant* properties) {
    gboolean value = FALSE;
    if (g_variant_lookup(properties, "IsEnabled", "b", &value)) enabled = value;
    if (g_variant_lookup(properties, "ScreenReaderEnabled", "b", &value)) screen_reader = value;
  }
};

// Runs on GDBus's own thread as each message arrives, in the bus's order, so
// a switch is seen before any later request of a page is answered.
GDBusMessage* watch_status(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* path = g_dbus_message_get_path(message);
  const char* member = g_dbus_message_get_member(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (!path || !member || !interface || std::string_view(path) != kBusPath ||
      std::string_view(member) != "PropertiesChanged" || std::string_view(interface) != kProperties)
    return message;
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return message;
  const gchar* name = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(body, "(&s@a{sv}@as)", &name, &changed, nullptr);
  VariantPtr owned(changed);
  if (name && std::string_view(name) == kStatus) (*static_cast<std::shared_ptr<Status>*>(data))->take(changed);
  return message;
}

void release_status(gpointer data) { delete static_cast<std::shared_ptr<Status>*>(data); }

// The subscription is there for its match rule; the filter has read the signal.
void status_seen(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {}

// Focus events arrive on the AT-SPI thread, whose context was the thread's
// default when they were subscribed; each subscription holds its own share.
void focus_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                   GVariant* body, gpointer data) {
  if (!sender || !path || g_variant_n_children(body) < 2) return;
  VariantPtr detail(g_variant_get_child_value(body, 0));
  VariantPtr gained(g_variant_get_child_value(body, 1));
  if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(gained.get(), G_VARIANT_TYPE_INT32) ||
      std::string_view(g_variant_get_string(detail.get(), nullptr)) != "focused")
    return;
  (*static_cast<std::shared_ptr<FocusCache>*>(data))->focused(sender, path, g_variant_get_int32(gained.get()) != 0);
}

void name_lost(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
               gpointer data) {
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
  if (name && new_owner && *new_owner == '\0') (*static_cast<std::shared_ptr<FocusCache>*>(data))->left(name);
}

void release_focus_cache(gpointer data) { delete static_cast<std::shared_ptr<FocusCache>*>(data); }

}  // namespace

std::optional<KeyBinding> parse_key_binding(const std::string& text) {
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const auto semi = rest.find(';');
    fields.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // GTK's menu items: the mnemonic, its path from the menu bar, the accelerator.
  if (fields.size() == 3) return fields[2].empty() ? std::nullopt : parse_accelerator(fields[2]);
  for (auto field : fields)
    if (auto binding = field.empty() ? std::nullopt : parse_accelerator(field)) return binding;
  return std::nullopt;
}

// The connections and what is known of the bus. Its members are used on the
// AT-SPI thread only, except the status, which is atomic.
class AtspiAccessibility::Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(std::unique_ptr<x11::ThreadExecutor> executor)
      : executor_(std::move(executor)), status_(std::make_shared<Status>()) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    if (session_bus_ && filter_ != 0) g_dbus_connection_remove_filter(session_bus_.get(), filter_);
    if (session_bus_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(session_bus_.get(), subscription_);
    for (guint id : focus_subscriptions_)
      if (bus_ && id != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    executor_.reset();
  }

  // Runs `work` on the AT-SPI thread and answers its result; none when the
  // thread is gone or stuck. Whatever `work` captures must be its own.
  template <typename Work>
  auto run(Work work) -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    if (executor_->is_current()) return work();
    auto promise = std::make_shared<std::promise<Result>>();
    auto answer = promise->get_future();
    const bool posted = executor_->post([self = shared_from_this(), promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!posted || answer.wait_for(kAnswerDeadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  // On the AT-SPI thread.
  std::expected<void, std::string> connect();
  // Keeps each application's focus from its events, dispatched on this thread.
  void watch_focus();

  // Any thread. The program is ending: the call under way, and every later
  // one, fails at once instead of waiting on an application that may hang.
  void close() { g_cancellable_cancel(closing_.get()); }

  bool is_on() const { return status_->enabled || status_->screen_reader; }
  void note_switched_on() { status_->enabled = true; }
  GDBusConnection* session_bus() const { return session_bus_.get(); }

  Reply call(const Ref& ref, const char* interface, const char* method, GVariant* parameters,
             const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), ref.bus.c_str(), ref.path.c_str(), interface, method,
                                                  parameters, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, closing_.get(),
                                                  &error);
    return reply_of(reply, error);
  }

  struct Question {
    const char* interface;
    const char* method;
    GVariant* parameters;  // floating, taken by the call
    const char* reply_type;
  };

  // Puts every question to one object before waiting for any answer: the
  // application still answers them in turn, but no round trip waits for the
  // one before. Answers come in the order asked, each within the time-out.
  std::vector<Reply> call_all(const Ref& ref, std::span<const Question> questions) {
    std::vector<Asked> asked;
    for (const Question& q : questions) asked.push_back({ref, q});
    return call_each(asked);
  }

  struct Asked {
    Ref ref;
    Question question;
  };

  // The same for questions to several objects of one application at once.
  std::vector<Reply> call_each(std::span<const Asked> questions) {
    struct Batch {
      std::vector<Reply> replies;
      std::size_t left = 0;
    };
    struct Slot {
      Batch* batch;
      std::size_t index;
    };
    Batch batch;
    for (std::size_t i = 0; i < questions.size(); ++i) batch.replies.emplace_back(std::unexpected(Failure::Refused));
    batch.left = questions.size();
    // The answers are dispatched in a context of this call's own, the way the
    // blocking call waits too: nothing else of this thread runs meanwhile.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      const Ref& ref = questions[i].ref;
      const Question& q = questions[i].question;
      g_dbus_connection_call(
          bus_.get(), ref.bus.c_str(), ref.path.c_str(), q.interface, q.method, q.parameters,
          G_VARIANT_TYPE(q.reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, closing_.get(),
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            slot->batch->replies[slot->index] = reply_of(reply, error);
            --slot->batch->left;
          },
          new Slot{&batch, i});
    }
    while (batch.left > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(batch.replies);
  }

  // A property's value, unwrapped from its variant.
  Reply property(const Ref& ref, const char* interface, const char* name) {
    auto reply = call(ref, kProperties, "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return reply;
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    return VariantPtr(inner);
  }

  std::optional<std::string> string_property(const Ref& ref, const char* interface, const char* name) {
    auto value = property(ref, interface, name);
    if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value->get(), nullptr));
  }

  std::optional<std::int32_t> int_property(const Ref& ref, const char* interface, const char* name) {
    auto value = property(ref, interface, name);
    if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(value->get());
  }

  std::optional<std::string> name_of(const Ref& ref) { return string_property(ref, kAccessible, "Name"); }

  std::optional<unsigned> role_of(const Ref& ref) {
    auto reply = call(ref, kAccessible, "GetRole", nullptr, "(u)");
    if (!reply) return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply->get(), "(u)", &role);
    return role;
  }

  std::expected<States, Failure> states_of(const Ref& ref) {
    return states_from(call(ref, kAccessible, "GetState", nullptr, "(au)"));
  }

  static std::expected<States, Failure> states_from(const Reply& reply) {
    if (!reply) return std::unexpected(reply.error());
    States states;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(au)", &iter);
    guint32 word = 0;
    for (int i = 0; i < 2 && g_variant_iter_next(iter, "u", &word); ++i) states.words[i] = word;
    g_variant_iter_free(iter);
    return states;
  }

  bool has_state(const Ref& ref, unsigned state) {
    auto states = states_of(ref);
    return states && states->has(state);
  }

  std::optional<std::vector<std::string>> interfaces_of(const Ref& ref) {
    auto reply = call(ref, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!reply) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(as)", &iter);
    std::vector<std::string> names;
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    return names;
  }

  std::optional<bool> has_interface(const Ref& ref, std::string_view wanted) {
    auto names = interfaces_of(ref);
    if (!names) return std::nullopt;
    return std::find(names->begin(), names->end(), wanted) != names->end();
  }

  std::optional<Ref> parent_of(const Ref& ref) {
    auto value = property(ref, kAccessible, "Parent");
    if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
    return ref_from(value->get());
  }

  std::expected<std::vector<Ref>, Failure> children_of(const Ref& ref) {
    auto reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (reply) {
      VariantPtr array(g_variant_get_child_value(reply->get(), 0));
      return refs_from(array.get());
    }
    if (reply.error() == Failure::TimedOut) return std::unexpected(Failure::TimedOut);
    // Toolkits without GetChildren: one by one.
    auto count = int_property(ref, kAccessible, "ChildCount");
    if (!count) return std::unexpected(Failure::Refused);
    std::vector<Ref> out;
    for (std::int32_t i = 0; i < *count; ++i) {
      auto child = call(ref, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
      if (!child) continue;
      VariantPtr so(g_variant_get_child_value(child->get(), 0));
      if (auto found = ref_from(so.get())) out.push_back(std::move(*found));
    }
    return out;
  }

  bool is_desktop(const Ref& ref) const {
    return ref.bus == kRegistryName || (!registry_owner_.empty() && ref.bus == registry_owner_);
  }

  static bool is_app_root(const Ref& ref) { return ref.path == kRootPath; }

  std::expected<std::vector<Ref>, std::string> apps_of(std::int32_t pid);
  // Elements under `root` with all of `states`, one of `roles` and all of
  // `interfaces` (short names: "text"), when given, in tree order; at most
  // `count`. None when the application has no Collection.
  std::expected<std::optional<std::vector<Ref>>, std::string> matches(const Ref& root, std::vector<unsigned> states,
                                                                      std::vector<unsigned> roles,
                                                                      std::vector<const char*> interfaces, int count);
  // The same found by walking the tree breadth first, without interfaces;
  // the walk stops early at the match `enough` says is the one, told its
  // states. `whole` tells whether it asked every node it meant to.
  using Enough = std::function<bool(const Ref&, const States&)>;
  std::expected<std::vector<Ref>, std::string> walk(const Ref& root, const std::vector<unsigned>& states,
                                                    const std::vector<unsigned>& roles, int count,
                                                    const Enough& enough, bool* whole = nullptr);
  // The window's menu bar; none without one. A window whose whole tree a walk
  // found none in is not walked again: a menu bar stays as it is while its
  // window does, and without a Collection each search costs the whole tree.
  std::expected<std::optional<Ref>, std::string> menu_bar_of(const Ref& window) {
    auto found = matches(window, {}, {kMenuBar}, {}, 1);
    if (!found) return std::unexpected(found.error());
    if (*found) return (*found)->empty() ? std::nullopt : std::optional<Ref>(std::move((*found)->front()));
    const std::string key = window.bus + window.path;
    if (bare_windows_.contains(key)) return std::nullopt;
    bool whole = false;
    auto walked = walk(window, {}, {kMenuBar}, 1, nullptr, &whole);
    if (!walked) return std::unexpected(walked.error());
    if (!walked->empty()) return std::move(walked->front());
    if (whole) {
      if (bare_windows_.size() >= kMaxKnownWindows) bare_windows_.clear();
      bare_windows_.insert(key);
    }
    return std::nullopt;
  }
  std::optional<Ref> window_of(const Ref& field);

  // Questions for one object that may ride along with another call to it.
  struct AlongWith {
    Ref ref;
    std::function<std::vector<Question>()> questions;  // built only when asked
    std::optional<std::vector<Reply>> answers{};
  };

  // The field that last had the focus in this application, by its events or
  // a walk, while it keeps it: a walk costs a round trip per node. When that
  // field is `along`'s object, its questions go with the one for its state.
  std::expected<std::optional<Ref>, Failure> kept_focus(const std::string& app, AlongWith* along = nullptr) {
    const auto state_of = [&](const Ref& ref) {
      if (!along || along->answers || !(along->ref == ref)) return states_of(ref);
      std::vector<Question> questions = along->questions();
      questions.insert(questions.begin(), Question{kAccessible, "GetState", nullptr, "(au)"});
      auto answers = call_all(ref, questions);
      auto states = states_from(answers.front());
      answers.erase(answers.begin());
      along->answers = std::move(answers);
      return states;
    };
    auto kept = focus_->still_focused(
        app,
        [&](const std::string& path) -> std::optional<bool> {
          auto states = state_of(Ref{app, path});
          if (!states && states.error() == Failure::TimedOut) return std::nullopt;
          // GTK 4 marks nothing below its windows as showing.
          return states && states->has(kFocused) && (states->has(kShowing) || states->has(kVisible));
        },
        [&](const std::string& path) { return has_interface(Ref{app, path}, kText); });
    if (!kept) return std::unexpected(Failure::TimedOut);
    if (!*kept) return std::nullopt;
    return Ref{app, std::move(**kept)};
  }
  void keep_focus(const std::string& app, const Ref& field) { focus_->keep(app, field.path); }

  // Elements whose parent joins no paragraphs: their selection is their own.
  bool known_alone(const Ref& ref) const { return alone_.contains(ref.bus + ref.path); }
  void note_alone(const Ref& ref) {
    if (alone_.size() >= kMaxKnownWindows) alone_.clear();
    alone_.insert(ref.bus + ref.path);
  }

  // Asks the applications of `pid` that fill their trees only when asked; whether one was asked now.
  bool wake(std::int32_t pid) {
    auto apps = apps_of(pid);
    if (!apps) return false;
    const Wakes::Calls calls{
        [&](const std::string& app) { return string_property(Ref{app, kRootPath}, kApplication, "ToolkitName"); },
        [&](const std::string& app) { call(Ref{app, kRootPath}, kAccessible, "GetAttributes", nullptr, "(a{ss})"); }};
    bool asked = false;
    for (auto& app : *apps) asked = wakes_.wake(app.bus, calls) || asked;
    return asked;
  }

private:
  std::unique_ptr<x11::ThreadExecutor> executor_;
  std::shared_ptr<Status> status_;
  GObjectPtr<GCancellable> closing_{g_cancellable_new()};
  GObjectPtr<GDBusConnection> session_bus_;
  GObjectPtr<GDBusConnection> bus_;
  guint filter_ = 0;
  guint subscription_ = 0;
  std::string registry_owner_;
  // Unique bus names are never given out twice in a bus's life.
  std::map<std::string, std::int32_t, std::less<>> pids_;
  std::map<std::string, Ref, std::less<>> windows_;
  std::set<std::string, std::less<>> bare_windows_;
  std::set<std::string, std::less<>> without_collection_;  // by bus name
  std::set<std::string, std::less<>> alone_;
  std::shared_ptr<FocusCache> focus_ = std::make_shared<FocusCache>();
  guint focus_subscriptions_[2] = {0, 0};
  Wakes wakes_;
};

std::expected<void, std::string> AtspiAccessibility::Session::connect() {
  session_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session_bus_) return std::unexpected("there is no session bus");

  // The match rule brings the signal here; the filter reads it in order. The
  // filter holds its own share of the status, for a call still running after removal.
  filter_ = g_dbus_connection_add_filter(session_bus_.get(), &watch_status,
                                         new std::shared_ptr<Status>(status_), &release_status);
  subscription_ = g_dbus_connection_signal_subscribe(session_bus_.get(), kBusName, kProperties, "PropertiesChanged",
                                                     kBusPath, kStatus, G_DBUS_SIGNAL_FLAGS_NONE, &status_seen,
                                                     nullptr, nullptr);

  GVariant* address = g_dbus_connection_call_sync(session_bus_.get(), kBusName, kBusPath, kBusName, "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, nullptr);
  if (!address) return std::unexpected("the accessibility bus is not running");
  VariantPtr owned_address(address);
  const gchar* where = nullptr;
  g_variant_get(address, "(&s)", &where);

  GVariant* all = g_dbus_connection_call_sync(session_bus_.get(), kBusName, kBusPath, kProperties, "GetAll",
                                              g_variant_new("(s)", kStatus), G_VARIANT_TYPE("(a{sv})"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (all) {
    VariantPtr owned_all(all);
    VariantPtr properties(g_variant_get_child_value(all, 0));
    status_->take(properties.get());
  }

  GError* error = nullptr;
  bus_.reset(g_dbus_connection_new_for_address_sync(
      where,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus_) {
    GErrorPtr owned(error);
    return std::unexpected("cannot connect to the accessibility bus");
  }
  g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);

  // The registry is started by the bus on first contact, which may take longer.
  GVariant* root = g_dbus_connection_call_sync(bus_.get(), kRegistryName, kRootPath, kAccessible, "GetRole",
                                               nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                               kRegistryStartMs, nullptr, nullptr);
  if (!root) return std::unexpected("the accessibility registry does not answer");
  g_variant_unref(root);
  GVariant* owner = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kRegistryName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!owner) return std::unexpected("the accessibility registry does not answer");
  VariantPtr owned_owner(owner);
  const gchar* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  registry_owner_ = unique ? unique : "";
  watch_focus();
  return {};
}

void AtspiAccessibility::Session::watch_focus() {
  focus_subscriptions_[0] = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
      G_DBUS_SIGNAL_FLAGS_NONE, &focus_changed, new std::shared_ptr<FocusCache>(focus_), &release_focus_cache);
  focus_subscriptions_[1] = g_dbus_connection_signal_subscribe(
      bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &name_lost, new std::shared_ptr<FocusCache>(focus_), &release_focus_cache);
  // ATK's bridge and Qt's send only the events some listener registered for;
  // GTK 4 sends them all. Nothing waits on the answer.
  g_dbus_connection_call(bus_.get(), kRegistryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                         "RegisterEvent", g_variant_new("(s@ass)", "object:state-changed:focused",
                                                        g_variant_new_strv(nullptr, 0), ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
}

std::expected<std::vector<Ref>, std::string> AtspiAccessibility::Session::apps_of(std::int32_t pid) {
  auto apps = children_of(Ref{kRegistryName, kRootPath});
  if (!apps) return std::unexpected("the accessibility registry does not answer");
  std::vector<Ref> found;
  for (auto& app : *apps) {
    auto known = pids_.find(app.bus);
    if (known == pids_.end()) {
      // Asked of the bus itself, never of the application: a hung one costs nothing here.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, closing_.get(), nullptr);
      if (!reply) continue;
      guint32 app_pid = 0;
      g_variant_get(reply, "(u)", &app_pid);
      g_variant_unref(reply);
      known = pids_.emplace(app.bus, static_cast<std::int32_t>(app_pid)).first;
    }
    if (known->second == pid) found.push_back(std::move(app));
  }
  return found;
}

namespace {

GVariant* bit_set(const std::vector<unsigned>& bits, int words) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(words), 0);
  for (unsigned bit : bits)
    if (bit / 32 < static_cast<unsigned>(words))
      out[bit / 32] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[bit / 32]) | (1u << (bit % 32)));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (std::int32_t word : out) g_variant_builder_add(&builder, "i", word);
  return g_variant_builder_end(&builder);
}

}  // namespace

std::expected<std::optional<std::vector<Ref>>, std::string> AtspiAccessibility::Session::matches(
    const Ref& root, std::vector<unsigned> states, std::vector<unsigned> roles, std::vector<const char*> interfaces,
    int count) {
  if (without_collection_.contains(root.bus)) return std::nullopt;
  // The match rule: states (all of them), no attributes, roles (any of
  // them), interfaces (all of them), not inverted.
  interfaces.push_back(nullptr);
  GVariant* rule = g_variant_new("(@aii@a{ss}i@aii@asib)", bit_set(states, 2), kMatchAll,
                                 g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll,
                                 bit_set(roles, 4), kMatchAny, g_variant_new_strv(interfaces.data(), -1), kMatchAll,
                                 FALSE);
  auto reply = call(root, kCollection, "GetMatches",
                    g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, count, TRUE), "(a(so))");
  if (reply) {
    VariantPtr array(g_variant_get_child_value(reply->get(), 0));
    return refs_from(array.get());
  }
  if (reply.error() == Failure::TimedOut) return std::unexpected(kNoAnswer);
  // An application's own root refuses only when its toolkit has no Collection
  // (GTK 4): not asked again, which spares a busy application a round trip.
  if (is_app_root(root)) {
    if (without_collection_.size() >= kMaxKnownWindows) without_collection_.clear();
    without_collection_.insert(root.bus);
  }
  return std::nullopt;
}

std::expected<std::vector<Ref>, std::string> AtspiAccessibility::Session::walk(
    const Ref& root, const std::vector<unsigned>& states, const std::vector<unsigned>& roles, int count,
    const Enough& enough, bool* whole) {
  // Breadth first, until the node or time budget runs out.
  if (whole) *whole = false;
  auto top = children_of(root);
  if (!top) return std::unexpected(kNoAnswer);
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  std::deque<Ref> queue(top->begin(), top->end());
  // Of an application, only the windows it says are active, when it says so.
  if (is_app_root(root)) {
    std::deque<Ref> active;
    std::copy_if(top->begin(), top->end(), std::back_inserter(active),
                 [&](const Ref& w) { return has_state(w, kActive); });
    if (!active.empty()) queue = std::move(active);
  }
  const int windows = is_app_root(root) ? static_cast<int>(queue.size()) : 0;
  bool showing_told = false;
  bool skipped = false;
  std::vector<Ref> found;
  for (int visited = 0; !queue.empty() && visited < kWalkMaxNodes; ++visited) {
    if (std::chrono::steady_clock::now() > deadline) break;
    Ref node = std::move(queue.front());
    queue.pop_front();
    auto node_states = states_of(node);
    if (!node_states) {
      skipped = true;
      continue;
    }
    const bool window = visited < windows;
    if (!window && node_states->has(kShowing)) showing_told = true;
    const bool states_fit =
        std::all_of(states.begin(), states.end(), [&](unsigned state) { return node_states->has(state); });
    if (states_fit &&
        (roles.empty() || std::find(roles.begin(), roles.end(), role_of(node).value_or(0)) != roles.end())) {
      found.push_back(node);
      if (static_cast<int>(found.size()) >= count || (enough && enough(node, *node_states))) return found;
    }
    // Hidden pages and closed menus hold no focus worth finding. GTK 4 marks
    // only its windows as showing: below a window the state counts once some
    // node there has it.
    const bool shown = node_states->has(kShowing) || (!window && !showing_told);
    if (node_states->has(kManagesDescendants) || !shown) continue;
    if (auto children = children_of(node))
      for (auto& child : *children) queue.push_back(std::move(child));
    else
      skipped = true;
  }
  if (whole) *whole = queue.empty() && !skipped;
  return found;
}

// The window that holds `field`: its ancestor just below the application.
std::optional<Ref> AtspiAccessibility::Session::window_of(const Ref& field) {
  const std::string key = field.bus + field.path;
  if (auto known = windows_.find(key); known != windows_.end()) return known->second;
  Ref current = field;
  for (int depth = 0; depth < kMaxDepth && !is_app_root(current); ++depth) {
    auto parent = parent_of(current);
    // LibreOffice's frames name no parent: a window is where the climb ends.
    if (!parent && depth > 0) {
      const auto role = role_of(current);
      if (role == kFrame || role == kWindow || role == kDialog) parent = Ref{current.bus, kRootPath};
    }
    if (!parent) break;
    if (is_app_root(*parent) || is_desktop(*parent)) {
      if (windows_.size() >= kMaxKnownWindows) windows_.clear();
      windows_.emplace(key, current);
      return current;
    }
    current = std::move(*parent);
  }
  return std::nullopt;
}

namespace {

std::optional<KeyBinding> binding_of(AtspiAccessibility::Session& s, const Ref& item) {
  auto reply = s.call(item, kAction, "GetKeyBinding", g_variant_new("(i)", 0), "(s)");
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply->get(), "(&s)", &text);
  return text ? parse_key_binding(text) : std::nullopt;
}

bool is_menu_entry(std::optional<unsigned> role) {
  return role == kMenuItem || role == kCheckMenuItem || role == kRadioMenuItem || role == kMenu;
}

std::optional<Frame> frame_from(GVariant* iiii) {
  gint32 x = 0, y = 0, width = 0, height = 0;
  g_variant_get(iiii, "(iiii)", &x, &y, &width, &height);
  return Frame{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
               static_cast<double>(height)};
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<Session> session) : session_(std::move(session)) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::expected<std::unique_ptr<AtspiAccessibility>, std::string> AtspiAccessibility::start() {
  auto executor = x11::ThreadExecutor::start("ortavo-atspi");
  if (!executor) return std::unexpected(executor.error());
  auto session = std::make_shared<Session>(std::move(*executor));
  auto connected = session->run([s = session.get()] { return s->connect(); });
  if (!connected) return std::unexpected(kNoThread);
  if (!*connected) return std::unexpected(connected->error());
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(session)));
}

void AtspiAccessibility::close() { session_->close(); }

bool AtspiAccessibility::is_on() { return session_->is_on(); }

std::expected<void, std::string> AtspiAccessibility::switch_on() {
  // GDBus is thread-safe: asked from the caller's thread.
  GError* error = nullptr;
  GVariant* done = g_dbus_connection_call_sync(
      session_->session_bus(), kBusName, kBusPath, kProperties, "Set",
      g_variant_new("(ssv)", kStatus, "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!done) {
    GErrorPtr owned(error);
    return std::unexpected("the accessibility bus refused to switch accessibility on");
  }
  g_variant_unref(done);
  session_->note_switched_on();
  return {};
}

void AtspiAccessibility::open_settings() {
  // GNOME's and XFCE's panels run only on their own desktops, and say so in
  // their entries; KDE's runs anywhere, so it comes last.
  for (const char* id : {"gnome-universal-access-panel.desktop", "xfce4-accessibility-settings.desktop",
                         "kcm_access.desktop"}) {
    GObjectPtr<GDesktopAppInfo> settings{g_desktop_app_info_new(id)};
    if (settings && g_desktop_app_info_get_show_in(settings.get(), nullptr)) {
      g_app_info_launch(G_APP_INFO(settings.get()), nullptr, nullptr, nullptr);
      return;
    }
  }
}

namespace {

std::vector<AtspiAccessibility::Session::Question> selection_questions(std::optional<TextRange> expected);
std::optional<SelectedText> selection_from(AtspiAccessibility::Session& s, const Ref& ref,
                                           std::span<const Reply> answers, std::optional<TextRange> expected);

}  // namespace

std::expected<FocusedNodes, std::string> AtspiAccessibility::focused_nodes(std::int32_t pid, FocusQuery query) {
  const auto find = [s = session_.get(), pid,
                     query](Session::AlongWith* along) -> std::expected<FocusedNodes, std::string> {
    auto apps = s->apps_of(pid);
    if (!apps) return std::unexpected(apps.error());
    if (apps->empty()) return std::unexpected(kNoTree);
    FocusedNodes focus;
    const auto with_window = [&](const Ref& window) {
      std::string title = query.window_title ? s->name_of(window).value_or("") : std::string();
      focus.window = FocusedWindow{wrap(window), std::move(title)};
    };
    for (auto& app : *apps) {
      std::vector<Ref> found;
      std::map<std::string, bool> texts;  // by path, for nodes the walk asked
      // The field that last had the focus answers in one call while it keeps
      // it; a Collection makes the application search its whole tree. A
      // Collection answers the first focused node with text at once, the
      // first focused one without it. Each stops at its first match: asking
      // for more would walk every node of a long list.
      if (query.every_text_node) {
        auto with_text = s->matches(app, {kFocused}, {}, {"text"}, kMaxFocusedTexts);
        if (!with_text) return std::unexpected(with_text.error());
        if (*with_text && !(*with_text)->empty()) {
          if (auto window = s->window_of((*with_text)->front())) with_window(*window);
          for (auto& node : **with_text) focus.nodes.push_back(FocusedNode{wrap(std::move(node)), true});
          return focus;
        }
      }
      auto kept = s->kept_focus(app.bus, along);
      if (!kept) return std::unexpected(kNoAnswer);
      if (*kept) {
        found.push_back(std::move(**kept));
      } else if (auto with_text = s->matches(app, {kFocused}, {}, {"text"}, 1); !with_text) {
        return std::unexpected(with_text.error());
      } else if (*with_text && (*with_text)->empty()) {
        auto any = s->matches(app, {kFocused}, {}, {}, 1);
        if (!any) return std::unexpected(any.error());
        if (*any) found = std::move(**any);
      } else if (*with_text) {
        found = std::move(**with_text);
        s->keep_focus(app.bus, found.front());
      } else {
        // Toolkits mark more than the field as focused, Qt a dozen at times
        // (status-bar buttons, fillers, page tabs) before the editor: the
        // walk ends at the first focused node one can type into, bounded by
        // time rather than by a count.
        bool typed = false;
        const auto typed_into = [&](const Ref& node, const States& states) {
          if (!states.has(kEditable)) return false;
          typed = s->has_interface(node, kText).value_or(false);
          texts.emplace(node.path, typed);
          return typed;
        };
        bool whole = false;
        auto nodes = s->walk(app, {kFocused}, {}, kWalkMaxNodes, typed_into, &whole);
        if (!nodes) return std::unexpected(nodes.error());
        found = std::move(*nodes);
        const auto text_of = [&](const Ref& node) {
          auto [known, unasked] = texts.try_emplace(node.path, false);
          if (unasked) known->second = s->has_interface(node, kText).value_or(false);
          return known->second;
        };
        // Without one, `field_among`'s choice: the last with text, asked from the end.
        const auto chosen = typed ? found.rbegin() : std::find_if(found.rbegin(), found.rend(), text_of);
        // A walk cut short may not have come to the field typed into yet.
        if (chosen != found.rend() && (typed || whole)) s->keep_focus(app.bus, *chosen);
      }
      if (found.empty()) continue;
      if (auto window = s->window_of(found.front())) with_window(*window);
      for (auto& node : found) {
        std::optional<bool> text;
        if (auto known = texts.find(node.path); known != texts.end() && found.size() > 1) text = known->second;
        focus.nodes.push_back(FocusedNode{wrap(std::move(node)), text});
      }
      return focus;
    }
    // Nothing focused: the active window alone.
    for (auto& app : *apps) {
      auto windows = s->children_of(app);
      if (!windows) {
        if (windows.error() == Failure::TimedOut) return std::unexpected(kNoAnswer);
        continue;
      }
      for (auto& window : *windows)
        if (s->has_state(window, kActive)) {
          with_window(window);
          return focus;
        }
    }
    return focus;
  };
  // The selection asked for rides along with the kept field's state when it
  // is that field's, so that the look costs no round trip more.
  const auto look = [s = session_.get(), query, find]() -> std::expected<FocusedNodes, std::string> {
    const Ref* wanted = query.selection ? ref_of(query.selection->element) : nullptr;
    const std::optional<TextRange> expected = query.selection ? query.selection->expected : std::nullopt;
    std::optional<Session::AlongWith> along;
    if (wanted) along = Session::AlongWith{*wanted, [expected] { return selection_questions(expected); }};
    auto focus = find(along ? &*along : nullptr);
    if (focus && wanted) {
      auto answers = along->answers ? std::move(*along->answers) : s->call_all(*wanted, selection_questions(expected));
      focus->selection = selection_from(*s, *wanted, answers, expected);
    }
    return focus;
  };
  auto answer = session_->run(look);
  if (answer && *answer && (*answer)->nodes.empty() &&
      session_->run([s = session_.get(), pid] { return s->wake(pid); }).value_or(false))
    answer = look_woken(pid, [&] { return session_->run(look); });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

namespace {

// Runs `read` on the element's address on the AT-SPI thread; none for an
// element of another backend.
template <typename Read>
auto read_element(AtspiAccessibility::Session& session, const Element& element, Read read)
    -> std::invoke_result_t<Read&, const Ref&> {
  const Ref* ref = ref_of(element);
  if (!ref) return std::nullopt;
  auto answer = session.run([ref = *ref, read]() mutable { return read(ref); });
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

using Question = AtspiAccessibility::Session::Question;

// The questions that read an element's first selection, put together: the
// count, the first range (with nothing selected its answer is just not read),
// the length of the whole text and, where the selection is expected, the text
// there.
std::vector<Question> selection_questions(std::optional<TextRange> expected) {
  std::vector<Question> questions = {
      {kText, "GetNSelections", nullptr, "(i)"},
      {kText, "GetSelection", g_variant_new("(i)", 0), "(ii)"},
      {kProperties, "Get", g_variant_new("(ss)", kText, "CharacterCount"), "(v)"},
  };
  if (expected && expected->length > 0)
    questions.push_back({kText, "GetText",
                         g_variant_new("(ii)", static_cast<gint32>(expected->start),
                                       static_cast<gint32>(expected->start + expected->length)),
                         "(s)"});
  return questions;
}

// The first selection's offsets, in order, from those answers; none without a
// text interface.
std::optional<std::pair<std::int32_t, std::int32_t>> first_range(std::span<const Reply> answers,
                                                                 bool& none_selected) {
  none_selected = false;
  const Reply& count = answers[0];
  if (!count) return std::nullopt;
  gint32 n = 0;
  g_variant_get(count->get(), "(i)", &n);
  if (n <= 0) {
    none_selected = true;
    return std::nullopt;
  }
  const Reply& range = answers[1];
  if (!range) return std::nullopt;
  gint32 start = 0, end = 0;
  g_variant_get(range->get(), "(ii)", &start, &end);
  return std::minmax(start, end);
}

// The whole text's length from those answers; none when not told.
std::optional<std::int32_t> character_count(std::span<const Reply> answers) {
  if (answers.size() < 3 || !answers[2]) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(answers[2]->get(), "(v)", &inner);
  VariantPtr value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(value.get());
}

std::optional<std::pair<std::int32_t, std::int32_t>> first_selection(AtspiAccessibility::Session& s,
                                                                     const Ref& ref, bool& none_selected) {
  return first_range(s.call_all(ref, selection_questions(std::nullopt)), none_selected);
}

std::optional<std::string> text_between(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                                        std::int32_t end) {
  auto text = s.call(ref, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
  if (!text) return std::nullopt;
  const gchar* value = nullptr;
  g_variant_get(text->get(), "(&s)", &value);
  return std::string(value ? value : "");
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// How a piece of a composed selection sits in the text around it: a
// paragraph has a blank line around it where the application copies it, any
// other block a line break.
enum class Flow { Inline, Block, Paragraph };

// Text put together from several elements, with its first and last
// characters' places; none where it holds no character of its own.
struct Composed {
  std::string text;
  std::optional<TextPoint> first{};
  std::optional<TextPoint> last{};
  Flow ends_with = Flow::Inline;
  bool empty = true;

  void add(Flow flow, Composed piece) {
    if (!empty) {
      if (flow == Flow::Paragraph || ends_with == Flow::Paragraph) text += "\n\n";
      else if (flow == Flow::Block || ends_with == Flow::Block) text += "\n";
    }
    text += piece.text;
    if (!first) first = std::move(piece.first);
    if (piece.last) last = std::move(piece.last);
    ends_with = flow;
    empty = false;
  }
};

// The elements that the object characters at `offsets` of `ref`'s text stand
// for, in order, by the text's hypertext links. Where every child is the
// object of a link, as in browsers' editors, the children answer with the
// link indices; elsewhere each link is asked for its object.
std::optional<std::vector<Ref>> embedded_objects(AtspiAccessibility::Session& s, const Ref& ref,
                                                 const std::vector<std::int32_t>& offsets) {
  std::vector<Question> questions;
  for (const std::int32_t offset : offsets)
    questions.push_back({kHypertext, "GetLinkIndex", g_variant_new("(i)", offset), "(i)"});
  questions.push_back({kHypertext, "GetNLinks", nullptr, "(i)"});
  questions.push_back({kAccessible, "GetChildren", nullptr, "(a(so))"});
  const auto answers = s.call_all(ref, questions);
  std::vector<gint32> links;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (!answers[i]) return std::nullopt;
    gint32 link = -1;
    g_variant_get(answers[i]->get(), "(i)", &link);
    if (link < 0) return std::nullopt;
    links.push_back(link);
  }
  std::vector<Ref> objects;
  const Reply& count = answers[offsets.size()];
  const Reply& children = answers[offsets.size() + 1];
  if (count && children) {
    gint32 n = 0;
    g_variant_get(count->get(), "(i)", &n);
    VariantPtr array(g_variant_get_child_value(children->get(), 0));
    auto refs = refs_from(array.get());
    if (n > 0 && static_cast<std::size_t>(n) == refs.size()) {
      for (const gint32 link : links) {
        if (link >= n) return std::nullopt;
        objects.push_back(refs[static_cast<std::size_t>(link)]);
      }
      return objects;
    }
  }
  for (const gint32 link : links) {
    auto hyperlink = s.call(ref, kHypertext, "GetLink", g_variant_new("(i)", link), "((so))");
    if (!hyperlink) return std::nullopt;
    VariantPtr so(g_variant_get_child_value(hyperlink->get(), 0));
    auto link_ref = ref_from(so.get());
    if (!link_ref) return std::nullopt;
    auto object = s.call(*link_ref, kHyperlink, "GetObject", g_variant_new("(i)", 0), "((so))");
    if (!object) return std::nullopt;
    VariantPtr target(g_variant_get_child_value(object->get(), 0));
    auto found = ref_from(target.get());
    if (!found) return std::nullopt;
    objects.push_back(std::move(*found));
  }
  return objects;
}

Flow flow_of(const Reply& attributes) {
  if (!attributes) return Flow::Inline;
  VariantPtr dict(g_variant_get_child_value(attributes->get(), 0));
  const gchar* display = nullptr;
  const gchar* tag = nullptr;
  g_variant_lookup(dict.get(), "display", "&s", &display);
  g_variant_lookup(dict.get(), "tag", "&s", &tag);
  if (!display || std::string_view(display).starts_with("inline")) return Flow::Inline;
  return tag && std::string_view(tag) == "p" ? Flow::Paragraph : Flow::Block;
}

// The characters [start, end) of UTF-8 text; none when it is shorter.
std::optional<std::string> characters(std::string_view text, std::int32_t start, std::int32_t end) {
  std::size_t byte = 0;
  std::size_t from = std::string_view::npos;
  for (std::int32_t at = 0;; ++at) {
    if (at == start) from = byte;
    if (at == end) return std::string(text.substr(from, byte - from));
    if (byte >= text.size()) return std::nullopt;
    byte += utf8_length(static_cast<unsigned char>(text[byte]));
  }
}

std::optional<Composed> expand(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                               std::string_view chars, int depth, int& budget);

// What tells an object's or a paragraph's selected part: the questions for
// its selection, then its attributes and its whole text, which come with them
// and save a round trip each.
std::vector<Question> part_questions() {
  std::vector<Question> questions = selection_questions(std::nullopt);
  questions.push_back({kAccessible, "GetAttributes", nullptr, "(a{ss})"});
  questions.push_back({kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)"});
  return questions;
}
constexpr std::size_t kPartQuestions = 5;

// The answers to `part_questions` for each of `refs`, all asked at once.
std::vector<std::vector<Reply>> parts_of(AtspiAccessibility::Session& s, const std::vector<Ref>& refs) {
  std::vector<AtspiAccessibility::Session::Asked> asked;
  for (const Ref& ref : refs)
    for (Question& q : part_questions()) asked.push_back({ref, q});
  auto replies = s.call_each(asked);
  std::vector<std::vector<Reply>> out;
  for (std::size_t i = 0; i < refs.size(); ++i)
    out.emplace_back(std::make_move_iterator(replies.begin() + static_cast<std::ptrdiff_t>(i * kPartQuestions)),
                     std::make_move_iterator(replies.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPartQuestions)));
  return out;
}

std::optional<std::string> whole_text(std::span<const Reply> answers) {
  if (answers.size() < kPartQuestions || !answers[4]) return std::nullopt;
  const gchar* whole = nullptr;
  g_variant_get(answers[4]->get(), "(&s)", &whole);
  return std::string(whole ? whole : "");
}

// The selected part of an embedded object from its answers: its own
// selection, or all of it where it lies inside the selection around it.
std::optional<std::pair<Flow, Composed>> embedded_part(AtspiAccessibility::Session& s, const Ref& object,
                                                       std::span<const Reply> answers, bool inside, int depth,
                                                       int& budget) {
  bool none_selected = false;
  auto range = first_range(answers, none_selected);
  if (!range && none_selected && inside)
    if (const auto count = character_count(answers)) range = std::pair(0, *count);
  const auto whole = whole_text(answers);
  if (!range || !whole) return std::nullopt;
  auto chars = characters(*whole, range->first, range->second);
  if (!chars) return std::nullopt;
  auto part = expand(s, object, range->first, *chars, depth + 1, budget);
  if (!part) return std::nullopt;
  return std::pair(flow_of(answers[3]), std::move(*part));
}

// `chars`, the text of `ref` from `start`, with each object character
// replaced by what is selected of its object; none where an object cannot be
// followed.
std::optional<Composed> expand(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                               std::string_view chars, int depth, int& budget) {
  struct Object {
    std::size_t byte;
    std::int32_t offset;
  };
  std::vector<Object> objects;
  std::int32_t offset = start;
  for (std::size_t byte = 0; byte < chars.size(); ++offset) {
    if (chars.substr(byte, kObjectCharacter.size()) == kObjectCharacter) objects.push_back({byte, offset});
    byte += utf8_length(static_cast<unsigned char>(chars[byte]));
  }
  const std::int32_t end = offset;
  std::vector<Ref> refs;
  if (!objects.empty()) {
    budget -= static_cast<int>(objects.size());
    if (depth >= kMaxEmbedDepth || budget < 0) return std::nullopt;
    std::vector<std::int32_t> offsets;
    for (const Object& o : objects) offsets.push_back(o.offset);
    auto found = embedded_objects(s, ref, offsets);
    if (!found) return std::nullopt;
    refs = std::move(*found);
  }
  Composed out;
  // The element's own characters from `from` (bytes) and `at` (characters) up to the byte `to`.
  const auto run = [&](std::size_t from, std::int32_t at, std::size_t to, std::int32_t upto) {
    if (to == from) return;
    Composed piece;
    piece.text = std::string(chars.substr(from, to - from));
    piece.first = TextPoint{wrap(ref), at};
    piece.last = TextPoint{wrap(ref), upto - 1};
    out.add(Flow::Inline, std::move(piece));
  };
  const auto parts = parts_of(s, refs);
  std::size_t byte = 0;
  std::int32_t at = start;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    run(byte, at, objects[i].byte, objects[i].offset);
    // An object at either end of the selection holds only its own selection.
    const bool inside = objects[i].offset > start && objects[i].offset < end - 1;
    auto part = embedded_part(s, refs[i], parts[i], inside, depth, budget);
    if (!part) return std::nullopt;
    out.add(part->first, std::move(part->second));
    byte = objects[i].byte + kObjectCharacter.size();
    at = objects[i].offset + 1;
  }
  run(byte, at, chars.size(), end);
  return out;
}

struct Paragraph {
  Ref ref;
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t count = 0;
  bool selected = false;
  std::string whole{};
};

std::optional<Paragraph> paragraph_from(const Ref& ref, std::span<const Reply> answers) {
  bool none_selected = false;
  const auto range = first_range(answers, none_selected);
  const auto count = character_count(answers);
  auto whole = whole_text(answers);
  if (!count || !whole || (!range && !none_selected)) return std::nullopt;
  Paragraph p{ref, 0, 0, *count, range && range->first < range->second, std::move(*whole)};
  if (p.selected) std::tie(p.start, p.end) = *range;
  return p;
}

// Siblings asked about at once while a selection runs on into them.
constexpr std::ptrdiff_t kParagraphsAsked = 8;

// Office documents make each paragraph an element of its own, under a
// document that has no text of its own: a selection over several paragraphs
// is each one's part, joined by line breaks as the application copies them.
// None where `ref` holds all of the selection; the selection with no text
// where some of it cannot be read.
std::optional<std::optional<Composed>> across_paragraphs(AtspiAccessibility::Session& s, const Ref& ref,
                                                         const Paragraph& own, const std::string& own_text) {
  const bool before = own.start == 0;
  const bool after = own.end == own.count;
  if ((!before && !after) || s.known_alone(ref)) return std::nullopt;
  const auto alone = [&] {
    s.note_alone(ref);
    return std::nullopt;
  };
  auto parent = s.parent_of(ref);
  if (!parent) return std::nullopt;
  const auto interfaces = s.interfaces_of(*parent);
  if (!interfaces) return std::nullopt;
  const auto has = [&](std::string_view name) {
    return std::find(interfaces->begin(), interfaces->end(), name) != interfaces->end();
  };
  if (has(kText) || !has(kSelection)) return alone();
  auto siblings = s.children_of(*parent);
  if (!siblings) return std::nullopt;
  const auto at = std::find(siblings->begin(), siblings->end(), ref);
  if (at == siblings->end()) return std::nullopt;
  const auto index = static_cast<std::ptrdiff_t>(at - siblings->begin());

  // Outwards from the paragraph while the selection runs on: each one before
  // must be selected to its end, each one after from its start. An empty
  // paragraph between two selected ones holds no selection to tell.
  std::deque<Paragraph> parts{own};
  const auto gather = [&](std::ptrdiff_t step) -> bool {
    std::vector<Paragraph> empties;
    std::vector<std::vector<Reply>> asked;
    std::size_t next = 0;
    const auto within = [&](std::ptrdiff_t i) { return i >= 0 && i < static_cast<std::ptrdiff_t>(siblings->size()); };
    for (std::ptrdiff_t i = index + step; within(i); i += step) {
      if (static_cast<int>(parts.size() + empties.size()) >= kMaxParagraphs) return false;
      if (next == asked.size()) {
        std::vector<Ref> refs;
        for (std::ptrdiff_t j = i; within(j) && static_cast<std::ptrdiff_t>(refs.size()) < kParagraphsAsked; j += step)
          refs.push_back((*siblings)[static_cast<std::size_t>(j)]);
        asked = parts_of(s, refs);
        next = 0;
      }
      auto p = paragraph_from((*siblings)[static_cast<std::size_t>(i)], asked[next++]);
      if (!p) return false;
      if (p->count == 0) {
        empties.push_back(*p);
        continue;
      }
      const bool joins = p->selected && (step < 0 ? p->end == p->count : p->start == 0);
      if (!joins) break;
      for (auto& empty : empties) step < 0 ? parts.push_front(empty) : parts.push_back(empty);
      empties.clear();
      step < 0 ? parts.push_front(*p) : parts.push_back(*p);
      if (step < 0 ? p->start != 0 : p->end != p->count) break;
    }
    return true;
  };
  if ((before && !gather(-1)) || (after && !gather(1))) return std::optional<Composed>();
  if (parts.size() == 1) return std::nullopt;
  // The document counts the paragraphs it holds selected: more than were
  // read means some lie beyond the ones it shows.
  if (const auto selected = s.int_property(*parent, kSelection, "NSelectedChildren")) {
    const auto read = std::count_if(parts.begin(), parts.end(), [](const Paragraph& p) { return p.count > 0; });
    if (*selected > read) return std::optional<Composed>();
  }
  Composed out;
  for (const Paragraph& p : parts) {
    auto chars = p.end == p.start ? std::optional<std::string>("")
                 : p.ref == ref       ? std::optional(own_text)
                                      : characters(p.whole, p.start, p.end);
    if (!chars) return std::optional<Composed>();
    Composed piece;
    piece.text = std::move(*chars);
    if (p.end > p.start) {
      piece.first = TextPoint{wrap(p.ref), p.start};
      piece.last = TextPoint{wrap(p.ref), p.end - 1};
    }
    out.add(Flow::Block, std::move(piece));
  }
  return std::optional<Composed>(std::move(out));
}

// The selection from the answers to `selection_questions`; its text is asked
// on its own when it lies elsewhere than expected. Objects embedded in it
// are spelled out, and a selection that runs on into the paragraphs beside
// the element is read there too; an object that cannot be followed stays an
// object character, which no caller takes for text.
std::optional<SelectedText> selection_from(AtspiAccessibility::Session& s, const Ref& ref,
                                           std::span<const Reply> answers, std::optional<TextRange> expected) {
  bool none_selected = false;
  auto range = first_range(answers, none_selected);
  if (none_selected) return SelectedText{};
  if (!range) return std::nullopt;
  if (range->first == range->second) return SelectedText{};
  const TextRange found{range->first, range->second - range->first};
  std::optional<std::string> text;
  if (expected == found && answers.size() > 3 && answers[3]) {
    const gchar* value = nullptr;
    g_variant_get(answers[3]->get(), "(&s)", &value);
    text = std::string(value ? value : "");
  } else {
    text = text_between(s, ref, range->first, range->second);
  }
  if (!text) return std::nullopt;
  const auto composed_from = [&](Composed composed) {
    SelectedText out{std::move(composed.text), found};
    if (composed.first && composed.last) out.ends = std::pair(std::move(*composed.first), std::move(*composed.last));
    return out;
  };
  if (text->find(kObjectCharacter) != std::string::npos) {
    int budget = kMaxEmbedded;
    if (auto expanded = expand(s, ref, range->first, *text, 0, budget)) return composed_from(std::move(*expanded));
    return SelectedText{std::move(*text), found};
  }
  if (const auto count = character_count(answers)) {
    const Paragraph own{ref, range->first, range->second, *count, true};
    if (auto across = across_paragraphs(s, ref, own, *text)) {
      if (!*across) return std::nullopt;
      return composed_from(std::move(**across));
    }
  }
  return SelectedText{std::move(*text), found};
}

}  // namespace

std::optional<std::string> AtspiAccessibility::role(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<std::string> {
    auto reply = s->call(ref, kAccessible, "GetRoleName", nullptr, "(s)");
    if (!reply) return std::nullopt;
    const gchar* name = nullptr;
    g_variant_get(reply->get(), "(&s)", &name);
    return std::string(name ? name : "");
  });
}

std::optional<std::string> AtspiAccessibility::selected_text(const Element& element) {
  auto selected = selected_text_and_range(element);
  if (!selected) return std::nullopt;
  return std::move(selected->text);
}

std::optional<SelectedText> AtspiAccessibility::selected_text_and_range(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) {
    return selection_from(*s, ref, s->call_all(ref, selection_questions(std::nullopt)), std::nullopt);
  });
}

std::optional<TextRange> AtspiAccessibility::selected_range(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<TextRange> {
    bool none_selected = false;
    auto range = first_selection(*s, ref, none_selected);
    if (range) return TextRange{range->first, range->second - range->first};
    if (!none_selected) return std::nullopt;
    auto caret = s->int_property(ref, kText, "CaretOffset");
    if (!caret || *caret < 0) return std::nullopt;
    return TextRange{*caret, 0};
  });
}

std::optional<std::string> AtspiAccessibility::text_value(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<std::string> {
    auto count = s->int_property(ref, kText, "CharacterCount");
    if (!count || *count < 0) return std::nullopt;
    return text_between(*s, ref, 0, *count);
  });
}

std::optional<Frame> AtspiAccessibility::bounds_of_range(const Element& element, TextRange range) {
  if (range.start < 0 || range.length < 0 || range.start + range.length > G_MAXINT) return std::nullopt;
  return read_element(*session_, element, [s = session_.get(), range](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kText, "GetRangeExtents",
                         g_variant_new("(iiu)", static_cast<gint32>(range.start),
                                       static_cast<gint32>(range.start + range.length), kScreenCoordinates),
                         "(iiii)");
    if (!reply) return std::nullopt;
    return frame_from(reply->get());
  });
}

std::optional<Frame> AtspiAccessibility::bounds_of_character(const Element& element, std::int64_t offset) {
  if (offset < 0 || offset > G_MAXINT) return std::nullopt;
  return read_element(*session_, element, [s = session_.get(), offset](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kText, "GetCharacterExtents",
                         g_variant_new("(iu)", static_cast<gint32>(offset), kScreenCoordinates), "(iiii)");
    if (!reply) return std::nullopt;
    return frame_from(reply->get());
  });
}

Frames AtspiAccessibility::frames_of(const Element& element, std::span<const std::int64_t> offsets) {
  std::vector<std::int64_t> asked;
  for (const std::int64_t offset : offsets)
    if (offset >= 0 && offset <= G_MAXINT) asked.push_back(offset);
  if (asked.size() != offsets.size()) return Frames{std::vector<std::optional<Frame>>(offsets.size()), bounds(element)};
  auto frames = read_element(*session_, element, [s = session_.get(), asked](const Ref& ref) -> std::optional<Frames> {
    std::vector<Session::Question> questions;
    for (const std::int64_t offset : asked)
      questions.push_back({kText, "GetCharacterExtents",
                           g_variant_new("(iu)", static_cast<gint32>(offset), kScreenCoordinates), "(iiii)"});
    questions.push_back({kComponent, "GetExtents", g_variant_new("(u)", kScreenCoordinates), "((iiii))"});
    auto answers = s->call_all(ref, questions);
    Frames out;
    for (std::size_t i = 0; i < asked.size(); ++i)
      out.characters.push_back(answers[i] ? frame_from(answers[i]->get()) : std::nullopt);
    if (const Reply& whole = answers.back()) {
      VariantPtr inner(g_variant_get_child_value(whole->get(), 0));
      out.element = frame_from(inner.get());
    }
    return out;
  });
  return frames ? std::move(*frames) : Frames{std::vector<std::optional<Frame>>(offsets.size()), std::nullopt};
}

std::optional<Frame> AtspiAccessibility::bounds(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kComponent, "GetExtents", g_variant_new("(u)", kScreenCoordinates), "((iiii))");
    if (!reply) return std::nullopt;
    VariantPtr inner(g_variant_get_child_value(reply->get(), 0));
    return frame_from(inner.get());
  });
}

std::optional<bool> AtspiAccessibility::is_secure(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<bool> {
    auto role = s->role_of(ref);
    if (!role) return std::nullopt;
    return *role == kPasswordText;
  });
}

std::optional<bool> AtspiAccessibility::is_editable(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<bool> {
    auto states = s->states_of(ref);
    if (!states) return std::nullopt;
    return states->has(kEditable);
  });
}

std::optional<Element> AtspiAccessibility::parent(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<Element> {
    auto parent = s->parent_of(ref);
    if (!parent || s->is_desktop(*parent)) return std::nullopt;
    return wrap(std::move(*parent));
  });
}

namespace {

// Walks the menu bar of the application's active window first (each window may
// have its own): `on_menu` for each menu of the first bar found, `on_item` for
// each of its entries until one answers true.
template <typename OnMenu, typename OnItem>
std::expected<void, std::string> walk_menu_bar(AtspiAccessibility::Session& s, std::int32_t pid, OnMenu on_menu,
                                               OnItem on_item) {
  auto apps = s.apps_of(pid);
  if (!apps) return std::unexpected(apps.error());
  if (apps->empty()) return std::unexpected(kNoTree);
  for (auto& app : *apps) {
    auto windows = s.children_of(app);
    if (!windows) return std::unexpected(kNoAnswer);
    std::stable_partition(windows->begin(), windows->end(),
                          [&](const Ref& w) { return s.has_state(w, kActive); });
    for (auto& window : *windows) {
      auto bar = s.menu_bar_of(window);
      if (!bar) return std::unexpected(bar.error());
      if (!*bar) continue;
      auto menus = s.children_of(**bar);
      if (!menus) return {};
      for (auto& menu : *menus) {
        on_menu(menu);
        auto items = s.children_of(menu);
        if (!items) continue;
        for (auto& item : *items) {
          if (!is_menu_entry(s.role_of(item))) continue;
          if (on_item(item)) return {};
        }
      }
      return {};
    }
  }
  return std::unexpected("the application has no menu bar");
}

std::optional<bool> enabled_of(AtspiAccessibility::Session& s, const Ref& item) {
  auto states = s.states_of(item);
  if (!states) return std::nullopt;
  return states->has(kEnabled);
}

MenuItem menu_item(AtspiAccessibility::Session& s, const Ref& item, std::optional<KeyBinding> binding) {
  std::optional<bool> enabled = enabled_of(s, item);
  std::string title = trimmed(s.name_of(item).value_or(""));
  return MenuItem{wrap(item), std::move(title), enabled, std::move(binding)};
}

}  // namespace

std::expected<std::vector<Menu>, std::string> AtspiAccessibility::menu_bar(std::int32_t pid) {
  auto answer = session_->run([s = session_.get(), pid]() -> std::expected<std::vector<Menu>, std::string> {
    std::vector<Menu> menus;
    auto walked = walk_menu_bar(
        *s, pid, [&](const Ref& menu) { menus.push_back(Menu{trimmed(s->name_of(menu).value_or("")), {}}); },
        [&](const Ref& item) {
          menus.back().items.push_back(menu_item(*s, item, binding_of(*s, item)));
          return false;
        });
    if (!walked) return std::unexpected(walked.error());
    return menus;
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

std::expected<std::optional<MenuItem>, std::string> AtspiAccessibility::menu_item_where(
    std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) {
  // Only the shortcut is read until one matches: a whole bar costs a few calls per item.
  auto answer =
      session_->run([s = session_.get(), pid, &matches]() -> std::expected<std::optional<MenuItem>, std::string> {
        std::optional<MenuItem> found;
        auto walked = walk_menu_bar(
            *s, pid, [](const Ref&) {},
            [&](const Ref& item) {
              auto binding = binding_of(*s, item);
              if (!binding || !matches(*binding)) return false;
              found = menu_item(*s, item, std::move(binding));
              return true;
            });
        if (!walked) return std::unexpected(walked.error());
        return found;
      });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

std::optional<bool> AtspiAccessibility::is_enabled(const Element& item) {
  return read_element(*session_, item,
                      [s = session_.get()](const Ref& ref) -> std::optional<bool> { return enabled_of(*s, ref); });
}

std::expected<void, std::string> AtspiAccessibility::press(const Element& item) {
  const Ref* ref = ref_of(item);
  if (!ref) return std::unexpected("not an element of this accessibility backend");
  auto answer = session_->run([s = session_.get(), ref = *ref]() -> std::expected<void, std::string> {
    if (!s->has_interface(ref, kAction).value_or(false)) return std::unexpected("the element cannot be pressed");
    if (auto states = s->states_of(ref); states && !states->has(kEnabled))
      return std::unexpected("the menu item is disabled");
    auto done = s->call(ref, kAction, "DoAction", g_variant_new("(i)", 0), "(b)");
    if (!done) return std::unexpected(kNoAnswer);
    gboolean pressed = FALSE;
    g_variant_get(done->get(), "(b)", &pressed);
    if (!pressed) return std::unexpected("the application refused the press");
    return {};
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

}  // namespace desktop::atspi

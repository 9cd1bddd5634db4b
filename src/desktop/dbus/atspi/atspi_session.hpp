#pragma once
// The reader's session on the accessibility bus, and the addresses, replies
// and numbers of AT-SPI that its parts share. Internal to atspi/.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/dbus/atspi/atspi_accessibility.hpp"
#include "desktop/dbus/atspi/atspi_wake.hpp"
#include "desktop/dbus/atspi/focus_cache.hpp"
#include "desktop/glib/handles.hpp"
#include "desktop/glib/thread_executor.hpp"

namespace desktop::atspi {

using glib::GErrorPtr;
using glib::GObjectPtr;

using VariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// A hung application costs this per call.
inline constexpr int kCallTimeoutMs = 500;
// The registry's first start, once per process.
inline constexpr int kRegistryStartMs = 1000;
// Only a stuck thread takes this long: the answer is then given up.
inline constexpr auto kAnswerDeadline = std::chrono::seconds(10);
// The fallback search, where an application has no Collection.
inline constexpr int kWalkMaxNodes = 2000;
inline constexpr auto kWalkBudget = std::chrono::seconds(1);
inline constexpr int kMaxDepth = 64;
// Fields whose window is remembered; forgotten all at once past this.
inline constexpr std::size_t kMaxKnownWindows = 256;
// A selection put together from other elements: objects followed at most,
// how deep, and paragraphs joined at most. Past these it is not read.
inline constexpr int kMaxEmbedded = 256;
inline constexpr int kMaxEmbedDepth = 8;
inline constexpr int kMaxParagraphs = 1000;
// Focused nodes with text asked for at once, where more than one may be marked.
inline constexpr int kMaxFocusedTexts = 4;

inline constexpr const char* kNoAnswer = "the application does not answer";
inline constexpr const char* kNoThread = "the accessibility thread did not answer";
inline constexpr const char* kNoTree = "no application with that process id has an accessibility tree";

inline constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kHypertext = "org.a11y.atspi.Hypertext";
inline constexpr const char* kHyperlink = "org.a11y.atspi.Hyperlink";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
// The character that stands for an embedded object in a text (U+FFFC).
inline constexpr std::string_view kObjectCharacter = "\xEF\xBF\xBC";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kBusName = "org.a11y.Bus";
inline constexpr const char* kBusPath = "/org/a11y/bus";
inline constexpr const char* kStatus = "org.a11y.Status";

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
inline constexpr std::int32_t kMatchAll = 1;
inline constexpr std::int32_t kMatchAny = 2;
inline constexpr std::uint32_t kSortCanonical = 1;
inline constexpr std::uint32_t kScreenCoordinates = 0;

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

inline Element wrap(Ref ref) {
  std::string identity = ref.bus + ref.path;
  return Element(std::move(identity), std::make_shared<RefNative>(std::move(ref)));
}

inline const Ref* ref_of(const Element& element) {
  const auto* native = element.native<RefNative>();
  return native ? &native->ref : nullptr;
}

// How a call failed: no answer in time, or an answer that it failed (an
// interface the object does not have, an object that is gone).
enum class Failure { TimedOut, Refused };

using Reply = std::expected<VariantPtr, Failure>;

// A call's reply or its error, both taken over.
inline Reply reply_of(GVariant* reply, GError* error) {
  if (reply) return VariantPtr(reply);
  GErrorPtr owned(error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::unexpected(Failure::TimedOut);
  return std::unexpected(Failure::Refused);
}

struct States {
  std::uint32_t words[2] = {0, 0};
  bool has(unsigned state) const { return state < 64 && (words[state / 32] >> (state % 32)) & 1u; }
};

inline std::optional<Ref> ref_from(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (!bus || !path || std::string_view(path) == kNullPath) return std::nullopt;
  return Ref{bus, path};
}

inline std::vector<Ref> refs_from(GVariant* array) {
  std::vector<Ref> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    VariantPtr owned(child);
    if (auto ref = ref_from(child)) out.push_back(std::move(*ref));
  }
  return out;
}

inline std::optional<Frame> frame_from(GVariant* iiii) {
  gint32 x = 0, y = 0, width = 0, height = 0;
  g_variant_get(iiii, "(iiii)", &x, &y, &width, &height);
  return Frame{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
               static_cast<double>(height)};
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

// The connections and what is known of the bus. Its members are used on the
// AT-SPI thread only, except the status, which is atomic.
class AtspiAccessibility::Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(std::unique_ptr<glib::ThreadExecutor> executor)
      : executor_(std::move(executor)), status_(std::make_shared<Status>()) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    if (session_bus_ && filter_ != 0) g_dbus_connection_remove_filter(session_bus_.get(), filter_);
    if (session_bus_ && subscription_ != 0)
      g_dbus_connection_signal_unsubscribe(session_bus_.get(), subscription_);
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
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), ref.bus.c_str(), ref.path.c_str(), interface, method, parameters, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, closing_.get(), &error);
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
    for (std::size_t i = 0; i < questions.size(); ++i)
      batch.replies.emplace_back(std::unexpected(Failure::Refused));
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
  std::expected<std::optional<std::vector<Ref>>, std::string> matches(const Ref& root,
                                                                      std::vector<unsigned> states,
                                                                      std::vector<unsigned> roles,
                                                                      std::vector<const char*> interfaces,
                                                                      int count);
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
  std::expected<std::optional<Ref>, std::string> menu_bar_of(const Ref& window);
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
  std::expected<std::optional<Ref>, Failure> kept_focus(const std::string& app, AlongWith* along = nullptr);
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
    const Wakes::Calls calls{[&](const std::string& app) {
                               return string_property(Ref{app, kRootPath}, kApplication, "ToolkitName");
                             },
                             [&](const std::string& app) {
                               call(Ref{app, kRootPath}, kAccessible, "GetAttributes", nullptr, "(a{ss})");
                             }};
    bool asked = false;
    for (auto& app : *apps) asked = wakes_.wake(app.bus, calls) || asked;
    return asked;
  }

private:
  std::unique_ptr<glib::ThreadExecutor> executor_;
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

}  // namespace desktop::atspi

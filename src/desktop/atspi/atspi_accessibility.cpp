#include "desktop/atspi/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/x11/handles.hpp"
#include "desktop/x11/thread_executor.hpp"

namespace desktop::atspi {

namespace {

using x11::GFreePtr;
using x11::GObjectPtr;
using x11::Releaser;

using AccessiblePtr = GObjectPtr<AtspiAccessible>;
using VariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// A hung application costs this per call; one first met gets the grace once,
// while it may still be building its tree.
constexpr int kCallTimeoutMs = 500;
constexpr int kStartupGraceMs = 1000;
// Only a stuck thread takes this long: the answer is then given up.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
// The fallback search for the focus, where an application has no Collection.
constexpr int kWalkMaxNodes = 2000;
constexpr auto kWalkBudget = std::chrono::seconds(1);
constexpr int kMaxDepth = 64;

constexpr const char* kNoAnswer = "the application does not answer";

// Owns the error that a libatspi call may set.
class Error {
public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }

private:
  GError* error_ = nullptr;
};

// libatspi answers arrays of accessibles with a reference each.
std::vector<AccessiblePtr> take_accessibles(GArray* array) {
  std::vector<AccessiblePtr> out;
  if (!array) return out;
  for (guint i = 0; i < array->len; ++i) out.emplace_back(g_array_index(array, AtspiAccessible*, i));
  g_array_free(array, TRUE);
  return out;
}

std::string identity_of(AtspiAccessible* object) {
  const AtspiObject& o = object->parent;
  std::string id = o.app && o.app->bus_name ? o.app->bus_name : "";
  return id + (o.path ? o.path : "");
}

bool is_app_root(AtspiAccessible* object) {
  return object->parent.path && std::string_view(object->parent.path) == ATSPI_DBUS_PATH_ROOT;
}

GObjectPtr<AtspiStateSet> states_of(AtspiAccessible* object) {
  // A failed call answers null, or an empty set for a vanished application.
  return GObjectPtr<AtspiStateSet>(atspi_accessible_get_state_set(object));
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
  auto states = states_of(object);
  return states && atspi_state_set_contains(states.get(), state);
}

std::optional<AtspiRole> role_of(AtspiAccessible* object) {
  Error error;
  AtspiRole role = atspi_accessible_get_role(object, error.out());
  if (error) return std::nullopt;
  return role;
}

std::optional<std::string> name_of(AtspiAccessible* object) {
  Error error;
  GFreePtr<gchar> name(atspi_accessible_get_name(object, error.out()));
  if (error || !name) return std::nullopt;
  return std::string(name.get());
}

// Many libatspi calls answer a time-out with a default value and no error;
// the role call is one that reports it. One round trip when all is well.
bool answers(AtspiAccessible* object) { return role_of(object).has_value(); }

// Titles are padded by some toolkits (GTK's accelerator labels).
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

std::vector<AccessiblePtr> children_of(AtspiAccessible* object) {
  std::vector<AccessiblePtr> out;
  Error error;
  const gint count = atspi_accessible_get_child_count(object, error.out());
  if (error) return out;
  for (gint i = 0; i < count; ++i) {
    Error child_error;
    AccessiblePtr child(atspi_accessible_get_child_at_index(object, i, child_error.out()));
    if (child && !child_error) out.push_back(std::move(child));
  }
  return out;
}

GObjectPtr<AtspiText> text_of(AtspiAccessible* object) {
  return GObjectPtr<AtspiText>(atspi_accessible_get_text_iface(object));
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

// Everything that touches libatspi. Its members are used on the AT-SPI thread only.
class AtspiAccessibility::Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(std::unique_ptr<x11::ThreadExecutor> executor) : executor_(std::move(executor)) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    // The libatspi objects go on the AT-SPI thread, or here once it has ended.
    if (!executor_->is_current()) executor_->post([state = std::move(state_)] {});
    state_.reset();
    executor_.reset();
  }

  // Runs `work` on the AT-SPI thread and answers its result; none when the
  // thread is gone or stuck. Whatever `work` captures must be its own.
  template <typename Work>
  auto run(Work work) -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    if (executor_->is_current()) {
      keep_connections_here();
      return work();
    }
    auto promise = std::make_shared<std::promise<Result>>();
    auto answer = promise->get_future();
    const bool posted =
        executor_->post([self = shared_from_this(), promise, work = std::move(work)]() mutable {
          try {
            self->keep_connections_here();
            promise->set_value(work());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    if (!posted || answer.wait_for(kAnswerDeadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  struct Wanted {
    std::optional<AtspiStateType> state;
    std::optional<AtspiRole> role;
  };

  // On the AT-SPI thread.
  std::expected<void, std::string> connect();
  Element wrap(AccessiblePtr object);
  static AtspiAccessible* object_of(const Element& element);
  std::expected<std::vector<AccessiblePtr>, std::string> apps_of(std::int32_t pid);
  // The first element under `root`, in tree order, with the state or role;
  // null when there is none.
  std::expected<AccessiblePtr, std::string> find_first(AtspiAccessible* root, Wanted wanted);
  bool is_desktop(AtspiAccessible* object) const;

  // Any thread: hands the reference back to the AT-SPI thread.
  void release(AtspiAccessible* object) {
    if (!object) return;
    if (executor_->is_current() || !executor_->post([object] { g_object_unref(object); }))
      g_object_unref(object);
  }

private:
  class Handle;
  struct State;
  struct Keeper;

  void keep_connections_here();
  void note_app(AtspiAccessible* object);

  std::unique_ptr<x11::ThreadExecutor> executor_;
  std::shared_ptr<State> state_;
};

// Owns one reference, released on the AT-SPI thread.
class AtspiAccessibility::Session::Handle final : public Element::Native {
public:
  Handle(std::shared_ptr<Session> session, AtspiAccessible* object)
      : session_(std::move(session)), object_(object) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() override { session_->release(object_); }
  // Only on the AT-SPI thread.
  AtspiAccessible* object() const { return object_; }

private:
  std::shared_ptr<Session> session_;
  AtspiAccessible* object_;
};

struct AtspiAccessibility::Session::State {
  GMainContext* context = nullptr;
  AccessiblePtr desktop;
  // Unique bus names are never given out twice in a bus's life.
  std::map<std::string, std::int32_t, std::less<>> pids;
  struct App {
    GObjectPtr<AtspiApplication> app;
    DBusConnection* homed = nullptr;
  };
  std::vector<App> apps;
  x11::GSourcePtr keeper;

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(GMainContext* context, AccessiblePtr desktop);
  ~State() { g_source_destroy(keeper.get()); }

  void note_app(AtspiAccessible* object);
  // libatspi opens a direct connection to each application it meets and
  // attaches it to the default main context, the GTK thread's: moved here at
  // every turn of this loop and before every task, before an answer can land.
  void keep_connections_here();
};

struct AtspiAccessibility::Session::Keeper {
  GSource source;
  State* state;

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    reinterpret_cast<Keeper*>(source)->state->keep_connections_here();
    return FALSE;
  }
  static gboolean check(GSource*) { return FALSE; }
  static gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
  static GSourceFuncs funcs;
};

GSourceFuncs AtspiAccessibility::Session::Keeper::funcs = {
    &Keeper::prepare, &Keeper::check, &Keeper::dispatch, nullptr, nullptr, nullptr};

namespace {

// The object paths GTK's bridge serves its own tree under.
bool bridge_shares(DBusConnection* bus) {
  char** children = nullptr;
  if (!dbus_connection_list_registered(bus, "/org/a11y/atspi", &children)) return false;
  const bool shared = children && children[0];
  dbus_free_string_array(children);
  return shared;
}

}  // namespace

std::expected<void, std::string> AtspiAccessibility::Session::connect() {
  DBusConnection* bus = atspi_get_a11y_bus();
  if (!bus) return std::unexpected("the accessibility bus is not running");
  if (bridge_shares(bus))
    return std::unexpected(
        "GTK's accessibility bridge shares libatspi's connection in this process; "
        "start the program with NO_AT_BRIDGE=1");
  if (atspi_init() != 0) return std::unexpected("libatspi cannot connect to the accessibility bus");

  atspi_set_main_context(executor_->context());
  atspi_set_timeout(kCallTimeoutMs, kStartupGraceMs);
  // Events only feed libatspi's cache, which stays off without its own event
  // loop; each would also open a connection to its sender.
  for (const char* rule : {
           "type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
           "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
           "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
           "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
           "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
       })
    dbus_bus_remove_match(bus, rule, nullptr);

  AccessiblePtr desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected("the accessibility registry does not answer");
  state_ = std::make_shared<State>(executor_->context(), std::move(desktop));
  return {};
}

AtspiAccessibility::Session::State::State(GMainContext* context, AccessiblePtr desktop)
    : context(context), desktop(std::move(desktop)), keeper(g_source_new(&Keeper::funcs, sizeof(Keeper))) {
  reinterpret_cast<Keeper*>(keeper.get())->state = this;
  g_source_attach(keeper.get(), context);
  keep_connections_here();
}

void AtspiAccessibility::Session::State::note_app(AtspiAccessible* object) {
  AtspiApplication* app = object ? object->parent.app : nullptr;
  if (!app) return;
  for (const auto& known : apps)
    if (known.app.get() == app) return;
  apps.push_back({GObjectPtr<AtspiApplication>(static_cast<AtspiApplication*>(g_object_ref(app))), nullptr});
}

void AtspiAccessibility::Session::State::keep_connections_here() {
  // The registry's list of applications, as libatspi has met them.
  if (GPtrArray* roots = desktop->children)
    for (guint i = 0; i < roots->len; ++i)
      note_app(static_cast<AtspiAccessible*>(g_ptr_array_index(roots, i)));
  for (auto& known : apps) {
    DBusConnection* bus = known.app->bus;
    if (!bus || bus == known.homed) continue;
    atspi_dbus_connection_setup_with_g_main(bus, context);
    known.homed = bus;
  }
}

void AtspiAccessibility::Session::note_app(AtspiAccessible* object) {
  if (state_) state_->note_app(object);
}

void AtspiAccessibility::Session::keep_connections_here() {
  if (state_) state_->keep_connections_here();
}

Element AtspiAccessibility::Session::wrap(AccessiblePtr object) {
  note_app(object.get());
  std::string identity = identity_of(object.get());
  return Element(std::move(identity), std::make_shared<Handle>(shared_from_this(), object.release()));
}

AtspiAccessible* AtspiAccessibility::Session::object_of(const Element& element) {
  const auto* handle = element.native<Handle>();
  return handle ? handle->object() : nullptr;
}

bool AtspiAccessibility::Session::is_desktop(AtspiAccessible* object) const {
  if (object == state_->desktop.get()) return true;
  const AtspiApplication* app = object->parent.app;
  return app && app->bus_name && std::string_view(app->bus_name) == ATSPI_DBUS_NAME_REGISTRY;
}

std::expected<std::vector<AccessiblePtr>, std::string> AtspiAccessibility::Session::apps_of(
    std::int32_t pid) {
  Error error;
  const gint count = atspi_accessible_get_child_count(state_->desktop.get(), error.out());
  if (error || count < 0) return std::unexpected("the accessibility registry does not answer");
  std::vector<AccessiblePtr> found;
  for (gint i = 0; i < count; ++i) {
    Error child_error;
    AccessiblePtr app(atspi_accessible_get_child_at_index(state_->desktop.get(), i, child_error.out()));
    if (!app || child_error || !app->parent.app || !app->parent.app->bus_name) continue;
    note_app(app.get());
    const std::string bus_name = app->parent.app->bus_name;
    auto known = state_->pids.find(bus_name);
    if (known == state_->pids.end()) {
      // Asked of the bus itself, never of the application: a hung one costs nothing here.
      Error pid_error;
      const guint app_pid = atspi_accessible_get_process_id(app.get(), pid_error.out());
      if (pid_error) continue;
      known = state_->pids.emplace(bus_name, static_cast<std::int32_t>(app_pid)).first;
    }
    if (known->second == pid) found.push_back(std::move(app));
  }
  return found;
}

std::expected<AccessiblePtr, std::string> AtspiAccessibility::Session::find_first(AtspiAccessible* root,
                                                                                  Wanted wanted) {
  if (GObjectPtr<AtspiCollection> collection{atspi_accessible_get_collection_iface(root)}) {
    GObjectPtr<AtspiStateSet> states;
    if (wanted.state) {
      GArray* list = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
      g_array_append_val(list, *wanted.state);
      states.reset(atspi_state_set_new(list));
      g_array_free(list, TRUE);
    }
    GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    if (wanted.role) g_array_append_val(roles, *wanted.role);
    GObjectPtr<AtspiMatchRule> rule(
        atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                             roles, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    g_array_free(roles, TRUE);
    Error error;
    GArray* found = atspi_collection_get_matches(collection.get(), rule.get(),
                                                 ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out());
    // A time-out answers null without an error; no walk after it.
    if (!found || error) return std::unexpected(kNoAnswer);
    auto matches = take_accessibles(found);
    if (matches.empty()) return AccessiblePtr();
    note_app(matches.front().get());
    return std::move(matches.front());
  }

  // Breadth first, until the node or time budget runs out.
  Error error;
  const gint count = atspi_accessible_get_child_count(root, error.out());
  if (error || count < 0) return std::unexpected(kNoAnswer);
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  std::deque<AccessiblePtr> queue;
  for (gint i = 0; i < count; ++i)
    if (AccessiblePtr child{atspi_accessible_get_child_at_index(root, i, nullptr)})
      queue.push_back(std::move(child));
  for (int visited = 0; !queue.empty() && visited < kWalkMaxNodes; ++visited) {
    if (std::chrono::steady_clock::now() > deadline) break;
    AccessiblePtr node = std::move(queue.front());
    queue.pop_front();
    auto states = states_of(node.get());
    if (!states) continue;
    const bool state_fits = !wanted.state || atspi_state_set_contains(states.get(), *wanted.state);
    if (state_fits && (!wanted.role || role_of(node.get()) == wanted.role)) {
      note_app(node.get());
      return node;
    }
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
    for (auto& child : children_of(node.get())) queue.push_back(std::move(child));
  }
  return AccessiblePtr();
}

namespace {

constexpr const char* kNoThread = "the accessibility thread did not answer";

// The window that holds `object`: its ancestor just below the application.
AccessiblePtr window_of(AtspiAccessibility::Session& session, AtspiAccessible* object) {
  AccessiblePtr current(static_cast<AtspiAccessible*>(g_object_ref(object)));
  for (int depth = 0; depth < kMaxDepth && !is_app_root(current.get()); ++depth) {
    Error error;
    AccessiblePtr parent(atspi_accessible_get_parent(current.get(), error.out()));
    if (error || !parent) break;
    if (is_app_root(parent.get()) || session.is_desktop(parent.get())) return current;
    current = std::move(parent);
  }
  return AccessiblePtr();
}

std::optional<KeyBinding> binding_of(AtspiAccessible* item) {
  GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(item));
  if (!action) return std::nullopt;
  Error error;
  GFreePtr<gchar> text(atspi_action_get_key_binding(action.get(), 0, error.out()));
  if (error || !text) return std::nullopt;
  return parse_key_binding(text.get());
}

bool is_menu_entry(std::optional<AtspiRole> role) {
  return role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
         role == ATSPI_ROLE_RADIO_MENU_ITEM || role == ATSPI_ROLE_MENU;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<Session> session) : session_(std::move(session)) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::expected<std::unique_ptr<AtspiAccessibility>, std::string> AtspiAccessibility::start() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return std::unexpected("libatspi is already started in this process");
  auto executor = x11::ThreadExecutor::start("ortavo-atspi");
  if (!executor) return std::unexpected(executor.error());
  auto session = std::make_shared<Session>(std::move(*executor));
  auto connected = session->run([s = session.get()] { return s->connect(); });
  if (!connected) return std::unexpected(kNoThread);
  if (!*connected) return std::unexpected(connected->error());
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(session)));
}

bool AtspiAccessibility::is_on() {
  // GDBus is thread-safe: asked from the caller's thread, without starting the bus.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.a11y.Status"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, nullptr));
  if (!reply) return false;
  VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
  gboolean enabled = FALSE, screen_reader = FALSE;
  g_variant_lookup(properties.get(), "IsEnabled", "b", &enabled);
  g_variant_lookup(properties.get(), "ScreenReaderEnabled", "b", &screen_reader);
  return enabled || screen_reader;
}

std::expected<AppFocus, std::string> AtspiAccessibility::focus_of(std::int32_t pid) {
  auto answer = session_->run([s = session_.get(), pid]() -> std::expected<AppFocus, std::string> {
    auto apps = s->apps_of(pid);
    if (!apps) return std::unexpected(apps.error());
    if (apps->empty())
      return std::unexpected("no application with that process id has an accessibility tree");
    for (auto& app : *apps)
      if (!answers(app.get())) return std::unexpected(kNoAnswer);
    AppFocus focus;
    const auto with_window = [&](AccessiblePtr window) {
      std::string title = name_of(window.get()).value_or("");
      focus.window = FocusedWindow{s->wrap(std::move(window)), std::move(title)};
    };
    for (auto& app : *apps) {
      auto field = s->find_first(app.get(), {.state = ATSPI_STATE_FOCUSED, .role = std::nullopt});
      if (!field) return std::unexpected(field.error());
      if (!*field) continue;
      if (auto window = window_of(*s, field->get())) with_window(std::move(window));
      focus.field = s->wrap(std::move(*field));
      return focus;
    }
    // Nothing focused: the active window alone.
    for (auto& app : *apps)
      for (auto& window : children_of(app.get()))
        if (has_state(window.get(), ATSPI_STATE_ACTIVE)) {
          with_window(std::move(window));
          return focus;
        }
    return focus;
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

namespace {

// Runs `read` on the element's object on the AT-SPI thread; none for an
// element of another backend.
template <typename Read>
auto read_element(AtspiAccessibility::Session& session, const Element& element, Read read)
    -> std::invoke_result_t<Read&, AtspiAccessible*> {
  auto answer = session.run([element, read]() mutable -> std::invoke_result_t<Read&, AtspiAccessible*> {
    AtspiAccessible* object = AtspiAccessibility::Session::object_of(element);
    if (!object) return std::nullopt;
    return read(object);
  });
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

std::optional<std::string> AtspiAccessibility::role(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<std::string> {
    Error error;
    GFreePtr<gchar> name(atspi_accessible_get_role_name(object, error.out()));
    if (error || !name) return std::nullopt;
    return std::string(name.get());
  });
}

std::optional<std::string> AtspiAccessibility::selected_text(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<std::string> {
    auto text = text_of(object);
    if (!text) return std::nullopt;
    Error count_error;
    const gint count = atspi_text_get_n_selections(text.get(), count_error.out());
    if (count_error) return std::nullopt;
    if (count <= 0) return std::string();
    Error range_error;
    GFreePtr<AtspiRange> range(atspi_text_get_selection(text.get(), 0, range_error.out()));
    if (range_error || !range) return std::nullopt;
    const auto [start, end] = std::minmax(range->start_offset, range->end_offset);
    if (start == end) return std::string();
    Error text_error;
    GFreePtr<gchar> selected(atspi_text_get_text(text.get(), start, end, text_error.out()));
    if (text_error || !selected) return std::nullopt;
    return std::string(selected.get());
  });
}

std::optional<TextRange> AtspiAccessibility::selected_range(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<TextRange> {
    auto text = text_of(object);
    if (!text) return std::nullopt;
    Error count_error;
    const gint count = atspi_text_get_n_selections(text.get(), count_error.out());
    if (count_error) return std::nullopt;
    if (count <= 0) {
      Error caret_error;
      const gint caret = atspi_text_get_caret_offset(text.get(), caret_error.out());
      if (caret_error || caret < 0) return std::nullopt;
      return TextRange{caret, 0};
    }
    Error range_error;
    GFreePtr<AtspiRange> range(atspi_text_get_selection(text.get(), 0, range_error.out()));
    if (range_error || !range) return std::nullopt;
    const auto [start, end] = std::minmax(range->start_offset, range->end_offset);
    return TextRange{start, end - start};
  });
}

std::optional<std::string> AtspiAccessibility::text_value(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<std::string> {
    auto text = text_of(object);
    if (!text) return std::nullopt;
    Error count_error;
    const gint count = atspi_text_get_character_count(text.get(), count_error.out());
    if (count_error || count < 0) return std::nullopt;
    Error text_error;
    GFreePtr<gchar> value(atspi_text_get_text(text.get(), 0, count, text_error.out()));
    if (text_error || !value) return std::nullopt;
    return std::string(value.get());
  });
}

std::optional<Frame> AtspiAccessibility::bounds_of_range(const Element& element, TextRange range) {
  if (range.start < 0 || range.length < 0 || range.start + range.length > G_MAXINT) return std::nullopt;
  return read_element(*session_, element, [range](AtspiAccessible* object) -> std::optional<Frame> {
    auto text = text_of(object);
    if (!text) return std::nullopt;
    Error error;
    GFreePtr<AtspiRect> rect(atspi_text_get_range_extents(text.get(), static_cast<gint>(range.start),
                                                          static_cast<gint>(range.start + range.length),
                                                          ATSPI_COORD_TYPE_SCREEN, error.out()));
    if (error || !rect) return std::nullopt;
    return Frame{static_cast<double>(rect->x), static_cast<double>(rect->y), static_cast<double>(rect->width),
                 static_cast<double>(rect->height)};
  });
}

std::optional<bool> AtspiAccessibility::is_secure(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<bool> {
    auto role = role_of(object);
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  });
}

std::optional<bool> AtspiAccessibility::is_editable(const Element& element) {
  return read_element(*session_, element, [](AtspiAccessible* object) -> std::optional<bool> {
    auto states = states_of(object);
    if (!states) return std::nullopt;
    return static_cast<bool>(atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE));
  });
}

std::optional<Element> AtspiAccessibility::parent(const Element& element) {
  return read_element(*session_, element,
                      [s = session_.get()](AtspiAccessible* object) -> std::optional<Element> {
                        Error error;
                        AccessiblePtr parent(atspi_accessible_get_parent(object, error.out()));
                        if (error || !parent || s->is_desktop(parent.get())) return std::nullopt;
                        return s->wrap(std::move(parent));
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
  if (apps->empty()) return std::unexpected("no application with that process id has an accessibility tree");
  for (auto& app : *apps) {
    if (!answers(app.get())) return std::unexpected(kNoAnswer);
    auto windows = children_of(app.get());
    std::stable_partition(windows.begin(), windows.end(),
                          [](const AccessiblePtr& w) { return has_state(w.get(), ATSPI_STATE_ACTIVE); });
    for (auto& window : windows) {
      auto bar = s.find_first(window.get(), {.state = std::nullopt, .role = ATSPI_ROLE_MENU_BAR});
      if (!bar) return std::unexpected(bar.error());
      if (!*bar) continue;
      for (auto& menu : children_of(bar->get())) {
        on_menu(menu.get());
        for (auto& item : children_of(menu.get())) {
          if (!is_menu_entry(role_of(item.get()))) continue;
          if (on_item(item)) return {};
        }
      }
      return {};
    }
  }
  return std::unexpected("the application has no menu bar");
}

MenuItem menu_item(AtspiAccessibility::Session& s, AccessiblePtr item, std::optional<KeyBinding> binding) {
  auto states = states_of(item.get());
  std::optional<bool> enabled;
  if (states) enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED);
  std::string title = trimmed(name_of(item.get()).value_or(""));
  return MenuItem{s.wrap(std::move(item)), std::move(title), enabled, std::move(binding)};
}

}  // namespace

std::expected<std::vector<Menu>, std::string> AtspiAccessibility::menu_bar(std::int32_t pid) {
  auto answer = session_->run([s = session_.get(), pid]() -> std::expected<std::vector<Menu>, std::string> {
    std::vector<Menu> menus;
    auto walked = walk_menu_bar(
        *s, pid,
        [&](AtspiAccessible* menu) { menus.push_back(Menu{trimmed(name_of(menu).value_or("")), {}}); },
        [&](AccessiblePtr& item) {
          auto binding = binding_of(item.get());
          menus.back().items.push_back(menu_item(*s, std::move(item), std::move(binding)));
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
  auto answer = session_->run(
      [s = session_.get(), pid, &matches]() -> std::expected<std::optional<MenuItem>, std::string> {
        std::optional<MenuItem> found;
        auto walked = walk_menu_bar(
            *s, pid, [](AtspiAccessible*) {},
            [&](AccessiblePtr& item) {
              auto binding = binding_of(item.get());
              if (!binding || !matches(*binding)) return false;
              found = menu_item(*s, std::move(item), std::move(binding));
              return true;
            });
        if (!walked) return std::unexpected(walked.error());
        return found;
      });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

std::expected<void, std::string> AtspiAccessibility::press(const Element& item) {
  auto answer = session_->run([item]() -> std::expected<void, std::string> {
    AtspiAccessible* object = Session::object_of(item);
    if (!object) return std::unexpected("not an element of this accessibility backend");
    GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(object));
    if (!action) return std::unexpected("the element cannot be pressed");
    if (auto states = states_of(object);
        states && !atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED))
      return std::unexpected("the menu item is disabled");
    Error error;
    const gboolean done = atspi_action_do_action(action.get(), 0, error.out());
    if (error) return std::unexpected(kNoAnswer);
    if (!done) return std::unexpected("the application refused the press");
    return {};
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

}  // namespace desktop::atspi

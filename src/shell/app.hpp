#pragma once
// Our web-view application shell over GTK 3 and WebKitGTK: windows by label,
// each showing one embedded page; named commands from the pages with a JSON
// answer; named events to one window; shared state looked up by type; a veto
// on a window's close; an orderly exit.
//
// Everything here runs on the GTK thread unless a comment says otherwise.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/first_load.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GApplication GApplication;

namespace desktop::glib {
class MainExecutor;
}

namespace shell {

using json = nlohmann::json;
class App;

// JSON text for a page. Text from other programs (a keychain item, a window
// title) may not be UTF-8: it goes out with U+FFFD instead of failing the reply.
std::string page_json(const json& value);
std::string page_json(const nlohmann::ordered_json& value);

class Window {
public:
  const std::string& label() const { return label_; }
  GtkWindow* gtk() const { return gtk_; }
  WebKitWebView* view() const { return view_; }

  // show and focus load the page first if it has not been asked for yet.
  void show();
  void hide();
  void unminimize();
  void focus();
  bool visible() const;

  // Starts loading the page unless that was done already.
  void load_page();
  bool page_requested() const { return first_load_.requested(); }

private:
  friend class App;
  friend class Builder;
  std::string label_;
  std::string page_url_;
  FirstLoad first_load_;
  // A web view drawn before its web process has painted holds the GTK loop
  // for up to half a second, while that process waits on the same loop for
  // the page itself: a window shown at start shows its view once the page loaded.
  bool view_waits_for_load_ = false;
  GtkWindow* gtk_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  App* app_ = nullptr;
};

// The way back to one page's call. Answers exactly once, from any thread: the
// answer is carried to the GTK thread. A call nobody answered is rejected when
// the last copy goes away, so no page promise waits forever.
class Resolver {
public:
  struct Reply;
  explicit Resolver(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  // An object keeps the order of its keys as built (plain json sorts them).
  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string text) const;

private:
  std::shared_ptr<Reply> reply_;
};

struct Invocation {
  std::string name;
  json args;
  std::string label;  // the calling window, as the shell knows it
  Resolver resolver;
};

enum class PageLoad { Started, Finished };

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind;
  bool vetoed = false;
  void veto() { vetoed = true; }
};

// Takes the invocation (and answers it now or later) or declines it.
using CommandHandler = std::function<bool(App&, Invocation&)>;
using PageLoadHandler = std::function<void(App&, Window&, std::string_view url, PageLoad)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using SetupRoutine = std::function<std::expected<void, std::string>(App&)>;
using SecondLaunch = std::function<void(App&)>;

class Builder {
public:
  Builder& single_instance(SecondLaunch callback);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupRoutine routine);

  // Builds the application and runs its event loop; answers the exit status,
  // or an error when the application cannot be built or started.
  std::expected<int, std::string> run(Context context);

private:
  // The steps of run, each in its turn; the making of one window with its
  // signal handlers is a file of its own (window_build.cpp).
  struct WindowBuild;
  std::unique_ptr<App> make_app(Context context);
  static std::expected<void, std::string> start_pools(App& app);
  static std::expected<bool, std::string> claim_single_instance(App& app);
  static void build_windows(App& app);
  bool run_setup(App& app);
  static int run_main_loop(App& app);

  SecondLaunch second_launch_;
  CommandHandler commands_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  SetupRoutine setup_;
};

// Called once after the setup routine; the end-to-end program uses it to
// attach its test hook. The real program never sets it.
void set_after_setup_hook(std::function<void(App&)> hook);
// Called with the context before the windows are made; the end-to-end program
// uses it to leave a window out. The real program never sets it.
void set_before_windows_hook(std::function<void(Context&)> hook);

class App {
public:
  const Context& context() const { return context_; }
  Window* window(std::string_view label);

  template <typename T>
  void manage(std::shared_ptr<T> state) {
    state_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Sends a named event with its payload to the page of one window.
  void emit_to(std::string_view label, std::string_view event, const json& payload);
  // The same with the payload's keys in the order they were built.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload);

  // Any thread.
  bool on_main_thread() const;
  // Any thread: queues fn on the GTK thread; false once the program has begun
  // to end, when whatever is still queued is dropped unrun.
  bool post(std::function<void()> fn);
  // Any thread: the GTK thread's executor, which post queues on. It opens
  // once the setup routine begins and closes when the program begins to end.
  std::shared_ptr<desktop::glib::MainExecutor> main_executor() const { return main_; }
  // Any thread: runs fn on the task pool for that kind of work. Files work
  // runs on one thread, in the order it was asked for, and what is queued
  // still runs on exit.
  enum class Work { Desktop, Network, Files };
  void spawn(std::function<void()> fn, Work work = Work::Desktop);

  // Runs the exit hooks, then leaves the event loop with this status.
  void exit(int status);
  void on_exit(std::function<void()> hook) { exit_hooks_.push_back(std::move(hook)); }

  // Application-level events by type: who learns of something raises it,
  // and whoever cares listens, neither knowing the other. Listeners run at
  // once on the raising thread, in the order they were added.
  template <typename E>
  void listen(std::function<void(App&, const E&)> listener) {
    listeners_[std::type_index(typeid(E))].push_back(
        [listener = std::move(listener)](App& app, const void* event) {
          listener(app, *static_cast<const E*>(event));
        });
  }
  template <typename E>
  void raise(const E& event) {
    auto it = listeners_.find(std::type_index(typeid(E)));
    if (it == listeners_.end()) return;
    for (const auto& listener : it->second) listener(*this, &event);
  }

  ~App();

private:
  friend class Builder;
  struct Impl;
  App() = default;
  void emit_text_to(std::string_view label, std::string_view event, const std::string& payload);

  Context context_;
  // Declared before the state, so that it outlives it: the state may post as it goes.
  std::shared_ptr<desktop::glib::MainExecutor> main_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<std::function<void()>> exit_hooks_;
  std::map<std::type_index, std::vector<std::function<void(App&, const void*)>>> listeners_;
  int exit_status_ = 0;
  bool exiting_ = false;
  GApplication* application_ = nullptr;  // the single-instance guard and the main loop's owner
  Impl* impl_ = nullptr;

  CommandHandler commands_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
};

}  // namespace shell

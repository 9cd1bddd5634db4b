// The parts of the GLib backends that need no display: the machine id, the
// worker-thread and main-thread executors, named threads and the desktop-file
// matching rule.

#include "desktop/glib/desktop_index.hpp"
#include "desktop/glib/launch.hpp"
#include "desktop/glib/machine_id.hpp"
#include "desktop/glib/main_executor.hpp"
#include "desktop/glib/thread_executor.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "support.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::glib::DesktopEntry;
using desktop::glib::DesktopIndex;
using desktop::glib::ThreadExecutor;

using test_support::EnvGuard;
using test_support::TempDir;

namespace {

constexpr auto kDeadline = 10s;

// Asks the system for the calling thread's name, so a test sees what was really set. Linux keeps
// at most 15 bytes and a NUL, hence the 16; a failed call leaves the zeroed buffer and gives an
// empty string.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::unique_ptr<ThreadExecutor> start_executor(std::string name = "ortavo-test") {
  auto executor = ThreadExecutor::start(std::move(name));
  if (!executor) throw std::runtime_error(executor.error());
  return std::move(*executor);
}

// Posts a task that answers `what()` on the executor's thread, and waits for it.
template <typename Fn>
auto on(ThreadExecutor& executor, Fn what) {
  // The promise is shared with the task because the task can outlive this call: after a time-out
  // it may still be queued and needs a live promise when it runs. The share kept here also means
  // that a task that throws or is dropped shows up as a time-out, not as a broken promise.
  auto answer = std::make_shared<std::promise<decltype(what())>>();
  auto future = answer->get_future();
  if (!executor.post([answer, what] { answer->set_value(what()); })) throw std::runtime_error("post refused");
  if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("the task did not run");
  return future.get();
}

// ---------------------------------------------------------------------------

TEST(MachineId, IsTheFirstNonBlankFileWithoutItsTrailingNewline) {
  struct Case {
    const char* what;
    // An empty optional leaves the file out altogether, while "" creates a file with nothing in
    // it.
    std::optional<std::string> first, second;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"newline removed", "0123abcd\n", "ffff\n", "0123abcd"},
      {"only one newline removed", "0123abcd\n\n", std::nullopt, "0123abcd\n"},
      {"other white space kept", " 0123 abcd\t\r\n", std::nullopt, " 0123 abcd\t\r"},
      {"no newline at all", "0123abcd", std::nullopt, "0123abcd"},
      {"first missing", std::nullopt, "ffff\n", "ffff"},
      {"first empty", "", "ffff\n", "ffff"},
      {"first blank", " \t\n", "ffff\n", "ffff"},
      {"both blank", "\n", " \n", std::nullopt},
      {"both missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, or a file left by an earlier row would fill in for one that
    // a later row wants missing.
    TempDir dir;
    const fs::path paths[] = {dir.path() / "machine-id", dir.path() / "dbus-machine-id"};
    if (c.first) std::ofstream(paths[0], std::ios::binary) << *c.first;
    if (c.second) std::ofstream(paths[1], std::ios::binary) << *c.second;
    EXPECT_EQ(desktop::glib::read_machine_id(paths), c.expected) << c.what;
  }
}

TEST(MachineId, SkipsAFileThatCannotBeRead) {
  TempDir dir;
  // A directory at the first path exists but has no bytes to read, a different failure from the
  // missing file in the table above.
  fs::create_directory(dir.path() / "machine-id");
  std::ofstream(dir.path() / "second", std::ios::binary) << "ffff\n";
  const fs::path paths[] = {dir.path() / "machine-id", dir.path() / "second"};
  EXPECT_EQ(desktop::glib::read_machine_id(paths), "ffff");
}

// ---------------------------------------------------------------------------

TEST(ThreadExecutor, RunsPostedTasksInOrderOnOneThreadOfItsOwn) {
  auto executor = start_executor();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks - 1; ++i) {
    ASSERT_TRUE(executor->post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  // Task 200 goes through on(), which waits. As tasks run in order, the 199 before it are done by
  // then, and the vectors can be checked and destroyed.
  auto last_thread = on(*executor, [&] {
    std::lock_guard lock(mutex);
    order.push_back(kTasks - 1);
    return std::this_thread::get_id();
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(last_thread, std::this_thread::get_id());
  for (auto id : threads) EXPECT_EQ(id, last_thread);
}

TEST(ThreadExecutor, IsCurrentOnlyOnItsOwnThread) {
  auto executor = start_executor();
  auto other = start_executor("ortavo-other");
  EXPECT_FALSE(executor->is_current());
  EXPECT_TRUE(on(*executor, [&] { return executor->is_current(); }));
  EXPECT_FALSE(on(*other, [&] { return executor->is_current(); }));
}

TEST(ThreadExecutor, NamesItsThreadAndMakesItsContextTheThreadDefault) {
  auto executor = start_executor("ortavo-accessibility");
  // The name has 20 bytes and the thread keeps the first 15: "ortavo-" is 7 and "accessib" 8.
  EXPECT_EQ(on(*executor, thread_name), "ortavo-accessib");
  // GLib delivers the callbacks of asynchronous calls to the thread-default context of the thread
  // that made them, so it has to be the one this executor runs.
  EXPECT_EQ(on(*executor, [] { return g_main_context_get_thread_default(); }), executor->context());
}

TEST(ThreadExecutor, RunsWhatWasPostedBeforeStopThenRefusesAndDropsLaterTasks) {
  auto executor = start_executor();
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Holds the executor's thread inside a task, so that the next task is still waiting in the queue
  // when stop() is called.
  ASSERT_TRUE(executor->post([gate] { gate.wait(); }));
  bool earlier_ran = false;
  ASSERT_TRUE(executor->post([&] { earlier_ran = true; }));

  // stop() waits for the blocked task, and that is released further down by this thread, so
  // calling it here directly would never return. Up to the join nothing may leave the function
  // early: destroying a joinable std::thread ends the program.
  std::thread stopper([&] { executor->stop(); });
  // The stopper closes the queue first, then waits for the blocked task.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto probe = std::make_shared<int>(0);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    // Posts are still accepted until the stopper has closed the queue, so some probes may run.
    // Hence `*probe` is never checked; what counts is the first refusal.
    refused = !executor->post([probe] { *probe = 1; });
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  release.set_value();
  stopper.join();

  EXPECT_TRUE(refused);
  EXPECT_TRUE(earlier_ran);
  bool late_ran = false;
  EXPECT_FALSE(executor->post([&late_ran, probe] { late_ran = true; }));
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(probe.use_count(), 1) << "a refused task is dropped, not kept";
}

TEST(ThreadExecutor, GoesOnAfterATaskThrows) {
  TempDir home;
  // HOME is moved before the executor starts, and the guard outlives the executor object because
  // locals are destroyed in reverse order, so nothing written under HOME while the exception is
  // handled lands in the user's own.
  EnvGuard guard("HOME", home.path().string());
  auto executor = start_executor();
  ASSERT_TRUE(executor->post([] { throw std::runtime_error("boom"); }));
  // An answer proves the thread survived: an exception that leaves a thread's function ends the
  // whole process.
  EXPECT_EQ(on(*executor, [] { return 7; }), 7);
}

TEST(MainExecutor, TakesTasksOnceOpenRunsThemInOrderWhereItsContextTurnsAndOnceClosedDropsWhatWaitsForGood) {
  // A context of the test's own, which turns only where the test iterates it, so the moment a task
  // runs is under its control.
  GMainContext* context = g_main_context_new();
  {
    desktop::glib::MainExecutor main(context);
    EXPECT_TRUE(main.is_current());
    // std::launch::async forces a new thread; a deferred call would run in get(), on this thread,
    // and answer true.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return main.is_current(); }).get());

    std::vector<int> order;
    EXPECT_FALSE(main.post([&order] { order.push_back(-1); })) << "nothing is taken before the open";
    main.open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(main.post([&order, i] { order.push_back(i); }));
    EXPECT_TRUE(order.empty()) << "a task waits for its context to turn";
    // FALSE makes each call return at once, with TRUE if it dispatched something, so the loop
    // drains the queue and then ends.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    // A worker waiting on the task hears at once, as its side goes with the task.
    auto waiting = std::make_shared<int>(0);
    bool ran = false;
    ASSERT_TRUE(main.post([&ran, waiting] { ran = true; }));
    main.close();
    EXPECT_EQ(waiting.use_count(), 1) << "the waiting task is dropped at the close";
    EXPECT_FALSE(main.post([&ran] { ran = true; }));
    main.open();
    EXPECT_FALSE(main.post([&ran] { ran = true; })) << "a closed executor stays closed";
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_FALSE(ran);
  }
  g_main_context_unref(context);
}

// ---------------------------------------------------------------------------

TEST(ThreadSpawner, StartsADetachedThreadUnderItsNameCutTo15Bytes) {
  struct Case {
    std::string asked, expected;
  };
  // The names have 12, 16 and 24 bytes: the first fits, and the second has the shortest length
  // that is cut, losing just its last byte.
  const Case cases[] = {
      {"ortavo-input", "ortavo-input"},
      {"ortavo-input-tap", "ortavo-input-ta"},
      {"ortavo-restore-clipboard", "ortavo-restore-"},
  };
  desktop::glib::ThreadSpawner spawner;
  for (const auto& c : cases) {
    std::promise<std::pair<std::string, std::thread::id>> seen;
    auto future = seen.get_future();
    ASSERT_TRUE(spawner.spawn(c.asked, [&seen] { seen.set_value({thread_name(), std::this_thread::get_id()}); }));
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready) << c.asked;
    auto [name, id] = future.get();
    EXPECT_EQ(name, c.expected);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(ThreadSpawner, NeverCutsAThreadNameInsideAUtf8Sequence) {
  // 16 bytes each, the 16th inside a 2- and a 3-byte sequence.
  EXPECT_EQ(desktop::glib::kernel_thread_name("ortavo-1234567\xC3\xBC"), "ortavo-1234567");
  EXPECT_EQ(desktop::glib::kernel_thread_name("ortavo-123456\xE2\x82\xAC"), "ortavo-123456");
}

// ---------------------------------------------------------------------------

DesktopIndex sample_index() {
  auto entry = [](std::string id, std::string wm_class, std::string name, bool shown = true) {
    return DesktopEntry{std::move(id), std::move(wm_class), name, name, shown};
  };
  // Rows are placed so that a weaker rule gives a wrong answer: aaa-hidden-xterm sorts before
  // debian-xterm, b-twin is listed before a-twin, and the id "shared" competes with the class
  // "Shared" of claims-class.
  return DesktopIndex({
      entry("org.xfce.mousepad", "", "Mousepad"),
      entry("org.xfce.mousepad-settings", "", "Text Editor Settings", false),
      entry("debian-xterm", "XTerm", "XTerm"),
      entry("debian-uxterm", "UXTerm", "UXTerm"),
      entry("aaa-hidden-xterm", "XTerm", "Hidden", false),
      entry("b-twin", "Twin", "Twin B"),
      entry("a-twin", "Twin", "Twin A"),
      entry("firefox-esr", "", "Firefox ESR"),
      entry("org.example.Viewer", "", "Picture Viewer"),
      entry("claims-class", "Shared", "Claims"),
      entry("shared", "", "By Id"),
  });
}

TEST(DesktopIndex, MatchesAWindowClassToTheDesktopFileByTheStrongestRuleFirst) {
  const auto index = sample_index();
  struct Case {
    const char* instance;
    const char* wm_class;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"xterm", "XTerm", "debian-xterm"},                  // StartupWMClass; the shown file wins
      {"UXTerm", "Other", "debian-uxterm"},                // StartupWMClass against the instance
      {"x", "Twin", "a-twin"},                             // two claims: the smaller id
      {"x", "Shared", "claims-class"},                     // StartupWMClass beats an equal id
      {"x", "xterm-like", std::nullopt},                   // StartupWMClass is exact
      {"Navigator", "Firefox-ESR", "firefox-esr"},         // the id, ignoring case
      {"mousepad", "Mousepad", "org.xfce.mousepad"},       // the id's last part
      {"viewer", "Picture Viewer", "org.example.Viewer"},  // the Name
      {"nobody", "Nobody", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const DesktopEntry* e = index.match(c.instance, c.wm_class);
    EXPECT_EQ(e ? std::optional(e->id) : std::nullopt, c.expected) << c.instance << ", " << c.wm_class;
  }
}

TEST(DesktopIndex, FindsAnEntryByItsExactId) {
  const auto index = sample_index();
  ASSERT_NE(index.find("org.xfce.mousepad"), nullptr);
  EXPECT_EQ(index.find("org.xfce.mousepad")->name, "Mousepad");
  // Unlike match(), find() takes neither a part of an id nor another case.
  EXPECT_EQ(index.find("org.xfce"), nullptr);
  EXPECT_EQ(index.find("ORG.XFCE.MOUSEPAD"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
}

// ---------------------------------------------------------------------------

TEST(Launch, AProgramWeStartGoesWithoutWhatWeSetForOurselvesAndKeepsWhatTheUserSet) {
  // `users` is the value before the program touches the variable, `here` the one afterwards in
  // this process, `launched` what a started program gets.
  struct Case {
    const char* name;
    std::optional<std::string> users;
    std::string here;
    std::optional<std::string> launched;
  };
  // Only the unset variable takes "ours". An empty value counts as set by the user, so it stays
  // and is passed on.
  const Case cases[] = {
      {"ORTAVO_TEST_OURS", std::nullopt, "ours", std::nullopt},
      {"ORTAVO_TEST_THE_USERS", "theirs", "theirs", "theirs"},
      {"ORTAVO_TEST_THE_USERS_EMPTY", "", "", ""},
  };
  // The guards outlive the loop because the variables must still be in place when the program is
  // launched below.
  std::vector<std::unique_ptr<EnvGuard>> scoped;
  for (const auto& c : cases) {
    scoped.push_back(std::make_unique<EnvGuard>(c.name, c.users));
    desktop::glib::set_own_variable(c.name, "ours");
    EXPECT_STREQ(g_getenv(c.name), c.here.c_str()) << c.name << ": what this process runs with";
  }

  // A real program, launched as the opener launches one, writes down what it got.
  TempDir dir;
  const fs::path script = dir.path() / "record-environment";
  const fs::path written = dir.path() / "environment";
  // The script writes to a side file and renames it, so the awaited file appears only when
  // complete and the polling loop never reads half of it.
  std::ofstream(script) << "#!/bin/sh\nenv > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  using desktop::glib::GFreePtr;
  const GFreePtr<gchar> quoted_script(g_shell_quote(script.c_str())), quoted_file(g_shell_quote(written.c_str()));
  const std::string command = std::string(quoted_script.get()) + " " + quoted_file.get();
  desktop::glib::GObjectPtr<GAppInfo> program(
      g_app_info_create_from_commandline(command.c_str(), "recorder", G_APP_INFO_CREATE_NONE, nullptr));
  ASSERT_TRUE(program);
  GError* raw = nullptr;
  const bool launched = g_app_info_launch(program.get(), nullptr, desktop::glib::launch_context().get(), &raw);
  desktop::glib::GErrorPtr error(raw);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(written) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(written)) << "the program did not run";

  std::map<std::string, std::string> got;
  std::ifstream lines(written);
  // Splits at the first '=' only, so A=b=c gives "b=c" for A. Lines without one, such as the tail
  // of a value that spans lines, are skipped.
  for (std::string line; std::getline(lines, line);)
    if (auto equals = line.find('='); equals != std::string::npos)
      got[line.substr(0, equals)] = line.substr(equals + 1);
  EXPECT_TRUE(got.contains("PATH")) << "the rest of the environment goes along";
  for (const auto& c : cases) {
    auto it = got.find(c.name);
    EXPECT_EQ(it == got.end() ? std::nullopt : std::optional(it->second), c.launched) << c.name;
  }
}

}  // namespace

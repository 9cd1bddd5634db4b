/*
 * Checks the services the shell offers its pages: global shortcuts, start at login and the opening
 * of URLs. A shortcut's text is parsed to a key with modifiers, grabbed from a backend under a
 * page's label, and its presses come back to a callback as JSON; a fake backend stands in for the
 * desktop. For login, an entry is built as text, written to a file, and later read back to tell
 * whether it is on or must be rewritten for the program now running. These tests work on real
 * files in temporary folders and set PATH, HOME and XDG_CONFIG_HOME, which the code under test
 * depends on. The URL check decides by the label of the asking window.
 */
#include "shell/shell_services.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "common/identity.hpp"
#include "desktop/fake/fake_shortcuts.hpp"
#include "run/context.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::ShortcutState;

// Spelling, letter case and order of the modifiers must not matter. "shift+commandorcontrol+G" and
// "Ctrl+Shift+G" both end as "Control+Shift+G", and that one name is what lets the service see
// duplicates.
TEST(Accelerators, ParseIntoOneKeyAndItsModifiers) {
  using namespace desktop;
  struct Case {
    const char* text;
    // For a letter this is the lower-case key, even where the text and the name show a capital;
    // Shift is carried in the modifiers alone.
    std::uint32_t keysym;
    std::uint32_t modifiers;
    const char* name;
  };
  // Two aliases of one modifier fold together, so "Command+Meta+K" becomes "Super+K". Names list
  // modifiers as Control, Alt, Shift, Super, whatever the input order. In "Control++" the first
  // plus separates and the second is the key.
  const Case cases[] = {
      {"CommandOrControl+Shift+G", 'g', kShortcutControl | kShortcutShift, "Control+Shift+G"},
      {"Ctrl+Shift+G", 'g', kShortcutControl | kShortcutShift, "Control+Shift+G"},
      {"Control+Shift+g", 'g', kShortcutControl | kShortcutShift, "Control+Shift+G"},
      {"shift+commandorcontrol+G", 'g', kShortcutControl | kShortcutShift, "Control+Shift+G"},
      {"Alt+Space", 0x20, kShortcutAlt, "Alt+space"},
      {"Option+F5", 0xffc2, kShortcutAlt, "Alt+F5"},
      {"Command+Meta+K", 'k', kShortcutSuper, "Super+K"},
      {"Super+Alt+Control+Shift+1", '1', kShortcutSuper | kShortcutAlt | kShortcutControl | kShortcutShift,
       "Control+Alt+Shift+Super+1"},
      {"Control+Enter", 0xff0d, kShortcutControl, "Control+Return"},
      {"Control++", '+', kShortcutControl, "Control++"},
      {"F12", 0xffc9, 0, "F12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << acc.error();
    EXPECT_EQ(acc->keysym, c.keysym);
    EXPECT_EQ(acc->modifiers, c.modifiers);
    EXPECT_EQ(acc->name, c.name);
  }
}

// Covers empty text, modifiers without a key, an empty part at the end, start or middle, an
// unknown modifier and an unknown key. "Control+" fails where "Control++" passes, because nothing
// follows its separator.
TEST(Accelerators, RefuseWhatIsNotOneKeyWithModifiers) {
  const char* refused[] = {"",        "Control+Shift",           "Control+",  "+G",
                           "Hyper+G", "Control+Shift+NoSuchKey", "Control++G"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(desktop::parse_accelerator(text));
  }
}

// The service over the fake, with each event it sends as "label shortcut state".
struct Shortcuts {
  std::vector<std::string> lines;
  // Points into the backend the service owns, so it is good only while the service lives.
  desktop::fake::FakeShortcuts* fake = nullptr;
  // Declared last and so destroyed first: the callback's target, the list of lines, is still there
  // while the service shuts down.
  std::unique_ptr<shell::ShortcutService> service;
  // The pointer to the fake is taken before ownership moves to the service. The callback captures
  // this object's address, so the struct must stay where it was built.
  Shortcuts() {
    auto backend = std::make_unique<desktop::fake::FakeShortcuts>();
    fake = backend.get();
    service = std::make_unique<shell::ShortcutService>(
        std::move(backend), [this](const std::string& label, const nlohmann::json& p) {
          lines.push_back(label + " " + p["shortcut"].get<std::string>() + " " + p["state"].get<std::string>());
        });
  }
};

// The fake is pressed by the normalised name, but the event carries the text the page registered
// with, so a page can match it against its own string.
TEST(ShortcutService, SendsEachPressAndReleaseToTheRegisteringPage) {
  Shortcuts s;
  ASSERT_TRUE(s.service->add("core", "CommandOrControl+Shift+G"));
  EXPECT_TRUE(s.fake->press("Control+Shift+G", ShortcutState::Pressed));
  EXPECT_TRUE(s.fake->press("Control+Shift+G", ShortcutState::Released));
  EXPECT_EQ(s.lines, (std::vector<std::string>{"core CommandOrControl+Shift+G Pressed",
                                               "core CommandOrControl+Shift+G Released"}));
}

TEST(ShortcutService, RefusesTakenAndDuplicateShortcutsAndKeepsTheOthers) {
  Shortcuts s;
  auto& fake = *s.fake;
  auto& service = *s.service;
  // Must come before the add, which then meets a key combination that is already held.
  fake.hold_elsewhere("Control+Shift+G");
  auto taken = service.add("core", "CommandOrControl+Shift+G");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the shortcut Control+Shift+G is taken by another program");
  ASSERT_TRUE(service.add("core", "Control+Alt+M"));
  // The same shortcut under another spelling is the same shortcut.
  auto twice = service.add("core", "Ctrl+Alt+m");
  ASSERT_FALSE(twice);
  // The message gives the normalised name, not the "Ctrl+Alt+m" that was passed in.
  EXPECT_EQ(twice.error(), "the shortcut Control+Alt+M is already registered");
  // The refused second add must not release or replace the grab made by the first.
  EXPECT_TRUE(fake.grabbed("Control+Alt+M"));
  EXPECT_FALSE(service.add("core", "Control+Nope"));
}

// Ownership goes by label. Removing a shortcut that another page holds reports success but changes
// nothing, so the grab itself has to be checked as well as the result.
TEST(ShortcutService, UnregistersOneAllOrAPagesOwnOnly) {
  Shortcuts s;
  auto& fake = *s.fake;
  {
    auto& service = *s.service;
    ASSERT_TRUE(service.add("core", "Control+Shift+G"));
    ASSERT_TRUE(service.add("core", "Control+Shift+M"));
    ASSERT_TRUE(service.add("settings", "Control+Shift+K"));
    // Another page cannot take away what core holds.
    ASSERT_TRUE(service.remove("settings", "Control+Shift+G"));
    EXPECT_TRUE(fake.grabbed("Control+Shift+G"));
    // Removal goes by the parsed shortcut, so a spelling other than the registered one works too.
    ASSERT_TRUE(service.remove("core", "ctrl+shift+g"));
    EXPECT_FALSE(fake.grabbed("Control+Shift+G"));
    ASSERT_TRUE(service.add("core", "Control+Shift+G"));
    // Core holds G and M at this point; both go, and the one grab left is K, held by settings.
    service.remove_all("core");
    EXPECT_EQ(fake.grab_count(), 1U);
    EXPECT_TRUE(fake.grabbed("Control+Shift+K"));
    // What remove_all let go can be registered again, so no record of it may linger in the
    // service.
    ASSERT_TRUE(service.add("core", "Control+Shift+G"));
  }
}

// Lends a fake that outlives the service which owns its backend.
struct Lent final : desktop::Shortcuts {
  desktop::fake::FakeShortcuts& fake;
  explicit Lent(desktop::fake::FakeShortcuts& f) : fake(f) {}
  // Passes the call straight on, so grabs are counted in the fake outside and can still be read
  // once the service and this wrapper are gone.
  std::expected<void, std::string> grab(const desktop::Accelerator& a,
                                        std::function<void(ShortcutState)> e) override {
    return fake.grab(a, std::move(e));
  }
  void release(const desktop::Accelerator& a) override { fake.release(a); }
};

// The inner scope ends the service while the fake lives on: two grabs inside, none after. The
// empty callback is enough because no key is pressed here.
TEST(ShortcutService, LetsEveryShortcutGoWhenItEnds) {
  desktop::fake::FakeShortcuts fake;
  {
    shell::ShortcutService service(std::make_unique<Lent>(fake), {});
    ASSERT_TRUE(service.add("core", "Control+Shift+G"));
    ASSERT_TRUE(service.add("settings", "Control+Shift+K"));
    EXPECT_EQ(fake.grab_count(), 2U);
  }
  EXPECT_EQ(fake.grab_count(), 0U);
}

// Two layers of escaping apply. Inside the quotes a quote, dollar, backtick or backslash gets a
// backslash, and then each backslash is doubled for the string value, so one backslash in the path
// becomes four. A percent sign is doubled, as a single one would start a field code.
TEST(Autostart, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/ortavo", R"("/usr/bin/ortavo")"},     {"/opt/My Apps/ortavo", R"("/opt/My Apps/ortavo")"},
      {"/opt/a\"b/ortavo", R"("/opt/a\\"b/ortavo")"},  {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"}, {"/opt/100%/ortavo", R"("/opt/100%%/ortavo")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::desktop_exec_argument(c.path), c.exec);
  }
}

// What a desktop reads back from the file: the Exec value unescaped as a
// string, then split as a command line.
TEST(Autostart, TheEntryReadsBackAsTheProgramWithNoArguments) {
  // Holds spaces, quotes, a dollar and a backslash, so both layers of escaping are exercised. It
  // has no percent sign, since neither GLib call below would turn a doubled one back.
  const std::string program = "/opt/My \"Apps\"/$x\\y/ortavo";
  const std::string entry = shell::autostart_entry(run::inner().identity, program);
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(keys, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
  // Undoes the string escapes only; the quoting is still in the value and is undone by
  // g_shell_parse_argv.
  char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  char* name = g_key_file_get_string(keys, "Desktop Entry", "Name", nullptr);
  char* type = g_key_file_get_string(keys, "Desktop Entry", "Type", nullptr);
  ASSERT_NE(exec, nullptr);
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr));
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(std::string(argv[0]), program);
  EXPECT_EQ(std::string(name), identity::kProductName);
  EXPECT_EQ(std::string(type), "Application");
  g_strfreev(argv);
  g_free(exec);
  g_free(name);
  g_free(type);
  g_key_file_free(keys);
}

// An empty or relative XDG_CONFIG_HOME counts as unset, and the folder falls back to .config under
// HOME.
TEST(Autostart, FileLivesUnderTheConfigHomeOrTheHomeConfig) {
  struct Case {
    const char* xdg;  // null: unset
    const char* home;
    const char* file;
  };
  const Case cases[] = {
      {"/tmp/cfg", "/home/u", "/tmp/cfg/autostart/app.id.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/app.id.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/app.id.desktop"},
      {"relative/cfg", "/home/u", "/home/u/.config/autostart/app.id.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    test_support::EnvGuard xdg("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    test_support::EnvGuard home("HOME", std::string(c.home));
    EXPECT_EQ(shell::autostart_file("app.id"), fs::path(c.file));
  }
}

TEST(Autostart, EnableWritesAtomicallyAndTheStateIsReadFromTheFile) {
  test_support::TempDir dir;
  // The autostart folder is not created here, so enabling has to make it.
  const fs::path file = dir.path() / "autostart" / "app.id.desktop";
  EXPECT_EQ(shell::autostart_enabled(file), false);
  ASSERT_TRUE(shell::enable_autostart(file, "[Desktop Entry]\nType=Application\nExec=\"/x\"\n"));
  EXPECT_EQ(shell::autostart_enabled(file), true);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // A file the user hid is present but off.
  {
    // The inner scope closes the stream, which puts the text on disk before the state is read.
    std::ofstream out(file);
    out << "[Desktop Entry]\nType=Application\nExec=\"/x\"\nHidden=true\n";
  }
  EXPECT_EQ(shell::autostart_enabled(file), false);
  // Enabling again replaces the whole file, and the Hidden line goes with it.
  ASSERT_TRUE(shell::enable_autostart(file, "[Desktop Entry]\nType=Application\nExec=\"/x\"\n"));
  EXPECT_EQ(shell::autostart_enabled(file), true);
  ASSERT_TRUE(shell::disable_autostart(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(shell::autostart_enabled(file), false);
  // Disabling what is already off is no failure.
  EXPECT_TRUE(shell::disable_autostart(file));
}

// A missing file gives an empty string, not an error.
std::string slurp(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// Three copies of the program: one on PATH, one elsewhere, one in a folder with a space.
class LoginItem : public ::testing::Test {
protected:
  // The copies need the execute permission, or a search of PATH would pass them over.
  void SetUp() override {
    for (const fs::path& dir : {bin, other, spaced}) {
      fs::create_directories(dir);
      std::ofstream(dir / "ortavo") << "#!/bin/sh\n";
      fs::permissions(dir / "ortavo", fs::perms::owner_all);
    }
  }
  // Gives the first word of the Exec command with escapes and quoting undone, or an empty string
  // if the file, the key or the parse fails. The frees need no checks, as GLib accepts null there.
  std::string exec_of(const fs::path& file) {
    GKeyFile* keys = g_key_file_new();
    std::string exec;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar* value = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
      gchar** argv = nullptr;
      if (value && g_shell_parse_argv(value, nullptr, &argv, nullptr)) exec = argv[0];
      g_strfreev(argv);
      g_free(value);
    }
    g_key_file_free(keys);
    return exec;
  }
  // Members are built in the order declared: the folders need this directory, and PATH needs the
  // first folder, so the order must stay.
  test_support::TempDir dir;
  fs::path bin = dir.path() / "bin", other = dir.path() / "build", spaced = dir.path() / "My Apps";
  test_support::EnvGuard path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

// Linux adds " (deleted)" to the link once the binary is unlinked or replaced, and running_program
// has to drop it. The copy in "build" keeps its full path, because its bare name would start the
// one in "bin".
TEST_F(LoginItem, StartsTheProgramByNameWhereThePathFindsItElseByItsPath) {
  struct Case {
    std::string link;  // /proc/self/exe
    std::string program;
  };
  const Case cases[] = {
      {(bin / "ortavo").string(), "ortavo"},
      {(bin / "ortavo").string() + " (deleted)", "ortavo"},
      {(other / "ortavo").string(), (other / "ortavo").string()},
      {(other / "ortavo").string() + " (deleted)", (other / "ortavo").string()},
      {(spaced / "ortavo").string(), (spaced / "ortavo").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(shell::login_program(shell::running_program(c.link)), c.program);
  }
}

// Mending compares what the entry starts with what is running. An entry "ortavo" is right for the
// copy in "bin" but wrong for the one in "My Apps", though the name is found on PATH in both
// cases.
TEST_F(LoginItem, AnEntryForAnotherOrAMissingProgramIsMendedAndARightOneLeftAlone) {
  const fs::path file = dir.path() / "autostart" / "app.id.desktop";
  const auto identity = run::inner().identity;
  struct Case {
    const char* what;
    std::string entry;  // empty: no file
    fs::path running;
    bool mended;
    std::string exec;  // the program started afterwards
  };
  const auto entry = [&](const fs::path& program) { return shell::autostart_entry(identity, program.string()); };
  // Names the wrong program on purpose: an entry the user turned off must stay as it is even then.
  const std::string hidden = entry(other / "ortavo") + "Hidden=true\n";
  const Case cases[] = {
      {"a start from another path", entry(other / "ortavo"), bin / "ortavo", true, "ortavo"},
      {"the binary went while it ran", entry("/gone/ortavo (deleted)"), bin / "ortavo", true, "ortavo"},
      {"a name PATH does not find", entry("ortavo-old"), other / "ortavo", true, (other / "ortavo").string()},
      {"a start from a folder with a space", entry("ortavo"), spaced / "ortavo", true,
       (spaced / "ortavo").string()},
      {"by name and right", entry("ortavo"), bin / "ortavo", false, "ortavo"},
      {"by path and right", entry(spaced / "ortavo"), spaced / "ortavo", false, (spaced / "ortavo").string()},
      {"turned off", hidden, bin / "ortavo", false, (other / "ortavo").string()},
      {"no entry", "", bin / "ortavo", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, so that "no entry" really starts without a file.
    fs::remove(file);
    if (!c.entry.empty()) {
      ASSERT_TRUE(shell::enable_autostart(file, c.entry));
    }
    auto mended = shell::mend_autostart(file, identity, c.running);
    ASSERT_TRUE(mended) << mended.error();
    // Two levels: the outer result tells whether mending failed, the inner one has a value only
    // when the file was rewritten.
    EXPECT_EQ(mended->has_value(), c.mended);
    EXPECT_EQ(exec_of(file), c.exec);
    if (c.mended) {
      EXPECT_EQ(slurp(file), entry(c.exec));
    } else if (!c.entry.empty()) {
      // Compares the whole text, so even a rewrite that starts the same program would show.
      EXPECT_EQ(slurp(file), c.entry);
    } else {
      // Mending must not turn autostart on for someone who has no entry.
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// TryExec holds the plain path, without the quotes that Exec needs. The newlines in the search
// text make sure a whole line matches.
TEST(Autostart, TheEntryNamesItsProgramToTryAndItsIcon) {
  const std::string entry = shell::autostart_entry(run::inner().identity, "/opt/My Apps/ortavo");
  EXPECT_NE(entry.find("\nTryExec=/opt/My Apps/ortavo\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + std::string(identity::kAppIdentifier) + "\n"), std::string::npos) << entry;
}

// Each label has its own hosts: settings may open the two public services, core the product's
// website, and toast nothing. The scheme and host ignore letter case, and port 443 passes as the
// https default while 8443 does not.
TEST(UrlOpener, OpensOnlyHttpsUrlsOfTheWindowsOwnHosts) {
  const shell::Context context = run::inner();
  const std::string site = std::string("https://") + identity::kWebsiteHost;
  struct Case {
    std::string url;
    bool settings, core;
  };
  const std::vector<Case> cases = {
      {"https://platform.openai.com/api-keys", true, false},
      {"https://PLATFORM.OpenAI.com/api-keys", true, false},
      {"https://github.com:443/x", true, false},
      {"https://github.com:8443/x", false, false},
      {"https://github.com./x", false, false},
      {"https://github.com\\@evil.com/", false, false},
      {"https://evil.com\\@github.com/", false, false},
      {"https://github.com%2eevil.com/", false, false},
      {"javascript:alert(1)//https://github.com/", false, false},
      {"file:///etc/passwd", false, false},
      {"HTTPS://github.com/x", true, false},
      {" https://github.com/x", false, false},
      {"https://github.com", true, false},
      {"github.com/x", false, false},
      {"", false, false},
      {site + "/", false, true},
      {site + "@evil.com/", false, false},
      {"https://user@github.com/", false, false},
      {"https://github.com/\tx", false, false},
      {"https://github.com/x y", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(bool(shell::check_open_url(context, "settings", c.url)), c.settings);
    EXPECT_EQ(bool(shell::check_open_url(context, "core", c.url)), c.core);
    EXPECT_FALSE(shell::check_open_url(context, "toast", c.url));
  }
  // The refusal repeats the URL, so the message alone tells the page what was turned down.
  auto refused = shell::check_open_url(context, "core", "https://example.com/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the URL https://example.com/ may not be opened from this window");
}

}  // namespace

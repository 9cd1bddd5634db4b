/*
 * Pins what the context from run::inner() grants and defines, mostly by asking the shell's own
 * lookup functions the questions a page's request would raise. One context is built at first use
 * and shared read-only, so the tests can run in any order. Tables of allowed and refused inputs go
 * through permitted, url_in_scope and page_may_emit, while one test walks the raw permission rows
 * and compares them with shell::operations(). Window and identity fields are compared directly, so
 * changing one in the context means changing the expected value here too.
 */
#include "run/context.hpp"
#include "common/identity.hpp"
#include "shell/context.hpp"
#include "shell/operations.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using shell::open_url_scope;
using shell::page_may_emit;
using shell::permitted;
using shell::url_in_scope;

// Built on the first call and returned by reference from then on, so references into it, such as
// the windows list, stay valid throughout a test.
const shell::Context& context() {
  static const shell::Context c = run::inner();
  return c;
}

// Each row gives the expected answer for core, settings and toast, in that order. Names are
// matched as whole text: "store.get" is granted to core, yet "store.*" and the empty name are
// granted to nobody.
TEST(ApplicationContext, GivesEachShellOperationOnlyToItsWindows) {
  struct Case {
    const char* operation;
    bool core, settings, toast;
  };
  const Case cases[] = {
      {"store.get", true, true, false},
      {"store.set", true, true, false},
      {"store.load", true, true, false},
      {"store.save", true, true, false},
      {"opener.open_url", true, true, false},
      {"autostart.enable", true, true, false},
      {"autostart.disable", false, true, false},
      {"autostart.is_enabled", false, true, false},
      {"clipboard.write_text", true, false, false},
      {"shortcuts.register", true, false, false},
      {"shortcuts.unregister", true, false, false},
      {"shortcuts.unregister_all", true, false, false},
      {"event.emit_to", true, true, true},
      // Facilities and operations the shell does not have are nobody's: one
      // it gains is granted only by a row of its own.
      {"fetch.fetch", false, false, false},
      {"event.emit", false, false, false},
      {"event.listen", false, false, false},
      {"app.version", false, false, false},
      {"path.join", false, false, false},
      {"window.is_visible", false, false, false},
      {"menu.popup", false, false, false},
      {"tray.set_menu", false, false, false},
      {"clipboard.read_text", false, false, false},
      {"fs.read_file", false, false, false},
      {"shell.execute", false, false, false},
      {"window.close", false, false, false},
      {"", false, false, false},
      {"store.*", false, false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since every row fails at the same source line.
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(permitted(context(), c.operation, "core"), c.core);
    EXPECT_EQ(permitted(context(), c.operation, "settings"), c.settings);
    EXPECT_EQ(permitted(context(), c.operation, "toast"), c.toast);
  }
}

// Multisets keep repeats, so an operation granted by two permission rows but served once makes the
// comparison fail, where plain sets would hide it.
TEST(ApplicationContext, GrantsExactlyTheOperationsTheShellServesEachOnceToItsOwnWindows) {
  std::multiset<std::string> granted;
  for (const shell::Permission& row : context().permissions) {
    granted.insert(row.operations.begin(), row.operations.end());
    // A row without windows would grant its operations to nobody and still satisfy the comparison
    // with the served list.
    EXPECT_FALSE(row.windows.empty());
    // A label that names no defined window would otherwise go unnoticed, because the comparison
    // below looks at operation names only.
    for (const std::string& label : row.windows)
      EXPECT_TRUE(std::ranges::any_of(context().windows, [&](const auto& w) { return w.label == label; }))
          << label;
  }
  std::multiset<std::string> served;
  for (const shell::Operation& op : shell::operations()) served.emplace(op.name);
  EXPECT_EQ(granted, served) << "a row without a handler, or a handler without a row";
  // Equality alone would accept a name that appears twice on both sides. The set drops repeats, so
  // the sizes agree only when each name is served once, and by the equality above granted once.
  EXPECT_EQ(std::set<std::string>(served.begin(), served.end()).size(), served.size());
}

// The three operations together cover every window: event.emit_to is granted to all three,
// clipboard.write_text to core and autostart.disable to settings. A lookup that ignored case or
// trimmed spaces would therefore let at least one of these labels through.
TEST(ApplicationContext, GrantsNothingToALabelThatIsNotExactlyAWindowsLabel) {
  for (const char* label : {"Core", "core ", "", "SETTINGS", "toast\n"}) {
    // The quotes make the empty label and the trailing space visible in a failure message.
    SCOPED_TRACE(std::string("\"") + label + "\"");
    EXPECT_FALSE(permitted(context(), "event.emit_to", label));
    EXPECT_FALSE(permitted(context(), "clipboard.write_text", label));
    EXPECT_FALSE(permitted(context(), "autostart.disable", label));
  }
}

TEST(ApplicationContext, FetchesOverHttpsAnywhereButOverPlainHttpOnlyFromTheLoopbackHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat", true},
      {"https://example.com/", true},
      {"https://example.com", true},
      {"HTTPS://Example.COM/x", true},
      {"https://example.com:443/x", true},
      {"http://localhost:8080/x", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:65535/v1", true},
      {"http://192.168.1.5/", false},
      {"http://192.168.1.5:8080/", false},
      {"http://example.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost:80@evil.com/", false},
      {"http://127.0.0.1@evil.com:8080/", false},
      {"ftp://localhost:21/", false},
      {"ws://localhost:8080/", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The fetch scope belongs to the whole context and takes no window label, unlike the scope for
    // opening pages.
    EXPECT_EQ(url_in_scope(context().fetch_scope, c.url), c.allowed);
  }
}

TEST(ApplicationContext, OpensProviderKeyPagesFromSettingsAndOnlyTheProductSiteFromCore) {
  const std::string site = std::string("https://") + identity::kWebsiteHost;
  struct Case {
    // Owns its text because several rows are joined at run time from the site host; a pointer into
    // those temporaries would dangle.
    std::string url;
    bool settings, core, toast;
  };
  const std::vector<Case> cases = {
      {"https://platform.openai.com/api-keys", true, false, false},
      {"https://console.anthropic.com/settings/keys", true, false, false},
      {"https://aistudio.google.com/app/apikey", true, false, false},
      {"https://github.com/x", true, false, false},
      {"https://github.com", true, false, false},
      // The user part does not change the host.
      {"https://user@platform.openai.com/", true, false, false},
      {"http://platform.openai.com/api-keys", false, false, false},
      {"https://platform.openai.com.evil.com/", false, false, false},
      {"https://evil.com/https://github.com/", false, false, false},
      {"https://github.com@evil.com/", false, false, false},
      {"https://example.com/", false, false, false},
      {site + "/", false, true, false},
      {site + "/help/install", true, true, false},
      {std::string("http://") + identity::kWebsiteHost + "/", false, false, false},
      {std::string("https://www.") + identity::kWebsiteHost + "/", false, false, false},
      {site + ".evil.com/", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The scope is picked by window label before the URL is matched. Settings gets the site's
    // "/help/install" page but not its root, core gets both, and toast matches no row, in line
    // with its lack of the opener.open_url grant.
    EXPECT_EQ(url_in_scope(open_url_scope(context(), "settings"), c.url), c.settings);
    EXPECT_EQ(url_in_scope(open_url_scope(context(), "core"), c.url), c.core);
    EXPECT_EQ(url_in_scope(open_url_scope(context(), "toast"), c.url), c.toast);
  }
}

// Permission depends on event, sender and receiver together. Core sends toast-state and core-ready
// to toast, and toast sends toast-action and toast-ready to core; the refused rows alter the
// sender, the receiver, both, or the letter case of the name.
TEST(ApplicationContext, LetsPagesSendOnlyTheirFourEventsAndOnlyInTheirDirection) {
  struct Case {
    const char* event;
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"ortavo://toast-state", "core", "toast", true},      {"ortavo://core-ready", "core", "toast", true},
      {"ortavo://toast-action", "toast", "core", true},     {"ortavo://toast-ready", "toast", "core", true},
      {"ortavo://toast-state", "toast", "core", false},     {"ortavo://toast-state", "toast", "toast", false},
      {"ortavo://toast-state", "settings", "toast", false}, {"ortavo://toast-action", "core", "toast", false},
      {"ortavo://toast-action", "settings", "core", false}, {"ortavo://core-ready", "toast", "core", false},
      {"ortavo://toast-ready", "core", "toast", false},     {"ortavo://toast-state", "core", "settings", false},
      {"ortavo://Toast-State", "core", "toast", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.from + " -> " + c.to);
    EXPECT_EQ(page_may_emit(context(), c.event, c.from, c.to), c.allowed);
  }
}

// Tries the seven events with all nine sender and receiver pairs, 63 checks in all, including a
// page that sends to itself.
TEST(ApplicationContext, LetsNoPageForgeANativeEvent) {
  const char* labels[] = {"core", "settings", "toast"};
  for (const char* event : {"ortavo://menu-pick", "ortavo://selection-gesture", "ortavo://double-copy",
                            "ortavo://dismiss", "ortavo://button-click", "ortavo://tray", "ortavo://service"})
    for (const char* from : labels)
      for (const char* to : labels) {
        SCOPED_TRACE(std::string(event) + " " + from + " -> " + to);
        EXPECT_FALSE(page_may_emit(context(), event, from, to));
      }
}

TEST(ApplicationContext, DefinesTheThreeWindowsWithOnlyTheTinyCoreWindowVisible) {
  struct Expected {
    const char* label;
    const char* page;
    const char* title;
    int width, height;
    // No value means the definition sets no position, which differs from the core window's
    // explicit 0, 0.
    std::optional<std::pair<int, int>> position;
    // The rows below fill these eight flags by position, so two swapped flags would still compile
    // and only change what is expected.
    bool visible, focus, decorations, transparent, resizable, always_on_top, all_workspaces, skip_taskbar;
  };
  const Expected expected[] = {
      {"core", "core.html", "Ortavo Core", 2, 2, std::pair{0, 0}, true, false, false, true, false, true, true,
       true},
      {"settings", "settings.html", "Ortavo", 760, 820, std::nullopt, false, true, true, false, true, false, false,
       false},
      {"toast", "toast.html", "Ortavo", 420, 160, std::nullopt, false, false, false, true, true, true, false,
       true},
  };
  const auto& windows = context().windows;
  // Stops the test here on a wrong count, because the loop indexes three entries and would read
  // past the end of a shorter list. The order of the windows is checked as well, since entries are
  // compared by index.
  ASSERT_EQ(windows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Expected& e = expected[i];
    const shell::WindowDef& w = windows[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.position, e.position);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.focus, e.focus);
    // Expected to be the same for all three windows, so it has no column. Core and toast must be
    // focusable even though their focus flag is false.
    EXPECT_TRUE(w.focusable);
    EXPECT_FALSE(w.centered);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.resizable, e.resizable);
    // Maximizable, minimizable and closable have no columns of their own and must follow
    // resizable: all false for core, all true for settings and toast.
    EXPECT_EQ(w.maximizable, e.resizable);
    EXPECT_EQ(w.minimizable, e.resizable);
    EXPECT_EQ(w.closable, e.resizable);
    EXPECT_EQ(w.always_on_top, e.always_on_top);
    EXPECT_EQ(w.all_workspaces, e.all_workspaces);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_TRUE(w.drag_drop);
  }
}

TEST(ApplicationContext, NamesTheProductItsVersionAndItsDescription) {
  const shell::Identity& id = context().identity;
  EXPECT_EQ(id.product_name, "Ortavo");
  EXPECT_EQ(id.version, "1.0.2");
  EXPECT_EQ(id.description, "Ortavo for Linux: fix grammar and rewrite the text you select, in any app.");
  // Only the shape is checked, against the whole text: a lowercase or numeric first part, then at
  // least one more part after a dot, where capitals and hyphens are allowed. "org.Some-app" would
  // match; "org" and "org..app" would not.
  EXPECT_THAT(id.identifier, ::testing::MatchesRegex("[a-z0-9]+(\\.[A-Za-z0-9-]+)+"));
}

}  // namespace

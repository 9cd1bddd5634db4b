/*
 * Checks how a command from a page is accepted or refused before and while its body runs. A call
 * finds its row by name, has its JSON arguments read key by key, and is then matched against the
 * window label; prepare joins the last two steps and run_body turns what a body throws into an
 * error. The command table, the list of bodies and the windows written out here must agree, so a
 * new command needs an entry in each. Refusals share one fixed text, which is how the tests tell
 * them from argument errors.
 */
#include "commands/allow_list.hpp"
#include "commands/handler.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using commands::Check;
using commands::find_command;
using commands::guard;
using commands::kNotAvailable;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The full set of window labels. The tests pair each command with each of them, so a new window
// has to be added here to be covered.
const std::vector<std::string> kLabels = {"core", "settings", "toast"};

// The windows each command may be called from, written out apart from the table under test.
const std::map<std::string, std::set<std::string>>& designed_windows() {
  // The sets and the table are local statics, built on the first call, so the returned reference
  // stays valid for the rest of the run.
  static const std::set<std::string> any = {"core", "settings", "toast"};
  static const std::set<std::string> core = {"core"};
  static const std::set<std::string> settings = {"settings"};
  static const std::set<std::string> pages = {"core", "settings"};
  // The rows split into 10 for any window, 2 for settings, 5 for both pages and 17 for core, 34
  // together. Adding or removing a command also changes the counts asserted in the tests below.
  static const std::map<std::string, std::set<std::string>> table = {
      {"diag_log", any},
      {"ax_trusted", any},
      {"ax_prompt", any},
      {"show_settings", any},
      {"frontmost_app", any},
      {"running_apps", any},
      {"show_panel", any},
      {"hide_panel", any},
      {"session_kind", any},
      {"tray_shown", any},
      {"secure_input_enabled", settings},
      {"app_names", settings},
      {"secret_get", pages},
      {"secret_set", pages},
      {"secret_delete", pages},
      {"http_request", pages},
      {"device_install_id", pages},
      {"set_desktop_config", core},
      {"front_app_excluded", core},
      {"set_paused", core},
      {"set_tray_labels", core},
      {"set_tray_status", core},
      {"set_tray_actions", core},
      {"show_menu", core},
      {"show_button", core},
      {"hide_button", core},
      {"services_ready", core},
      {"service_result", core},
      {"read_selection", core},
      {"copy_selection", core},
      {"clipboard_text", core},
      {"copy_menu_enabled", core},
      {"replace_selection", core},
      {"undo_in_front_app", core},
  };
  return table;
}

const commands::CommandSpec& spec(std::string_view name) {
  const commands::CommandSpec* found = find_command(name);
  // An unknown name in a test row ends that test with a message instead of dereferencing a null
  // pointer.
  if (!found) throw std::runtime_error("no command " + std::string(name));
  return *found;
}

std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST(AllowList, AnswersEveryCommandFromEveryWindowAsItsRowAllows) {
  // A std::map drops a repeated key silently. The size check would show a command listed twice
  // here, or one forgotten.
  ASSERT_EQ(designed_windows().size(), 34u);
  for (const auto& [name, allowed] : designed_windows()) {
    // guard answers an unknown name just as it answers a forbidden window, so a missing command
    // has to be ruled out first.
    ASSERT_NE(find_command(name), nullptr) << name;
    for (const std::string& label : kLabels) {
      SCOPED_TRACE(name + " from " + label);
      // Rows checked in their body still stand in the guard with the same windows.
      if (allowed.contains(label))
        EXPECT_TRUE(guard(label, name).has_value());
      else
        EXPECT_EQ(error_of(guard(label, name)), kNotAvailable);
    }
  }
}

TEST(AllowList, HoldsThirtyFourDistinctNamesOfWhichTwentyTwoGoThroughTheGuardAndTwoCheckInTheirBody) {
  std::set<std::string_view> names;
  std::map<Check, int> checks;
  // `names` counts distinct names while the table's size counts rows; both being 34 means that no
  // name appears twice.
  for (const auto& row : commands::command_table()) {
    names.insert(row.name);
    ++checks[row.check];
  }
  EXPECT_EQ(commands::command_table().size(), 34u);
  EXPECT_EQ(names.size(), 34u);
  // 22, 2 and 10 add up to 34, so no row can carry another kind of check.
  EXPECT_EQ(checks[Check::Guard], 22);
  EXPECT_EQ(checks[Check::Body], 2);
  EXPECT_EQ(checks[Check::Nobody], 10);
  // These two are passed on by prepare from any window, so their bodies must make the window check
  // themselves. Moving another command to this kind needs the same check in its body.
  EXPECT_EQ(spec("secure_input_enabled").check, Check::Body);
  EXPECT_EQ(spec("set_tray_actions").check, Check::Body);
}

// The condition holds both ways. Marking a row Nobody opens it to the toast window, and any other
// kind must keep the toast out.
TEST(AllowList, LetsTheToastWindowCallExactlyTheCommandsNobodyChecks) {
  for (const auto& row : commands::command_table()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(guard("toast", row.name).has_value(), row.check == Check::Nobody);
  }
}

TEST(AllowList, GivesEveryCommandExactlyOneBody) {
  std::map<std::string_view, int> bodies;
  for (const auto& entry : commands::bodies()) {
    EXPECT_NE(entry.body, nullptr) << entry.name;
    ++bodies[entry.name];
  }
  // The size has to be checked before the loop below, because bodies[row.name] inserts a missing
  // name with count 0 and would change it. A body for a name outside the table shows up here; a
  // command without a body shows up there as 0.
  EXPECT_EQ(bodies.size(), 34u);
  for (const auto& row : commands::command_table()) EXPECT_EQ(bodies[row.name], 1) << row.name;
}

// Names are compared byte for byte, with no trimming and no folding of case. An unknown name gets
// the same refusal as a forbidden window, so the answer does not reveal which names exist.
TEST(AllowList, RefusesAndDoesNotFindANameOutsideTheTableOrDifferingInCaseOrBlanks) {
  for (const char* name : {"no_such_command", "", "Diag_log", "DIAG_LOG", "diag_log ", " diag_log",
                           "read_selection\n", "Read_Selection"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    EXPECT_EQ(find_command(name), nullptr);
    for (const std::string& label : kLabels) EXPECT_EQ(error_of(guard(label, name)), kNotAvailable);
  }
}

TEST(AllowList, RefusesALabelThatIsNotExactlyAWindowsLabel) {
  // diag_log is allowed from every window, so only the label can refuse it.
  for (const char* label : {"Core", "", "core ", " core", "CORE", "settings\n", "toasts", "any"}) {
    SCOPED_TRACE(std::string("\"") + label + "\"");
    EXPECT_EQ(error_of(guard(label, "diag_log")), kNotAvailable);
    // A core-only command as well, so that a near miss such as "Core" or "core " is not taken for
    // the one window that may call it.
    EXPECT_EQ(error_of(guard(label, "read_selection")), kNotAvailable);
  }
}

// Pages receive this exact text, and the tests below rely on it to tell a refusal from an argument
// error, so a change of wording is a change of behaviour.
TEST(AllowList, RefusesWithOneFortySixByteText) {
  EXPECT_EQ(kNotAvailable, "that command is not available from this window");
  EXPECT_EQ(kNotAvailable.size(), 46u);
}

// --- argument reading -------------------------------------------------------

struct ArgCase {
  const char* what;
  const char* command;
  // JSON text, parsed in the loop. It need not be an object: some rows pass an array, a string or
  // null.
  const char* args;
  const char* failing_key;   // nullptr: accepted
  // Rows that leave this out are checked for the key and the command alone.
  const char* message = "";  // a part of the reader's message passed on
};

// Optional keys treat absent and null alike, while required keys refuse both. Integer keys go by
// JSON type and range: `sourceId` takes 0 to 18446744073709551615 but not 1.0, and `after` ends at
// 9223372036854775807. A number past 64 bits, such as 18446744073709551616, is parsed as floating
// point and refused as `until`. Arguments that are no object count as having no keys, so they fail
// only where a key is required.
const ArgCase kArgCases[] = {
    {"strings where strings are due", "diag_log", R"({"label":"core","line":"hi"})", nullptr},
    {"a number for a string", "diag_log", R"({"label":"core","line":5})", "line", "expected a string"},
    {"a missing required key", "diag_log", R"({"label":"core"})", "line"},
    {"null for a required key", "secret_get", R"({"name":null})", "name"},
    {"extra keys", "diag_log", R"({"label":"a","line":"b","more":{"x":[1]},"LINE":3})", nullptr},
    {"an integer for a number", "show_panel", R"({"label":"toast","height":120,"rtl":false})", nullptr},
    {"a fraction for a number", "show_panel", R"({"label":"toast","height":120.5,"rtl":true})", nullptr},
    {"a string for a number", "show_panel", R"({"label":"toast","height":"120","rtl":true})", "height"},
    {"0 for a boolean", "show_panel", R"({"label":"toast","height":1,"rtl":0})", "rtl", "expected a boolean"},
    {"an array of strings", "app_names", R"({"bundleIds":["org.a","org.b*"]})", nullptr},
    {"a number inside the strings", "app_names", R"({"bundleIds":["org.a",1]})", "bundleIds"},
    {"one string for the strings", "app_names", R"({"bundleIds":"org.a"})", "bundleIds"},
    {"secret value missing", "secret_set", R"({"name":"k"})", "value"},
    {"a request object", "http_request", R"({"request":{"method":"GET","url":"https://x/","headers":[]}})",
     nullptr},
    {"a request without its method", "http_request", R"({"request":{"url":"https://x/","headers":[]}})",
     "request"},
    {"a request string", "http_request", R"({"request":"https://x/"})", "request"},
    {"a request null", "http_request", R"({"request":null})", "request"},
    {"install id without nonce", "device_install_id", R"({})", nullptr},
    {"install id with nonce", "device_install_id", R"({"nonce":"n1"})", nullptr},
    {"install id with null nonce", "device_install_id", R"({"nonce":null})", nullptr},
    {"install id with a number nonce", "device_install_id", R"({"nonce":7})", "nonce"},
    {"a whole config", "set_desktop_config",
     R"({"config":{"floatingButton":true,"buttonDelayMs":400,"doubleCopy":false,"excluded":[]}})", nullptr},
    {"a config without excluded", "set_desktop_config",
     R"({"config":{"floatingButton":true,"buttonDelayMs":400,"doubleCopy":false}})", "config",
     "missing field `excluded`"},
    {"a config with a fractional delay", "set_desktop_config",
     R"({"config":{"floatingButton":true,"buttonDelayMs":400.5,"doubleCopy":false,"excluded":[]}})", "config",
     "u64"},
    {"a config that is an array", "set_desktop_config", R"({"config":[]})", "config"},
    {"no config", "set_desktop_config", R"({})", "config"},
    {"until forever", "set_paused", R"({"until":"forever"})", nullptr},
    {"until a moment", "set_paused", R"({"until":1700000000000})", nullptr},
    {"until the largest moment", "set_paused", R"({"until":18446744073709551615})", nullptr},
    {"until null", "set_paused", R"({"until":null})", nullptr},
    {"until absent", "set_paused", R"({})", nullptr},
    {"until Forever", "set_paused", R"({"until":"Forever"})", "until", "Until"},
    {"until forever with a blank", "set_paused", R"({"until":"forever "})", "until"},
    {"until negative", "set_paused", R"({"until":-1})", "until"},
    {"until fractional", "set_paused", R"({"until":1.5})", "until"},
    {"until true", "set_paused", R"({"until":true})", "until"},
    {"until beyond 64 bits", "set_paused", R"({"until":18446744073709551616})", "until"},
    {"tray labels as an array", "set_tray_labels", R"({"labels":[]})", "labels"},
    {"tray status without line", "set_tray_status", R"({})", "line"},
    {"tray actions as an object", "set_tray_actions", R"({"items":{}})", "items"},
    {"menu without x and y", "show_menu", R"({"items":[]})", nullptr},
    {"menu with null x and y", "show_menu", R"({"items":[],"x":null,"y":null})", nullptr},
    {"menu with a string x", "show_menu", R"({"items":[],"x":"1"})", "x"},
    {"menu items with unknown keys and nulls", "show_menu",
     R"({"items":[{"id":"a","icon":"x","key":null,"children":null},{}]})", nullptr},
    {"a menu item with a number title", "show_menu", R"({"items":[{"id":"a","title":1}]})", "items",
     "expected a string"},
    {"a menu item with a string enabled", "show_menu", R"({"items":[{"enabled":"yes"}]})", "items",
     "expected a boolean"},
    {"a menu item with a null id", "show_menu", R"({"items":[{"id":null}]})", "items"},
    {"a menu item that is a string", "show_menu", R"({"items":["a"]})", "items"},
    {"a bad item deep in a submenu", "show_menu", R"({"items":[{"children":[{"children":[{"separator":1}]}]}]})",
     "items"},
    {"button at a point", "show_button", R"({"x":10.5,"y":-20})", nullptr},
    {"button without y", "show_button", R"({"x":10})", "y"},
    {"service result with id only", "service_result", R"({"id":"s1"})", nullptr},
    {"service result with a number error", "service_result", R"({"id":"s1","text":null,"error":1})", "error"},
    {"after negative", "clipboard_text", R"({"after":-5})", nullptr},
    {"after the smallest i64", "clipboard_text", R"({"after":-9223372036854775808})", nullptr},
    {"after absent", "clipboard_text", R"({})", nullptr},
    {"after fractional", "clipboard_text", R"({"after":1.5})", "after"},
    {"after beyond i64", "clipboard_text", R"({"after":9223372036854775808})", "after", "i64"},
    {"sourceId null", "replace_selection", R"({"text":"t","sourceId":null})", nullptr},
    {"sourceId absent", "replace_selection", R"({"text":"t"})", nullptr},
    {"sourceId zero", "replace_selection", R"({"text":"t","sourceId":0})", nullptr},
    {"sourceId the largest u64", "replace_selection", R"({"text":"t","sourceId":18446744073709551615})", nullptr},
    {"sourceId -1", "replace_selection", R"({"text":"t","sourceId":-1})", "sourceId", "u64"},
    {"sourceId 1.5", "replace_selection", R"({"text":"t","sourceId":1.5})", "sourceId", "u64"},
    {"sourceId 1.0", "replace_selection", R"({"text":"t","sourceId":1.0})", "sourceId"},
    {"sourceId as a string", "undo_in_front_app", R"({"sourceId":"1"})", "sourceId"},
    {"args an array", "diag_log", R"([])", "label"},
    {"args an array with only optional keys", "device_install_id", R"(["nonce"])", nullptr},
    {"args null", "show_button", R"(null)", "x"},
    {"args a string, no keys read", "read_selection", R"("x")", nullptr},
};

TEST(ReadArgs, AcceptsOrRefusesEachArgumentAsItsTypeSaysAndNamesCommandAndKey) {
  for (const ArgCase& c : kArgCases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.what);
    // `spec` supplies the keys and their types, and only those are looked up. That is why unknown
    // keys such as "LINE" pass unnoticed.
    auto read = commands::read_args(spec(c.command), json::parse(c.args));
    if (!c.failing_key) {
      // The streamed error is evaluated only when the check fails, so error() is never called on a
      // successful read.
      EXPECT_TRUE(read.has_value()) << read.error();
      continue;
    }
    ASSERT_FALSE(read.has_value());
    // The back-quotes matter for short keys: a bare x could match inside another word of the
    // message.
    EXPECT_THAT(read.error(), HasSubstr(std::string("`") + c.failing_key + "`"));
    EXPECT_THAT(read.error(), HasSubstr(c.command));
    EXPECT_THAT(read.error(), HasSubstr(c.message));
    // An argument error must not contain the refusal text, or a page could take a malformed call
    // for a forbidden one.
    EXPECT_THAT(read.error(), Not(HasSubstr(std::string(kNotAvailable))));
  }
}

TEST(ReadArgs, LetsTheFirstFailingKeyInTableOrderDecideTheError) {
  struct Case {
    const char* command;
    const char* args;
    const char* decides;
    const char* also_wrong;
  };
  // json keeps object keys sorted, so most rows would also pass if keys were read in that order.
  // The last row separates the two: sourceId sorts before text, yet the missing text decides
  // because its row in the table comes first.
  const Case cases[] = {
      {"diag_log", R"({"line":2,"label":1})", "label", "line"},
      {"diag_log", R"({"line":2})", "label", "line"},
      {"show_panel", R"({"rtl":"no","height":"no","label":"toast"})", "height", "rtl"},
      {"show_menu", R"({"y":"no","x":"no"})", "items", "x"},
      {"show_menu", R"({"items":[],"y":"no","x":"no"})", "x", "y"},
      {"replace_selection", R"({"sourceId":-1})", "text", "sourceId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto read = commands::read_args(spec(c.command), json::parse(c.args));
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error(), HasSubstr(std::string("`") + c.decides + "`"));
    // Reading stops at the first failure, so the second wrong key must not be mentioned at all.
    EXPECT_THAT(read.error(), Not(HasSubstr(std::string("`") + c.also_wrong + "`")));
  }
}

TEST(ReadArgs, HandsTheBodiesTheValuesReadWithAbsentAndNullOptionalsAsNone) {
  // Turns a failed read into an exception that carries its message, so the checks below can use
  // the values directly. The arguments are returned by value and do not depend on the local
  // result.
  auto read = [](const char* command, const char* args) {
    auto r = commands::read_args(spec(command), json::parse(args));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  };
  EXPECT_EQ(read("diag_log", R"({"label":"core","line":"hi"})").get<std::string>("line"), "hi");
  // The JSON holds the integer 120 and the body asks for a double; number keys accept both forms.
  EXPECT_EQ(read("show_panel", R"({"label":"t","height":120,"rtl":true})").get<double>("height"), 120.0);

  // `get` is for required keys and `opt` for optional ones. An absent x and a null y both come
  // back as none, so a body cannot tell the two apart.
  auto menu = read("show_menu", R"({"items":[{"id":"a"}]})");
  EXPECT_EQ(menu.opt<double>("x"), std::nullopt);
  EXPECT_EQ(menu.opt<double>("y"), std::nullopt);
  // Menu items are checked while reading but handed over as the JSON they came in, without
  // defaults filled in.
  EXPECT_EQ(menu.get<json>("items"), json::parse(R"([{"id":"a"}])"));
  EXPECT_EQ(read("show_menu", R"({"items":[],"x":-3,"y":null})").opt<double>("x"), -3.0);

  EXPECT_EQ(read("clipboard_text", R"({"after":-5})").opt<std::int64_t>("after"), -5);
  EXPECT_EQ(read("clipboard_text", R"({"after":null})").opt<std::int64_t>("after"), std::nullopt);

  // 0 is a source id, not the absence of one.
  EXPECT_EQ(read("replace_selection", R"({"text":"t","sourceId":0})").opt<std::uint64_t>("sourceId"),
            std::optional<std::uint64_t>(0));
  EXPECT_EQ(read("replace_selection", R"({"text":"t","sourceId":null})").opt<std::uint64_t>("sourceId"),
            std::nullopt);
  EXPECT_EQ(read("undo_in_front_app", R"({})").opt<std::uint64_t>("sourceId"), std::nullopt);

  EXPECT_EQ(read("device_install_id", R"({"nonce":"n1"})").opt<std::string>("nonce"), "n1");
  EXPECT_EQ(read("device_install_id", R"({"nonce":null})").opt<std::string>("nonce"), std::nullopt);

  // `until` carries either the forever tag or a moment as an unsigned 64-bit number. None is a
  // third answer, given for both null and an absent key.
  EXPECT_EQ(read("set_paused", R"({"until":"forever"})").opt<config::Until>("until"),
            std::optional<config::Until>(config::ForeverTag{}));
  EXPECT_EQ(read("set_paused", R"({"until":1700000000000})").opt<config::Until>("until"),
            std::optional<config::Until>(std::uint64_t{1700000000000}));
  EXPECT_EQ(read("set_paused", R"({"until":null})").opt<config::Until>("until"), std::nullopt);
  EXPECT_EQ(read("set_paused", R"({})").opt<config::Until>("until"), std::nullopt);

  // The JSON lists its keys in another order than the struct's members and adds an unknown one, so
  // this passes only if fields are matched by name and extras are ignored.
  EXPECT_EQ(read("set_desktop_config",
                 R"({"config":{"excluded":["org.*"],"doubleCopy":true,"buttonDelayMs":250,
                     "floatingButton":false,"later":1}})")
                .get<config::DesktopConfig>("config"),
            (config::DesktopConfig{false, 250, true, {"org.*"}}));
}

// --- the dispatcher's order: arguments, then the window ----------------------

TEST(Prepare, ReadsTheArgumentsBeforeTheWindowAndLeavesBodyChecksToTheBody) {
  // Runs means only that prepare let the call through; no body is called here. The other two both
  // fail and differ in the text of the error.
  enum class Outcome { Runs, Refused, BadArgument };
  struct Case {
    const char* what;
    const char* command;
    const char* label;
    const char* args;
    Outcome outcome;
  };
  const char* good_config =
      R"({"config":{"floatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"excluded":[]}})";
  // The secret_get rows show the order. From the toast window, a call without a name gets the
  // argument error, and the same call with a name gets the refusal. Checking the window first
  // would give the refusal both times. The rows that reach a body from a wrong window are the two
  // commands that check for themselves.
  const Case cases[] = {
      {"a malformed config from settings answers the argument error", "set_desktop_config", "settings",
       R"({"config":{"floatingButton":true}})", Outcome::BadArgument},
      {"a good config from settings is refused", "set_desktop_config", "settings", good_config, Outcome::Refused},
      {"a good config from core runs", "set_desktop_config", "core", good_config, Outcome::Runs},
      {"read_selection from core passes the guard", "read_selection", "core", "{}", Outcome::Runs},
      {"read_selection from settings is refused", "read_selection", "settings", "{}", Outcome::Refused},
      {"read_selection from toast is refused", "read_selection", "toast", "{}", Outcome::Refused},
      {"secret_get from toast without a name answers the argument error", "secret_get", "toast", "{}",
       Outcome::BadArgument},
      {"secret_get from toast is refused", "secret_get", "toast", R"({"name":"k"})", Outcome::Refused},
      {"secret_get from settings runs", "secret_get", "settings", R"({"name":"k"})", Outcome::Runs},
      {"show_button without y from toast answers the argument error", "show_button", "toast", R"({"x":1})",
       Outcome::BadArgument},
      {"diag_log from toast runs", "diag_log", "toast", R"({"label":"t","line":"l"})", Outcome::Runs},
      {"secure_input_enabled from core reaches its body, which refuses", "secure_input_enabled", "core", "{}",
       Outcome::Runs},
      {"show_menu with an unreadable item from settings answers the argument error", "show_menu", "settings",
       R"({"items":[{"title":null}]})", Outcome::BadArgument},
      {"set_tray_actions from toast reaches its body, which refuses", "set_tray_actions", "toast",
       R"({"items":[]})", Outcome::Runs},
      {"set_tray_actions with bad items from toast answers the argument error", "set_tray_actions", "toast",
       R"({"items":1})", Outcome::BadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = commands::prepare(spec(c.command), c.label, json::parse(c.args));
    switch (c.outcome) {
      case Outcome::Runs: EXPECT_TRUE(prepared.has_value()) << prepared.error(); break;
      case Outcome::Refused:
        ASSERT_FALSE(prepared.has_value());
        // The refusal must be the fixed text and nothing more, without the name of the command.
        EXPECT_EQ(prepared.error(), kNotAvailable);
        break;
      case Outcome::BadArgument:
        ASSERT_FALSE(prepared.has_value());
        EXPECT_NE(prepared.error(), kNotAvailable);
        // An argument error names its command, which the refusal does not.
        EXPECT_THAT(prepared.error(), HasSubstr(c.command));
        break;
    }
  }
}

}  // namespace

namespace {

// The pages tell a lost asynchronous call by one text; a main-thread body's
// own failure keeps its words.
TEST(RunBody, AnswersWhatEscapesABodyAsTheNativeCallFailedWhenItRanAsynchronously) {
  using commands::Mode;
  // The same exception gives different answers by mode: a runtime_error keeps its message on the
  // main thread and loses it when asynchronous. Throwing 7 covers what is not a std::exception; it
  // has no message to pass on, so both modes give the general text.
  struct Case {
    Mode mode;
    std::function<commands::Result()> body;
    std::string error;
  } cases[] = {
      {Mode::Async, []() -> commands::Result { throw std::runtime_error("lost"); }, "the native call failed"},
      {Mode::Async, []() -> commands::Result { throw 7; }, "the native call failed"},
      {Mode::Main, []() -> commands::Result { throw std::runtime_error("no shared state"); }, "no shared state"},
      {Mode::Main, []() -> commands::Result { throw 7; }, "the native call failed"},
  };
  for (const auto& c : cases) {
    auto result = commands::run_body(c.mode, c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A body that returns normally has its result passed on unchanged.
  EXPECT_EQ(commands::run_body(Mode::Async, [] { return commands::Result(true); }), commands::Result(true));
}

}  // namespace

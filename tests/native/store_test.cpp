/*
 * Drives StoreService through its operate calls over a temporary folder and checks what reaches
 * the disk, the log and the pages that listen. Harness captures both callbacks the service is
 * given: announcements go to a list, and delayed saves are kept until a test fires them, so no
 * test waits on a clock. A caller loads a file by name to get a rid, then passes that rid and its
 * window's label to later calls. Some tests put a second service on the first one's folder to see
 * what a new start would find.
 */
#include "shell/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag/log.hpp"
#include "shell/operations.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using shell::StoreService;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// Binary mode keeps the bytes as they are, NULs included. A file that cannot be opened reads as an
// empty string, so absence has to be checked with fs::exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Makes the parent folder first, since the service's folder does not exist until something is
// written there. The stream is a temporary, so the text is flushed and the file closed before this
// returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A service over a temporary folder, with the timers and announcements kept
// for the test to fire and read.
struct Harness {
  // The order of the members matters: folder is built from dir, and the callbacks inside store use
  // heard and timers. With store declared last it is destroyed first, while the others are still
  // alive.
  test_support::TempDir dir;
  fs::path folder = dir.path() / "config" / "app.ortavo.Ortavo";
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::vector<std::pair<std::string, json>> heard;
  // Both lambdas hold `this`, which stays valid because the TempDir member makes a Harness neither
  // copyable nor movable.
  std::unique_ptr<StoreService> store = std::make_unique<StoreService>(
      folder, [this](const std::string& label, const json& p) { heard.emplace_back(label, p); },
      [this](std::chrono::milliseconds delay, std::function<void()> fire) {
        timers.emplace_back(delay, std::move(fire));
      });

  // Throws when the service answers with an error, so a call that a test needs to succeed ends
  // that test with the service's own message.
  json call(std::string_view op, json args, std::string_view label = "core") {
    auto answer = store->operate(op, args, label);
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }
  // The reverse of call(): a success comes back as the text "no error", which then fails the
  // comparison with the expected message.
  std::string error(std::string_view op, json args, std::string_view label = "core") {
    auto answer = store->operate(op, args, label);
    return answer ? "no error" : answer.error();
  }
  std::uint64_t open(std::string_view label = "core", std::string name = "sync.json") {
    return call("load", {{"path", name}}, label)["rid"];
  }
  // Moves the list out before running it, so a timer started by a callback lands in a fresh list
  // and waits for the next call, instead of growing the vector being walked.
  void fire_timers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& [delay, fire] : due) fire();
  }
  fs::path file(const std::string& name = "sync.json") const { return folder / name; }
};

TEST(Store, SavesOneHundredMillisecondsAfterTheFirstUnsavedChange) {
  Harness h;
  auto rid = h.open();
  h.call("set", {{"rid", rid}, {"key", "settings"}, {"value", R"({"b":1,"a":[true]})"}});
  h.call("set", {{"rid", rid}, {"key", "installId"}, {"value", R"("x")"}});
  ASSERT_EQ(h.timers.size(), 1u) << "changes before the save share its timer";
  // open() passes no autoSave, so this is the default delay.
  EXPECT_EQ(h.timers[0].first, std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(h.file())) << "nothing is written before the delay";

  h.fire_timers();
  EXPECT_EQ(json::parse(read_text(h.file())), json::parse(R"({"settings":{"b":1,"a":[true]},"installId":"x"})"));
  // The comma is the proof: keys sorted by name would put "b" last in its object, with no comma
  // after it.
  EXPECT_THAT(read_text(h.file()), HasSubstr(R"("b": 1,)")) << "key order is kept on disk";
  // Masked to the rwx bits, the mode must be exactly 0600, so group and others get no access.
  EXPECT_EQ(fs::status(h.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  h.call("delete", {{"rid", rid}, {"key", "installId"}});
  ASSERT_EQ(h.timers.size(), 1u) << "a change after a save starts a new timer";
  h.fire_timers();
  EXPECT_EQ(json::parse(read_text(h.file())), json::parse(R"({"settings":{"b":1,"a":[true]}})"));
}

TEST(Store, WaitsTheShortestDelayAnyOpenerAskedFor) {
  Harness h;
  auto rid = h.call("load", {{"path", "sync.json"}, {"autoSave", 5000}}, "core")["rid"];
  h.call("set", {{"rid", rid}, {"key", "a"}, {"value", "1"}}, "core");
  h.call("load", {{"path", "sync.json"}, {"autoSave", 100}}, "settings");
  h.call("load", {{"path", "sync.json"}, {"autoSave", 60000}}, "settings");
  // Fires the timer that the first set started, without looking at its delay, because a pending
  // timer would be shared by the next change. The set below then starts a new one, and of the
  // delays 5000, 100 and 60000 it must take 100, although the longer one was asked for last and by
  // the same window.
  h.fire_timers();
  h.call("set", {{"rid", rid}, {"key", "a"}, {"value", "2"}}, "core");
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].first, std::chrono::milliseconds(100));
  EXPECT_THAT(h.error("load", {{"path", "sync.json"}, {"autoSave", -1}}),
              HasSubstr("autoSave must be a delay in milliseconds"));
}

TEST(Store, FlushWritesWhatIsUnsavedWithoutWaiting) {
  Harness h;
  auto rid = h.open("settings", "local.json");
  h.call("set", {{"rid", rid}, {"key", "hotkeysSuspended"}, {"value", "true"}}, "settings");
  h.store->flush();
  EXPECT_EQ(json::parse(read_text(h.file("local.json"))), json::parse(R"({"hotkeysSuspended":true})"));
  h.fire_timers();  // the late timer finds nothing to do
  EXPECT_EQ(json::parse(read_text(h.file("local.json"))), json::parse(R"({"hotkeysSuspended":true})"));

  // A new service reads back what the last one wrote, in the same order.
  Harness again;
  // Swaps the service that `again` made for its own folder for one on h's folder. Its callbacks do
  // nothing, so again.heard and again.timers stay empty.
  again.store = std::make_unique<StoreService>(
      h.folder, [](auto&, auto&) {}, [](auto, auto) {});
  auto loaded = again.call("load", {{"path", "local.json"}});
  EXPECT_EQ(loaded["data"], R"({"hotkeysSuspended":true})");
}

TEST(Store, ReplacesTheFileByRenameSoTheOldContentIsNeverRewrittenInPlace) {
  Harness h;
  write_text(h.file(), R"({"settings":"old"})");
  // A second name for the old file's inode: a write in place would show through it.
  const fs::path old_inode = h.dir.path() / "old-link";
  fs::create_hard_link(h.file(), old_inode);
  // A leftover under the .tmp name must neither stop the save nor survive it.
  write_text(h.file().string() + ".tmp", "left by a crash");

  auto rid = h.open();
  h.call("set", {{"rid", rid}, {"key", "settings"}, {"value", R"("new")"}});
  h.fire_timers();
  // The rename gave the name a new inode, so the old one, still reachable through the link, keeps
  // its text.
  EXPECT_EQ(read_text(old_inode), R"({"settings":"old"})");
  EXPECT_EQ(json::parse(read_text(h.file())), json::parse(R"({"settings":"new"})"));
  EXPECT_FALSE(fs::exists(h.file().string() + ".tmp"));
}

TEST(Store, MovesAFileThatDoesNotParseAsideAndReportsIt) {
  // Covers both reasons for moving a file aside: text that does not parse, and valid JSON such as
  // an array or a string whose top level is not an object.
  const std::string contents[] = {"{\"settings\": {", "[1, 2]", "", "\"text\""};
  for (const std::string& bad : contents) {
    SCOPED_TRACE(bad);
    Harness h;
    diag::Capture log;
    write_text(h.file(), bad);
    auto loaded = h.call("load", {{"path", "sync.json"}});
    EXPECT_EQ(loaded["data"], "{}");

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(h.folder)) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << "the bad file is moved, not copied";
    // MatchesRegex has to match the whole name, so nothing may follow the Z here; with no earlier
    // copy in the folder there is nothing to tell this one from.
    EXPECT_THAT(aside[0].filename().string(), MatchesRegex(R"(sync\.json\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(read_text(aside[0]), bad);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], MatchesRegex("native store: sync\\.json (is not valid JSON \\(at byte "
                                             "[0-9]+\\)|does not hold a JSON object); moved aside to "
                                             "sync\\.json\\.corrupt-.*"));
    // An empty string is a substring of every line, so the check can be made only for contents
    // that have some text.
    if (!bad.empty()) {
      EXPECT_THAT(log.lines()[0], Not(HasSubstr(bad))) << "no content is logged";
    }
  }
}

// `depth` arrays around a 1: "[[1]]" is two deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Sorted because directory_iterator promises no order. "sync.json" is a prefix of the names of the
// copies moved aside, so the live file comes first.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Store, MovesAsideAFileWithMoreThanWhitespaceAfterItsObjectOrNestedTooDeep) {
  const struct {
    const char* what;
    // The texts with a NUL need an explicit length, or the string would end at the NUL. In the
    // first, 7 bytes of object, the NUL and 7 more bytes make 15; counted from 1 the NUL is byte
    // 8, the position the reason names.
    std::string text;
    // A regex that is pasted into the log pattern below, hence the escaped brackets. The 257
    // levels are the store's own object plus the 256 that a value may nest.
    std::string reason;
  } cases[] = {
      {"a NUL and a second object", std::string("{\"a\":1}\0{\"b\":2}", 15), "is not valid JSON \\(at byte 8\\)"},
      {"a NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11), "is not valid JSON \\(at byte 8\\)"},
      {"text after the object", "{\"a\":1} x", "is not valid JSON \\(at byte [0-9]+\\)"},
      {"a value 100,000 levels deep", "{\"a\":" + nested(100'000) + "}", "nests deeper than 257 levels"},
      {"a number beyond a double", "{\"a\":1e999}", "is not valid JSON \\(a number out of range\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    diag::Capture log;
    write_text(h.file(), c.text);
    auto loaded = h.call("load", {{"path", "sync.json"}});
    EXPECT_EQ(loaded["data"], "{}");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], MatchesRegex("native store: sync\\.json " + c.reason +
                                             "; moved aside to sync\\.json\\.corrupt-[0-9]{8}T[0-9]{6}Z"));

    // The next save writes a fresh file and leaves the old bytes where they went.
    h.call("set", {{"rid", loaded["rid"]}, {"key", "k"}, {"value", "1"}});
    h.fire_timers();
    const auto kept = files_in(h.folder);
    ASSERT_EQ(kept.size(), 2u);
    // Compares the bytes, not the parsed value, so this also pins the layout on disk: two spaces
    // of indent and a newline at the end.
    EXPECT_EQ(read_text(kept[0]), R"({
  "k": 1
}
)");
    EXPECT_EQ(read_text(kept[1]), c.text);
  }
}

TEST(Store, ReadsAFileEndingInWhitespaceAndAValueAsDeepAsAPageMaySet) {
  Harness h;
  write_text(h.file(), "{\"a\":1}\n\t \r\n");
  auto rid = h.open();
  // get answers with JSON text, so the number 1 comes back as the string "1".
  EXPECT_EQ(h.call("get", {{"rid", rid}, {"key", "a"}}), "1");
  EXPECT_EQ(files_in(h.folder).size(), 1u) << "nothing was moved aside";

  // 256 arrays inside the store's object make 257 levels in the file, exactly what a load accepts.
  // With a lower limit on reading, the service would move aside a file it had written itself.
  h.call("set", {{"rid", rid}, {"key", "deep"}, {"value", nested(256)}});
  h.store->flush();
  Harness again;
  again.store = std::make_unique<StoreService>(
      h.folder, [](auto&, auto&) {}, [](auto, auto) {});
  auto reloaded = again.call("load", {{"path", "sync.json"}});
  EXPECT_EQ(again.call("get", {{"rid", reloaded["rid"]}, {"key", "deep"}}), nested(256));
  EXPECT_EQ(files_in(h.folder).size(), 1u) << "the deepest value a page may set reads back";
}

TEST(Store, RefusesAValueNestedTooDeepOrWithTextAfterANul) {
  Harness h;
  auto rid = h.open();
  // 257 is the first depth refused. The third text opens one bracket more than it closes, yet it
  // gets the depth message and not the one about JSON text, so the depth check has to win over the
  // syntax check.
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {nested(257), "invalid args for store.set: value nests deeper than 256 levels"},
      {nested(100'000), "invalid args for store.set: value nests deeper than 256 levels"},
      {"[" + nested(100'000), "invalid args for store.set: value nests deeper than 256 levels"},
      {std::string("1\0{}", 4), "invalid args for store.set: value must be JSON text"},
      {"1e999", "invalid args for store.set: value must be JSON text"},
  };
  for (const auto& c : cases) {
    // Cuts the value to 20 characters, since a failure would otherwise print some 200,000
    // brackets.
    EXPECT_EQ(h.error("set", {{"rid", rid}, {"key", "k"}, {"value", c.value}}), c.error) << c.value.substr(0, 20);
  }
  // A refused set must leave no trace: no key, no announcement and no save timer. The value
  // therefore has to be checked before anything is changed.
  EXPECT_EQ(h.call("has", {{"rid", rid}, {"key", "k"}}), false);
  EXPECT_TRUE(h.heard.empty());
  EXPECT_TRUE(h.timers.empty());
}

TEST(Store, KeepsEveryEarlierCopyMovedAsideInTheSameSecond) {
  Harness h;
  write_text(h.file(), "{");
  // The load is what moves the bad file aside; the rid is not needed.
  h.open();
  Harness next;
  next.store = std::make_unique<StoreService>(
      h.folder, [](auto&, auto&) {}, [](auto, auto) {});
  write_text(h.file(), "{{");
  next.open();
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(h.folder)) kept.push_back(read_text(entry.path()));
  // The two loads normally fall within one second and so want the same name, where a plain rename
  // would replace the first copy. Only the contents are compared, because the name of the second
  // copy is not laid down here.
  std::sort(kept.begin(), kept.end());
  EXPECT_THAT(kept, ElementsAre("{", "{{"));
}

TEST(Store, AFileThatCannotBeReadFailsTheLoadAndIsLeftAlone) {
  Harness h;
  fs::create_directories(h.file());  // reading a folder fails
  EXPECT_THAT(h.error("load", {{"path", "sync.json"}}), HasSubstr("cannot read the store file sync.json"));
  EXPECT_TRUE(fs::is_directory(h.file()));
  // The single entry is the folder itself: nothing was moved aside or written next to it. Bytes
  // that could not be read have not been shown to be bad, unlike those that fail to parse.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.folder), fs::directory_iterator()), 1);
}

TEST(Store, AnnouncesEverySetAndDeleteToEveryPageThatOpenedTheFile) {
  Harness h;
  auto rid = h.open("core");
  EXPECT_EQ(h.open("settings"), rid) << "one store per file";
  // A second file open in the same window must not add to the announcements for sync.json.
  h.open("settings", "local.json");

  h.call("set", {{"rid", rid}, {"key", "settings"}, {"value", R"({"z":1,"a":2})"}}, "settings");
  // Sets the value that is already there. It still counts as a change and is announced with seq 2.
  h.call("set", {{"rid", rid}, {"key", "settings"}, {"value", R"({"z":1,"a":2})"}}, "core");
  EXPECT_EQ(h.call("delete", {{"rid", rid}, {"key", "settings"}}, "core"), true);
  // The key is already gone, so this answers false and announces nothing; the list below ends at
  // seq 3.
  EXPECT_EQ(h.call("delete", {{"rid", rid}, {"key", "settings"}}, "core"), false);

  // The rid is written out as 1, so the first store a fresh service opens must get that number. A
  // delete carries no "value" key at all, rather than a null one.
  auto change = [](int seq, bool exists) {
    json p = {{"path", "sync.json"}, {"rid", 1}, {"seq", seq}, {"key", "settings"}, {"exists", exists}};
    if (exists) p["value"] = R"({"z":1,"a":2})";
    return p;
  };
  using Heard = std::pair<std::string, json>;
  EXPECT_THAT(h.heard, ElementsAre(Heard{"core", change(1, true)}, Heard{"settings", change(1, true)},
                                   Heard{"core", change(2, true)}, Heard{"settings", change(2, true)},
                                   Heard{"core", change(3, false)}, Heard{"settings", change(3, false)}));

  // A page that opens later starts from the count its snapshot already holds.
  auto late = h.call("load", {{"path", "sync.json"}}, "core");
  EXPECT_EQ(late["seq"], 3);
}

TEST(Store, RefusesUnknownFileNamesAndStoresOpenedByAnotherWindow) {
  Harness h;
  // The name has to match exactly: a way out of the folder, a trailing slash or another case makes
  // it unknown, and the message repeats it as it was given.
  for (std::string name : {"../sync.json", "other.json", "/etc/passwd", "sync.json/", "SYNC.JSON", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.error("load", {{"path", name}}), "unknown store file: " + name);
  }
  auto rid = h.open("core");
  // The rid itself is valid, but "core" opened it; a window has to load the file under its own
  // label before it may use the store.
  EXPECT_EQ(h.error("get", {{"rid", rid}, {"key", "settings"}}, "settings"),
            "that store is not open in this window");
  EXPECT_EQ(h.error("set", {{"rid", rid}, {"key", "k"}, {"value", "{nope"}}),
            "invalid args for store.set: value must be JSON text");
  EXPECT_EQ(h.error("set", {{"rid", rid}, {"key", 1}, {"value", "1"}}),
            "invalid args for store.set: key must be a string");
  EXPECT_TRUE(h.heard.empty());
  EXPECT_TRUE(h.timers.empty());
  // Even the folder is absent, so loading a file that does not exist must not prepare anything on
  // disk.
  EXPECT_FALSE(fs::exists(h.folder)) << "no file appears for a load alone";
}

TEST(Store, ServesEveryStoreOperationTheShellLists) {
  Harness h;
  const auto rid = h.open();
  // One set of arguments is used for all the operations. An operation may still refuse them, since
  // the loop fails only on the "not found" answer.
  const json args = {{"path", "sync.json"}, {"rid", rid}, {"key", "k"}, {"value", "1"}};
  const auto not_found = [](std::string_view op) { return "command store." + std::string(op) + " not found"; };
  int listed = 0;
  for (const shell::Operation& op : shell::operations()) {
    if (!op.name.starts_with("store.")) continue;
    ++listed;
    const std::string_view name = op.name.substr(std::string_view("store.").size());
    SCOPED_TRACE(op.name);
    EXPECT_NE(h.error(name, args), not_found(name));
  }
  // Without this the test would pass if no listed name began with "store.".
  EXPECT_GT(listed, 0);
  // Proves that an unknown name really gives this text; if the wording differed, the inequality in
  // the loop would hold whatever the service answered.
  EXPECT_EQ(h.error("rename", args), not_found("rename"));
}

}  // namespace

/*
 * Drives FocusCache, which keeps one node path per application, with scripted answers in place of
 * a real application. Each test feeds it events through focused, keep and left, then looks the
 * node up with still_focused, which asks back whether the node is still focused and, if that is
 * not yet known, whether it has text. The number of questions is checked along with the result,
 * since a needless question counts as a failure here. A node that denies its focus is dropped,
 * while an application that stays silent keeps its node.
 */
#include "desktop/dbus/atspi/focus_cache.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using desktop::atspi::FocusCache;

constexpr const char* kEditor = ":1.40";
constexpr const char* kOther = ":1.41";

// What one application answers of its nodes now; a node it leaves out does
// not answer at all.
struct Node {
  bool focused = false;
  bool text = false;
};
using Answers = std::map<std::string, Node>;

// One look-up flattened: still_focused returns an outer value that is missing when the application
// was silent, and inside it an optional path that is missing when no kept node holds.
struct Asked {
  std::optional<std::string> found;  // none: nothing kept that still holds
  bool answered = true;
  int state_asks = 0;
  int text_asks = 0;
};

// Looks the application up once, counting each question the cache puts to the two callbacks. The
// answers are passed in per call, so a test can change what the application says between two
// look-ups on the same cache.
Asked ask(FocusCache& cache, const std::string& app, const Answers& answers) {
  Asked asked;
  auto kept = cache.still_focused(
      app,
      [&](const std::string& path) -> std::optional<bool> {
        ++asked.state_asks;
        auto node = answers.find(path);
        // A missing node is silence, not a "no": the cache must treat the two differently, so this
        // may not return false.
        if (node == answers.end()) return std::nullopt;
        return node->second.focused;
      },
      [&](const std::string& path) -> std::optional<bool> {
        ++asked.text_asks;
        auto node = answers.find(path);
        if (node == answers.end()) return std::nullopt;
        return node->second.text;
      });
  if (!kept) {
    asked.answered = false;
    return asked;
  }
  asked.found = *kept;
  return asked;
}

// The steps in before prepare a fresh cache; the remaining fields are what one look-up of kEditor
// must then find and how many questions it may ask.
struct Case {
  const char* name;
  std::function<void(FocusCache&)> before;
  Answers answers;
  std::optional<std::string> found;
  int state_asks;
  int text_asks;
};

// Both nodes have text but /field alone has the focus, so a kept /search stands for a stale node.
const Answers kFieldFocused{{"/field", {true, true}}, {"/search", {false, true}}};

TEST(FocusCache, AnswersTheNodeThatLastHadTheFocusOnlyWhileItStillSaysSo) {
  // The two counts show the order of the questions: state first, text only if the state still says
  // focused and the text is unknown. The stale /search therefore costs 1 and 0, and /button, heard
  // of through an event, costs 1 and 1 before it is turned down. A node given through keep is
  // already known to have text, so /field costs 1 and 0, and a repeated event for it must not
  // erase that knowledge.
  const std::vector<Case> cases{
      {"nothing heard of the application", [](FocusCache&) {}, kFieldFocused, std::nullopt, 0, 0},
      {"a focus event: its node, its text asked once", [](FocusCache& c) { c.focused(kEditor, "/field", true); },
       kFieldFocused, "/field", 1, 1},
      {"a node a walk found: one state call, its text is known", [](FocusCache& c) { c.keep(kEditor, "/field"); },
       kFieldFocused, "/field", 1, 0},
      {"the same node's event again keeps what is known of it",
       [](FocusCache& c) {
         c.keep(kEditor, "/field");
         c.focused(kEditor, "/field", true);
       },
       kFieldFocused, "/field", 1, 0},
      {"a later event replaces a walk's node",
       [](FocusCache& c) {
         c.keep(kEditor, "/search");
         c.focused(kEditor, "/field", true);
       },
       kFieldFocused, "/field", 1, 1},
      {"its own loss of focus forgets the node unasked",
       [](FocusCache& c) {
         c.focused(kEditor, "/field", true);
         c.focused(kEditor, "/field", false);
       },
       kFieldFocused, std::nullopt, 0, 0},
      {"another node's loss leaves it",
       [](FocusCache& c) {
         c.focused(kEditor, "/field", true);
         c.focused(kEditor, "/search", false);
       },
       kFieldFocused, "/field", 1, 1},
      {"a stale node whose state no longer says focused falls back to the walk",
       [](FocusCache& c) { c.keep(kEditor, "/search"); }, kFieldFocused, std::nullopt, 1, 0},
      {"a focused node without text is not taken", [](FocusCache& c) { c.focused(kEditor, "/button", true); },
       Answers{{"/button", {true, false}}}, std::nullopt, 1, 1},
      {"the application left the bus",
       [](FocusCache& c) {
         c.keep(kEditor, "/field");
         c.left(kEditor);
       },
       kFieldFocused, std::nullopt, 0, 0},
      {"another application's node is not this one's", [](FocusCache& c) { c.keep(kOther, "/field"); },
       kFieldFocused, std::nullopt, 0, 0},
      {"another application leaving changes nothing here",
       [](FocusCache& c) {
         c.keep(kEditor, "/field");
         c.left(kOther);
       },
       kFieldFocused, "/field", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusCache cache;
    c.before(cache);
    const Asked asked = ask(cache, kEditor, c.answers);
    // In this table the application answers for whatever node is kept, so a missing result means
    // nothing held rather than silence.
    EXPECT_TRUE(asked.answered);
    EXPECT_EQ(asked.found, c.found);
    EXPECT_EQ(asked.state_asks, c.state_asks);
    EXPECT_EQ(asked.text_asks, c.text_asks);
  }
}

TEST(FocusCache, ANodeItDeniedIsDroppedSoTheNextLookUpAsksNothing) {
  FocusCache cache;
  cache.keep(kEditor, "/search");
  // The first look-up makes /search deny its focus, which is what drops it.
  EXPECT_EQ(ask(cache, kEditor, kFieldFocused).found, std::nullopt);
  const Asked again = ask(cache, kEditor, kFieldFocused);
  EXPECT_EQ(again.found, std::nullopt);
  EXPECT_EQ(again.state_asks, 0);
}

TEST(FocusCache, AnApplicationThatDoesNotAnswerKeepsItsNodeForTheNextLookUp) {
  FocusCache cache;
  cache.focused(kEditor, "/field", true);
  // No answers at all makes the state question come back empty, so the look-up fails as a whole
  // and /field stays kept.
  const Asked silent = ask(cache, kEditor, Answers{});
  EXPECT_FALSE(silent.answered);
  EXPECT_EQ(ask(cache, kEditor, kFieldFocused).found, "/field");

  // Silent when asked for its text: asked again next time.
  cache.focused(kEditor, "/other", true);
  const Answers state_only{{"/other", {true, true}}};
  // The callbacks are written out here because ask cannot be silent about the text alone: a node
  // it knows answers both questions.
  auto kept = cache.still_focused(
      kEditor, [](const std::string&) -> std::optional<bool> { return true; },
      [](const std::string&) -> std::optional<bool> { return std::nullopt; });
  EXPECT_FALSE(kept.has_value());
  const Asked later = ask(cache, kEditor, state_only);
  EXPECT_EQ(later.found, "/other");
  // The text question is put again, which shows that the earlier silence was not stored as an
  // answer.
  EXPECT_EQ(later.text_asks, 1);
}

TEST(FocusCache, ForgetsEveryApplicationAtOnceWhenTooManyAreKept) {
  FocusCache cache;
  // Fills the cache with 256 applications, :1.100 to :1.355. The next new name, :1.99, is one too
  // many, so the others are forgotten and it alone is kept.
  for (int i = 0; i < 256; ++i) cache.keep(":1." + std::to_string(100 + i), "/field");
  cache.keep(":1.99", "/field");
  EXPECT_EQ(ask(cache, ":1.100", kFieldFocused).found, std::nullopt);
  EXPECT_EQ(ask(cache, ":1.99", kFieldFocused).found, "/field");
  // An application already kept is replaced in place, never a reason to forget.
  FocusCache full;
  for (int i = 0; i < 256; ++i) full.keep(":1." + std::to_string(100 + i), "/field");
  full.keep(":1.100", "/field");
  // :1.355 was the last of the 256 added, and finding it shows that keeping :1.100 a second time
  // cleared nothing.
  EXPECT_EQ(ask(full, ":1.355", kFieldFocused).found, "/field");
}

}  // namespace

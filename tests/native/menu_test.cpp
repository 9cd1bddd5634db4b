// The action menu: the core page's items read from JSON, the menu built from
// them (titles, enabled states, tags in depth-first order, keys, three levels
// at most), and what showing it answers and sends to the core page over a
// popup double.

#include "menu/menu.hpp"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "diag/log.hpp"

namespace {

using menu::Menu;
using menu::MenuItemSpec;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Turns a refused list into an exception, so a mistake in a test's own JSON ends that test with
// the reader's message. Malformed text never gets that far, as json::parse throws by itself.
std::vector<MenuItemSpec> items(const char* text) {
  auto read = menu::read_items(json::parse(text));
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

// One line per entry, a submenu's entries indented under it:
// "title", " off" when disabled, " #tag", " [key]", " >" with a submenu.
void describe(const Menu& menu, const menu::MenuTarget& target, std::vector<std::string>& out, int depth) {
  for (const menu::MenuEntry& e : menu.entries) {
    std::string line(2 * depth, ' ');
    if (e.separator) {
      out.push_back(line + "-");
      continue;
    }
    line += e.title;
    if (!e.enabled) line += " off";
    // Tag 0 stands for no tag, which is why the numbers begin at 1.
    if (e.tag) line += " #" + std::to_string(e.tag);
    // This and the next check add words only when something is wrong, so the expected lines need
    // no mention of targets and an entry with a tag but a missing or foreign target still fails
    // the match.
    if (e.target && e.target != &target) line += " (another target)";
    if (e.tag && !e.target) line += " (no target)";
    if (e.key) line += " [" + *e.key + "]";
    if (e.submenu) {
      line += " >";
      if (e.submenu->title != e.title) line += " titled " + e.submenu->title;
    }
    out.push_back(line);
    if (e.submenu) describe(*e.submenu, target, out, depth + 1);
  }
}

TEST(MenuBuilding, TurnsTheItemsIntoTitledEnabledAndTaggedEntriesInDepthFirstOrder) {
  struct Case {
    const char* behaviour;
    const char* items;
    std::vector<std::string> menu;
    // The id for tag n is at index n - 1: in the submenu row French is #2 and its id is ids[1],
    // "fr".
    std::vector<std::string> ids;
  };
  // In the four-level row, "3" sits on the last level shown, so it becomes a plain entry without a
  // submenu. It has no id, yet it stays enabled, unlike a leaf without one. Its child deep is
  // neither listed nor numbered, so c takes tag 1 and after takes tag 2.
  const Case cases[] = {
      {"five items: a separator, a disabled leaf, a leaf without id, a key",
       R"([{"id":"a","title":"A"},{"separator":true},{"id":"b","title":"B","enabled":false},
           {"id":"","title":"C"},{"id":"d","title":"D","key":"4"}])",
       {"A #1", "-", "B off", "C off", "D #2 [4]"},
       {"a", "d"}},
      {"a submenu without id or enabled is enabled; its leaves come before what follows it",
       R"([{"id":"x","title":"X"},{"title":"Translate","children":[{"id":"fr","title":"French"},
           {"id":"de","title":"German"}]},{"id":"s","title":"Settings"}])",
       {"X #1", "Translate >", "  French #2", "  German #3", "Settings #4"},
       {"x", "fr", "de", "s"}},
      {"a disabled submenu still holds its tagged leaves",
       R"([{"title":"T","enabled":false,"children":[{"id":"a","title":"A"}]}])",
       {"T off >", "  A #1"},
       {"a"}},
      {"separator wins over children and over every other field",
       R"([{"id":"a","title":"A","separator":true,"children":[{"id":"b","title":"B"}]},{"id":"c","title":"C"}])",
       {"-", "C #1"},
       {"c"}},
      {"separator false is an item like any other",
       R"([{"id":"a","title":"A","separator":false}])",
       {"A #1"},
       {"a"}},
      {"an empty children list is still a submenu", R"([{"title":"Empty","children":[]}])", {"Empty >"}, {}},
      {"the fourth level is not shown: its parent is a plain item and its leaves carry no tags",
       R"([{"title":"1","children":[{"title":"2","children":[{"title":"3","children":[{"id":"deep","title":"4"}]},
           {"id":"c","title":"C"}]}]},{"id":"after","title":"After"}])",
       {"1 >", "  2 >", "    3", "    C #1", "After #2"},
       {"c", "after"}},
      {"a disabled leaf gets no key; a submenu gets no tag or key",
       R"([{"id":"b","title":"B","enabled":false,"key":"2"},{"id":"p","title":"P","key":"3","children":[]}])",
       {"B off", "P >"},
       {}},
      {"enabled true does not enable a leaf without an id",
       R"([{"title":"C","enabled":true,"key":"1"}])",
       {"C off"},
       {}},
      {"ids repeat as given, one tag each",
       R"([{"id":"a","title":"A"},{"id":"a","title":"A again"}])",
       {"A #1", "A again #2"},
       {"a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    menu::MenuTarget target;
    std::vector<std::string> ids;
    auto built = menu::build_menu(items(c.items), target, ids, 0);
    std::vector<std::string> lines;
    describe(*built, target, lines, 0);
    EXPECT_THAT(lines, ElementsAreArray(c.menu));
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
  }
}

TEST(MenuBuilding, ExtendsTheIdListItIsGivenAndNumbersOnFromItsLength) {
  menu::MenuTarget target;
  std::vector<std::string> ids{"earlier"};
  auto built = menu::build_menu(items(R"([{"id":"a","title":"A"}])"), target, ids, 1);
  // One id was there already, so the new leaf becomes the second: the tag equals the length of the
  // list after its id is added.
  EXPECT_EQ(built->entries.at(0).tag, 2);
  EXPECT_THAT(ids, ElementsAre("earlier", "a"));
}

TEST(MenuItems, ReadMissingKeysAsEmptyOrAbsentAndIgnoreKeysTheyDoNotKnow) {
  auto read = items(R"([{}, {"id":"a","title":"A","key":null,"enabled":null,"separator":null,"children":null,
                        "icon":"star","role":7}])");
  // Whole items are compared: a null read as false or as an empty string would differ from the
  // absent value left in these defaults.
  const MenuItemSpec blank{};
  MenuItemSpec a;
  a.id = "a";
  a.title = "A";
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], blank);
  EXPECT_EQ(read[1], a);
  EXPECT_EQ(items(R"([{"children":[{"id":"x"}]}])")[0].children->at(0).id, "x");
}

TEST(MenuItems, AreEqualFieldByFieldWithThreeValuedFlagsAndChildrenInOrder) {
  struct Case {
    const char* behaviour;
    const char* a;
    const char* b;
    bool equal;
  };
  // Optional fields compare equal when both are absent or both hold equal values, so absent
  // differs from false, "" and [].
  const Case cases[] = {
      {"the same item", R"({"id":"a","title":"A","key":"1"})", R"({"id":"a","title":"A","key":"1"})", true},
      {"an absent key is not an empty key", R"({"id":"a"})", R"({"id":"a","key":""})", false},
      {"absent enabled is not true", R"({"id":"a"})", R"({"id":"a","enabled":true})", false},
      {"absent separator is not false", R"({"id":"a"})", R"({"id":"a","separator":false})", false},
      {"absent children is not an empty list", R"({"id":"a"})", R"({"id":"a","children":[]})", false},
      {"children in another order", R"({"children":[{"id":"1"},{"id":"2"}]})",
       R"({"children":[{"id":"2"},{"id":"1"}]})", false},
      {"unknown keys do not count", R"({"id":"a","x":1})", R"({"id":"a"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const auto a = items((std::string("[") + c.a + "]").c_str()),
               b = items((std::string("[") + c.b + "]").c_str());
    EXPECT_EQ(a == b, c.equal);
  }
}

TEST(OpeningPress, TheReleaseOfAPressHeldSinceTheMenuOpenedIsNoClickOutsideUnlessOnAnItem) {
  // 'p' a press on the open menu, 'r' a release off its items, 'R' one on an item;
  // for each release, whether the menu lets it pass unseen.
  struct Case {
    const char* behaviour;
    const char* events;
    std::vector<bool> ignored;
  };
  const Case cases[] = {
      {"the held press's release, then a click outside", "rpr", {true, false}},
      {"a release with no press seen since is the user's after the first", "rr", {true, false}},
      {"the held press let go on an item picks it", "Rr", {false, false}},
      {"a press the menu saw is the user's click", "pr", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // New for each row, since a fresh object stands for a menu that has just opened with the
    // button perhaps still down; the first event uses that up. In "Rr" the release on the item
    // does so, and the later one off the items counts as a click outside.
    menu::OpeningPress press;
    std::vector<bool> ignored;
    for (const char* e = c.events; *e; ++e)
      if (*e == 'p')
        press.pressed();
      else
        ignored.push_back(press.ignores_release(*e == 'R'));
    EXPECT_EQ(ignored, c.ignored);
  }
}

// ---------------------------------------------------------------------------

// Shows nothing; does what the test tells it while "open".
class FakePopup final : public menu::Popup {
public:
  explicit FakePopup(const menu::MenuState& menus) : menus_(menus) {}
  std::expected<void, std::string> pop_up(const Menu& menu, std::optional<menu::Point> at) override {
    shown.push_back(at);
    // Read during the call, because the flag is down again once show_menu returns.
    tracking_while_open = menus_.tracking;
    // Runs inside pop_up, so a pick or a second show made here happens while show_menu is still
    // waiting for the popup.
    if (while_open) while_open(menu);
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
  }

  std::vector<std::optional<menu::Point>> shown;
  std::string refusal;  // set: the menu never came on screen, for this reason
  std::function<void(const Menu&)> while_open;
  bool tracking_while_open = false;

private:
  // A reference, not a copy: pop_up has to read the flag as show_menu has set it at that moment.
  const menu::MenuState& menus_;
};

// The entry titled `title` anywhere in the menu.
const menu::MenuEntry* find(const Menu& menu, std::string_view title) {
  // Depth first, and the first match wins. The result points into the menu, so it must not be kept
  // after the menu is gone; null means no such title.
  for (const auto& e : menu.entries) {
    if (!e.separator && e.title == title) return &e;
    if (e.submenu)
      if (const auto* inner = find(*e.submenu, title)) return inner;
  }
  return nullptr;
}

// What GTK does on a pick: the item's action reaches its target.
void pick(const Menu& menu, std::string_view title) {
  const auto* e = find(menu, title);
  // ASSERT leaves just this function, which is enough to keep the next line from using a null
  // entry; the calling test runs on.
  ASSERT_NE(e, nullptr) << title;
  if (e->target) e->target->menu_pick(e);
}

class ShowMenu : public ::testing::Test {
protected:
  void SetUp() override {
    fake.set_screens({{.frame = {0, 0, 1440, 900}, .work_area = {0, 25, 1440, 875}, .primary = true}});
  }
  // Runs after each test, so a path that returns early without clearing the flag is caught even
  // where the test does not look for it.
  void TearDown() override { EXPECT_FALSE(menus.tracking) << "the flag is left set"; }

  menu::Env env() {
    return menu::Env{
        .desktop = fake.desktop(),
        .state = state,
        .menus = menus,
        .popup = popup,
        .emit = [this](std::string_view event,
                       nlohmann::ordered_json payload) -> std::expected<void, std::string> {
          // Recorded before the error is returned, so sent also lists picks whose delivery failed.
          sent.push_back(std::string(event) + " " + payload.dump());
          if (!emit_error.empty()) return std::unexpected(emit_error);
          return {};
        },
    };
  }
  std::expected<bool, std::string> show(std::optional<double> x = 100, std::optional<double> y = 200) {
    return menu::show_menu(env(), five, x, y);
  }

  desktop::fake::FakeDesktop fake;
  std::shared_ptr<config::DesktopState> state = std::make_shared<config::DesktopState>();
  menu::MenuState menus;
  FakePopup popup{menus};
  std::vector<std::string> sent;
  std::string emit_error;
  // Tags follow the leaves that have an id and are enabled: A is 1, D is 2 and S1 is 3. B is
  // disabled and C has an empty id, so neither has a tag.
  const std::vector<MenuItemSpec> five =
      items(R"([{"id":"a","title":"A"},{"separator":true},{"id":"b","title":"B","enabled":false},
                {"id":"","title":"C"},{"id":"d","title":"D","key":"4"},
                {"title":"Sub","children":[{"id":"s1","title":"S1"}]}])");
};

TEST_F(ShowMenu, APickSendsItsIdToTheCorePageAndAnswersTrue) {
  popup.while_open = [](const Menu& m) { pick(m, "D"); };
  // D has tag 2, which leads to the second id, "d"; the message carries the id, not the tag.
  EXPECT_EQ(show(), true);
  EXPECT_THAT(sent, ElementsAre(R"(ortavo://menu-pick {"id":"d"})"));
  EXPECT_TRUE(popup.tracking_while_open);
  // Back at 0 after the answer, so a later menu that is dismissed cannot repeat this pick.
  EXPECT_EQ(menus.target.picked(), 0);

  popup.while_open = [](const Menu& m) { pick(m, "S1"); };
  EXPECT_EQ(show(), true);
  EXPECT_THAT(sent, ElementsAre(R"(ortavo://menu-pick {"id":"d"})", R"(ortavo://menu-pick {"id":"s1"})"));
}

TEST_F(ShowMenu, ADismissedMenuOrAnItemWithoutATagAnswersTrueAndSendsNothing) {
  const std::function<void(const Menu&)> cases[] = {
      [](const Menu&) {},
      [](const Menu& m) { pick(m, "C"); },
      [this](const Menu&) { menus.target.menu_pick(nullptr); },
      // A tag past the id list.
      [this](const Menu&) {
        // The list holds three ids, so 99 finds none and has to end like a dismissal, without an
        // error.
        menu::MenuEntry stray;
        stray.tag = 99;
        menus.target.menu_pick(&stray);
      },
  };
  for (const auto& c : cases) {
    popup.while_open = c;
    EXPECT_EQ(show(), true);
  }
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_EQ(popup.shown.size(), 4u);
}

TEST_F(ShowMenu, OneTargetServesEveryMenuAndStartsEachAtNoPick) {
  popup.while_open = [](const Menu& m) { pick(m, "A"); };
  ASSERT_EQ(show(), true);
  const menu::MenuTarget* first = &menus.target;
  popup.while_open = [first](const Menu& m) {
    EXPECT_EQ(find(m, "A")->target, first);
    // A was picked in the menu before, yet no pick is seen here, before this menu has had one.
    EXPECT_EQ(first->picked(), 0);
  };
  ASSERT_EQ(show(), true);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ShowMenu, ASecondMenuWhileOneIsOpenAnswersFalseAndTheFirstGoesOn) {
  // The outer optional stays empty if the callback never ran, which would otherwise look like an
  // answer of false.
  std::optional<std::expected<bool, std::string>> inner;
  popup.while_open = [&](const Menu& m) {
    // Called from inside the first pop_up. It has to be turned away ahead of the popup: otherwise
    // this same callback would run again and call show without end.
    inner = show();
    EXPECT_TRUE(menus.tracking) << "the first menu keeps the flag";
    pick(m, "A");
  };
  EXPECT_EQ(show(), true);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, false);
  EXPECT_EQ(popup.shown.size(), 1u);
  EXPECT_THAT(sent, ElementsAre(R"(ortavo://menu-pick {"id":"a"})"));

  popup.while_open = nullptr;
  EXPECT_EQ(show(), true) << "after the first menu closed a new one opens";
  EXPECT_EQ(popup.shown.size(), 2u);
}

TEST_F(ShowMenu, OpensAtThePointOnlyWithBothCoordinatesAndAScreenElseAtThePointer) {
  ASSERT_EQ(show(100, 200), true);
  ASSERT_EQ(show(100, std::nullopt), true);
  ASSERT_EQ(show(std::nullopt, 200), true);
  // With no screen there is nothing to place the point on, so even two coordinates give the
  // pointer.
  fake.set_screens({});
  ASSERT_EQ(show(100, 200), true);
  ASSERT_EQ(popup.shown.size(), 4u);
  ASSERT_TRUE(popup.shown[0].has_value());
  EXPECT_EQ(popup.shown[0]->x, 100);
  EXPECT_EQ(popup.shown[0]->y, 200);
  EXPECT_EQ(popup.shown[1], std::nullopt);
  EXPECT_EQ(popup.shown[2], std::nullopt);
  EXPECT_EQ(popup.shown[3], std::nullopt);
}

TEST_F(ShowMenu, WhileAServicesRequestWaitsItAnswersFalseAndShowsNothing) {
  // Set after the fixture is built; show reaches it because Env is given the same shared state
  // object.
  state->quiet = true;
  EXPECT_EQ(show(), false);
  EXPECT_THAT(popup.shown, IsEmpty());
  EXPECT_FALSE(menus.tracking);
}

TEST_F(ShowMenu, AMenuThatNeverCameOnScreenAnswersFalseSaysWhyAndTheNextOneOpens) {
  popup.refusal = "another client holds the pointer or the keyboard";
  diag::Capture log;
  // A menu that did not open is an answer of false, not an error; the reason goes to the log
  // instead.
  EXPECT_EQ(show(), false);
  EXPECT_FALSE(menus.tracking);
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("native menu: the action menu did not open: another client holds the pointer or the keyboard"));

  popup.refusal.clear();
  popup.while_open = [](const Menu& m) { pick(m, "A"); };
  EXPECT_EQ(show(), true);
  EXPECT_THAT(sent, ElementsAre(R"(ortavo://menu-pick {"id":"a"})"));
}

TEST_F(ShowMenu, OffTheMainThreadItRefusesAndLeavesTheFlagAlone) {
  // launch::async forces another thread; a deferred call would run inside get() on this one and be
  // let through. get() also waits, so the checks below do not race with it.
  auto answer = std::async(std::launch::async, [&] { return show(); }).get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the action menu may only be opened on the main thread");
  EXPECT_FALSE(menus.tracking);
  EXPECT_THAT(popup.shown, IsEmpty());
}

TEST_F(ShowMenu, APickThatCannotReachTheCorePageIsAnErrorAndTheNextMenuStillOpens) {
  emit_error = "no window labelled \"core\"";
  popup.while_open = [](const Menu& m) { pick(m, "A"); };
  auto answer = show();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the pick did not reach the core window: no window labelled \"core\"");
  EXPECT_FALSE(menus.tracking);
  emit_error.clear();
  // The callback still picks A, so this one succeeds because the emitter works again and not
  // because nothing was sent.
  EXPECT_EQ(show(), true);
}

}  // namespace

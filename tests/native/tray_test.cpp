/*
 * Drives the tray's menu, icon and clicks against a fake tray and checks what the fake was told to
 * show. Rig owns the state and model that the tray code works on, and records events, exits and
 * posted work. Setters such as set_status change the model and post a redraw, which waits until
 * the test calls turn(), while tray::apply draws at once. The menu tests call create() first,
 * because the later draws are compared with what it drew. The remaining tests read labels and rows
 * from JSON and follow tray hosts as they come and go.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "desktop/fake/fake_tray.hpp"
#include "tray/tray.hpp"

namespace {

using desktop::TrayEntry;
using desktop::TrayMenu;
using Kind = desktop::TrayEntry::Kind;

const desktop::TrayImage kNormal{"t-symbolic", "<svg>normal</svg>"};
const desktop::TrayImage kPaused{"t-paused-symbolic", "<svg>paused</svg>"};

// Everything an Env needs, with the effects recorded instead of carried out. Each env() call
// builds a new Env over the same state and model, so tests can ask for one per call. Its lambdas
// hold `this`, so an Env must not outlive its Rig.
struct Rig {
  desktop::fake::FakeTray tray;
  std::shared_ptr<config::DesktopState> state = std::make_shared<config::DesktopState>();
  std::shared_ptr<tray::TrayModel> model = std::make_shared<tray::TrayModel>();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
  // Stands in for the main thread's queue, which lets a test look at the tray between a change and
  // its redraw.
  std::deque<std::function<void()>> posted;
  int settings_shown = 0;
  std::vector<int> exits;
  // A clock that stands still, so a pause can be made to end exactly now or one step later.
  std::uint64_t now = 1'000'000;

  tray::Env env() {
    return tray::Env{tray,
                     state,
                     model,
                     [this](std::string_view event, nlohmann::ordered_json payload) {
                       emitted.emplace_back(std::string(event), std::move(payload));
                       return true;
                     },
                     [this] { ++settings_shown; },
                     [this](int status) { exits.push_back(status); },
                     [this](std::function<void()> fn) {
                       posted.push_back(std::move(fn));
                       return true;
                     },
                     [this] { return now; }};
  }

  // ASSERT_TRUE returns from this helper only, not from the test that called it: a failed create
  // is reported, but the test runs on.
  void create() { ASSERT_TRUE(tray::create(env(), kNormal, kPaused)); }
  // Runs what was posted to the main thread.
  void turn() {
    // Takes each function off the queue before running it, so work that it posts joins the back
    // and still runs in this turn.
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  // The menu as "id:title" (disabled marked "!", submenus with their rows in brackets), "-" a separator.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    // No menu and a menu without entries both give an empty list; a test that must tell them apart
    // looks at tray.menu itself.
    if (!tray.menu) return out;
    // A std::function rather than auto, because the lambda calls itself for the rows of a submenu.
    std::function<void(const TrayMenu&, const std::string&)> walk = [&](const TrayMenu& menu,
                                                                        const std::string& in) {
      for (const auto& entry : menu) {
        if (entry.kind == Kind::Separator) {
          out.push_back(in + "-");
          continue;
        }
        std::string line = in + (entry.enabled ? "" : "!") + entry.id + ":" + entry.title;
        // Brackets hold the accelerator, as in "action:fix:Fix [f]". A submenu's rows follow its
        // own line, two spaces further in.
        if (entry.key) line += " [" + *entry.key + "]";
        out.push_back(line);
        if (entry.kind == Kind::Submenu) walk(entry.children, in + "  ");
      }
    };
    walk(*tray.menu, "");
    return out;
  }
};

// Leaves the optional members unset, which is not the same as false: a row whose `enabled` is
// unset is drawn enabled.
menu::MenuItemSpec row(std::string id, std::string title) {
  return {std::move(id), std::move(title), {}, {}, {}, {}};
}

// The menu drawn when there are no rows, no status line and no pause; several tests use it to show
// that the tray is back where it began.
const std::vector<std::string> kStartMenu = {"pause-1h:Pause for 1 hour", "pause:Pause until I resume", "-",
                                             "settings:Settings", "quit:Quit Ortavo"};

TEST(Tray, StartsWithTheEnglishMenuAndTheNormalIcon) {
  Rig rig;
  rig.create();
  EXPECT_EQ(rig.shown(), kStartMenu);
  ASSERT_TRUE(rig.tray.icon);
  EXPECT_EQ(rig.tray.icon->id, "ortavo");
  EXPECT_EQ(rig.tray.icon->tooltip, "Ortavo");
  EXPECT_EQ(rig.tray.image(), kNormal);
  EXPECT_EQ(rig.tray.icon->paused, kPaused);
  // Nothing changed since: an apply sets neither menu nor icon again.
  ASSERT_TRUE(tray::apply(rig.env()));
  // The drawing done by create is not in these counts, so zero means that apply compared the
  // wanted menu and icon with the drawn ones and found no difference.
  EXPECT_EQ(rig.tray.menus_set, 0);
  EXPECT_EQ(rig.tray.icons_set, 0);
}

TEST(Tray, ABackendThatCannotPutTheIconUpFailsTheStart) {
  Rig rig;
  rig.tray.failure = "no tray here";
  auto made = tray::create(rig.env(), kNormal, kPaused);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no tray here");
  // A failed start must not be noted as drawn, or a later apply would find nothing to change and
  // skip the drawing.
  EXPECT_FALSE(rig.model->drawn());
  EXPECT_FALSE(rig.model->icon_drawn());
}

struct MenuCase {
  const char* name;
  std::string status;
  // With none, the test leaves the state's pause untouched rather than setting it to off.
  std::optional<config::Pause> pause;
  std::vector<menu::MenuItemSpec> rows;
  std::vector<std::string> expected;
};

std::vector<MenuCase> menu_cases() {
  menu::MenuItemSpec off = row("action:tone", "Tone");
  off.enabled = false;
  menu::MenuItemSpec keyed = row("action:fix", "Fix");
  keyed.key = "f";
  menu::MenuItemSpec sep;
  sep.separator = true;
  menu::MenuItemSpec translate = row("translate-pick", "Translate");
  menu::MenuItemSpec deep = row("translate:de", "German");
  // Gives German a row of its own to show that a third level is dropped: the expected menu has
  // German as a plain row and no "Ignored".
  deep.children = std::vector<menu::MenuItemSpec>{row("ignored", "Ignored")};
  translate.children = std::vector<menu::MenuItemSpec>{deep, row("translate:fr", "French")};
  const std::vector<menu::MenuItemSpec> rows = {keyed, off, sep, translate};
  // With the clock at 1'000'000, a pause until 1'000'001 still holds and one until 1'000'000 is
  // over, so the end time is not part of the pause. While paused, "Paused" takes the place of the
  // status text, the rows and their submenu are disabled and "pause" gives way to "resume", but
  // the one-hour pause, settings and quit stay enabled.
  return {
      {"empty status line", "", std::nullopt, {}, kStartMenu},
      {"status line",
       "Ready",
       std::nullopt,
       {},
       {"!status:Ready", "-", "pause-1h:Pause for 1 hour", "pause:Pause until I resume", "-", "settings:Settings",
        "quit:Quit Ortavo"}},
      {"rows, submenu two levels deep",
       "",
       std::nullopt,
       rows,
       {"action:fix:Fix [f]", "!action:tone:Tone", "-", "translate-pick:Translate", "  translate:de:German",
        "  translate:fr:French", "-", "pause-1h:Pause for 1 hour", "pause:Pause until I resume", "-",
        "settings:Settings", "quit:Quit Ortavo"}},
      {"paused forever",
       "Ready",
       config::Pause::forever(),
       rows,
       {"!status:Paused", "-", "!action:fix:Fix [f]", "!action:tone:Tone", "-", "!translate-pick:Translate",
        "  !translate:de:German", "  !translate:fr:French", "-", "pause-1h:Pause for 1 hour",
        "resume:Resume Ortavo", "-", "settings:Settings", "quit:Quit Ortavo"}},
      {"paused for a time still ahead",
       "",
       config::Pause::until(1'000'001),
       {},
       {"!status:Paused", "-", "pause-1h:Pause for 1 hour", "resume:Resume Ortavo", "-", "settings:Settings",
        "quit:Quit Ortavo"}},
      {"a pause that has ended", "", config::Pause::until(1'000'000), {}, kStartMenu},
  };
}

TEST(Tray, MenuFollowsStatusRowsAndPause) {
  for (const auto& c : menu_cases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create();
    // Goes into the state before the setters run, so the redraw they post already sees the pause.
    if (c.pause) rig.state->set_pause(*c.pause);
    tray::set_status(rig.env(), c.status);
    tray::set_actions(rig.env(), c.rows);
    rig.turn();
    EXPECT_EQ(rig.shown(), c.expected);
    const bool paused = c.pause && c.pause->is_paused(rig.now);
    EXPECT_EQ(rig.tray.paused, paused);
    EXPECT_EQ(rig.tray.image(), paused ? kPaused : kNormal);
  }
}

TEST(Tray, SeveralPostedAppliesRebuildOnce) {
  Rig rig;
  rig.create();
  tray::TrayLabels labels{"Einstellungen", "1 Stunde pausieren", "Pausieren", "Fortsetzen", "Beenden", "Pausiert"};
  tray::set_labels(rig.env(), labels);
  tray::set_status(rig.env(), "");
  // Both changes are in the model before the queue runs, so the first redraw shows them together
  // and leaves nothing for another one to set.
  rig.turn();
  EXPECT_EQ(rig.tray.menus_set, 1);
  EXPECT_EQ(rig.shown().back(), "quit:Beenden");
  // The same labels again: nothing is set on the icon.
  tray::set_labels(rig.env(), labels);
  rig.turn();
  EXPECT_EQ(rig.tray.menus_set, 1);
  EXPECT_EQ(rig.tray.icons_set, 0);
}

TEST(Tray, WhatTheCorePageSendsDuringItsStartIsDrawnOnceWhenTheStartEnds) {
  Rig rig;
  rig.create();
  tray::StartHold hold;
  tray::Env env = rig.env();
  // Wraps the posted work so that, when its turn comes, it is handed to the hold instead of being
  // run directly. The wrapper refers to the local `hold`, so the queue has to be emptied while
  // that is alive. It is mutable because it moves fn out.
  env.post = [&](std::function<void()> fn) {
    rig.posted.push_back([&hold, fn = std::move(fn)]() mutable { hold.draw(std::move(fn)); });
    return true;
  };
  hold.begin();
  tray::set_labels(env, {"Einstellungen", "1 Stunde pausieren", "Pausieren", "Fortsetzen", "Beenden", "Pausiert"});
  tray::set_actions(env, {row("fix", "Fix grammar")});
  tray::set_status(env, "");
  rig.turn();
  // The queue has been emptied, but the hold kept the work back, so the menu is still the one
  // create drew.
  EXPECT_EQ(rig.tray.menus_set, 0);
  EXPECT_EQ(rig.shown(), kStartMenu);
  hold.end();
  // Three setters were held and one menu is drawn, already with the new rows and the new labels.
  EXPECT_EQ(rig.tray.menus_set, 1);
  EXPECT_EQ(rig.shown().front(), "fix:Fix grammar");
  EXPECT_EQ(rig.shown().back(), "quit:Beenden");
  // Once the start is over, each change is drawn as it comes.
  tray::set_status(env, "Signed in");
  rig.turn();
  EXPECT_EQ(rig.tray.menus_set, 2);
  EXPECT_EQ(rig.shown().front(), "!status:Signed in");
  // Ending a hold that owes nothing draws nothing.
  hold.end();
  EXPECT_EQ(rig.tray.menus_set, 2);
}

TEST(Tray, PausingRedrawsTheIconOnlyWhenThePauseChanges) {
  Rig rig;
  rig.create();
  rig.state->set_pause(config::Pause::forever());
  ASSERT_TRUE(tray::apply(rig.env()));
  ASSERT_TRUE(tray::apply(rig.env()));
  // Two applies but one icon: the second finds the pause already drawn.
  EXPECT_EQ(rig.tray.icons_set, 1);
  EXPECT_TRUE(rig.tray.paused);
  rig.state->set_pause(config::Pause::off());
  ASSERT_TRUE(tray::apply(rig.env()));
  EXPECT_EQ(rig.tray.icons_set, 2);
  EXPECT_FALSE(rig.tray.paused);
  EXPECT_EQ(rig.shown(), kStartMenu);
}

TEST(Tray, QuietTakesTheMenuAwayAndTheNextApplyBringsItBack) {
  Rig rig;
  rig.create();
  rig.state->quiet.store(true);
  rig.state->set_pause(config::Pause::forever());
  ASSERT_TRUE(tray::apply(rig.env()));
  EXPECT_FALSE(rig.tray.menu);
  EXPECT_TRUE(rig.tray.paused);  // the icon goes on following the pause
  // With the menu gone there is nothing to pick, so no event may go out. The secondary click below
  // does not depend on the menu and still brings up the settings.
  rig.tray.click("pause-1h");
  EXPECT_TRUE(rig.emitted.empty());
  rig.tray.secondary_click();
  EXPECT_EQ(rig.settings_shown, 1);
  rig.state->quiet.store(false);
  rig.state->set_pause(config::Pause::off());
  ASSERT_TRUE(tray::apply(rig.env()));
  EXPECT_EQ(rig.shown(), kStartMenu);
}

TEST(Tray, AFailedSetLeavesTheDrawnStateSoTheNextApplyTriesAgain) {
  Rig rig;
  rig.create();
  rig.tray.failure = "no menu today";
  tray::set_status(rig.env(), "Ready");
  rig.turn();  // the error reaches nobody
  // The model already says "Ready" while the tray still shows the old menu; the two may differ
  // until a draw succeeds.
  EXPECT_EQ(rig.shown(), kStartMenu);
  rig.tray.failure.reset();
  // Nothing has changed since the failure, so this draws only because the failed menu was not
  // recorded as drawn.
  ASSERT_TRUE(tray::apply(rig.env()));
  EXPECT_EQ(rig.shown().front(), "!status:Ready");
}

// One pick and its whole effect: the events sent, how often the settings were shown, and whether
// an exit with status 0 was asked for.
struct PickCase {
  const char* name;
  std::string id;
  bool quiet;
  std::vector<std::string> payloads;  // what "ortavo://tray" carried, as JSON text
  int settings;
  bool quit;
};

TEST(Tray, PicksInTheOrderOfTheFixedIds) {
  // The fixed ids are decided before the action rows. A row that calls itself "settings" or "quit"
  // therefore does what the fixed entry does and sends no event, and "status" does nothing. Other
  // ids, such as "translate:de", go out as an action with their id, unless the tray is quiet.
  const std::vector<PickCase> cases = {
      {"pause for one hour carries no id", "pause-1h", false, {R"({"item":"pause-1h"})"}, 0, false},
      {"pause", "pause", false, {R"({"item":"pause"})"}, 0, false},
      {"an action row", "action:fix", false, {R"({"item":"action","id":"action:fix"})"}, 0, false},
      {"an action row while quiet", "action:fix", true, {}, 0, false},
      {"a translate row", "translate:de", false, {R"({"item":"action","id":"translate:de"})"}, 0, false},
      {"an action row named settings", "settings", false, {}, 1, false},
      {"an action row named quit", "quit", false, {}, 0, true},
      {"an action row named status", "status", false, {}, 0, false},
      {"an action row with an empty id", "", false, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create();
    rig.state->quiet.store(c.quiet);
    // Called directly, since ids such as "translate:de" are not on the menu that create drew.
    tray::on_pick(rig.env(), c.id);
    std::vector<std::string> payloads;
    for (const auto& [event, payload] : rig.emitted) {
      EXPECT_EQ(event, "ortavo://tray");
      payloads.push_back(payload.dump());
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(rig.settings_shown, c.settings);
    EXPECT_EQ(rig.exits, c.quit ? std::vector<int>{0} : std::vector<int>{});
  }
}

TEST(Tray, ARowClickedOnTheMenuReachesTheCorePage) {
  Rig rig;
  rig.create();
  tray::set_actions(rig.env(), {row("quit", "Quit from a row"), row("action:fix", "Fix")});
  rig.turn();
  rig.tray.click("action:fix");
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0].second.dump(), R"({"item":"action","id":"action:fix"})");
  // The row and the fixed entry now share the id "quit". A pick carries the id and not the row it
  // came from, so it exits with status 0 instead of reaching the page as an action.
  rig.tray.click("quit");
  EXPECT_EQ(rig.exits, std::vector<int>{0});
}

TEST(Tray, ARefusedAcceleratorCostsOnlyTheAccelerator) {
  Rig rig;
  rig.create();
  // Makes the fake refuse this one accelerator, as a backend might with a key it cannot use.
  rig.tray.refused_keys = {"??"};
  menu::MenuItemSpec bad = row("action:fix", "Fix");
  bad.key = "??";
  menu::MenuItemSpec good = row("action:tone", "Tone");
  good.key = "t";
  tray::set_actions(rig.env(), {bad, good});
  rig.turn();
  // The row is kept without its brackets, and the refusal does not stop the next row from getting
  // its own key.
  EXPECT_EQ(rig.shown()[0], "action:fix:Fix");
  EXPECT_EQ(rig.shown()[1], "action:tone:Tone [t]");
}

TEST(Tray, PoisonedPartsReadAsDefaultsAndStoreNothing) {
  Rig rig;
  rig.create();
  rig.model->set_status("Ready");
  rig.model->status_.poison();
  // A poisoned part takes no more writes and reads as its default, so neither "Later" nor the
  // earlier "Ready" comes back.
  rig.model->set_status("Later");
  EXPECT_EQ(rig.model->status(), "");
  rig.model->drawn_.poison();
  // A poisoned drawn state counts as nothing drawn: the menu is built again.
  ASSERT_TRUE(tray::apply(rig.env()));
  // The menu looks the same as before, so this one set comes from the lost drawn state alone.
  EXPECT_EQ(rig.tray.menus_set, 1);
  EXPECT_EQ(rig.shown(), kStartMenu);
}

TEST(TrayLabels, AllSixKeysAreRequiredAndOthersIgnored) {
  // "extra" holds a number to show that an unknown key is skipped without a check of its type.
  const nlohmann::json full = {{"settings", "S"}, {"pauseHour", "H"}, {"pause", "P"}, {"resume", "R"},
                               {"quit", "Q"},     {"paused", "D"},    {"extra", 1}};
  auto read = tray::read_labels(full);
  ASSERT_TRUE(read);
  // The members are filled by position: settings, one-hour pause, pause, resume, quit, paused. All
  // are strings, so a swap in that order would compile; six different letters make it show up
  // here.
  EXPECT_EQ(*read, (tray::TrayLabels{"S", "H", "P", "R", "Q", "D"}));
  auto missing = full;
  missing.erase("paused");
  EXPECT_EQ(tray::read_labels(missing).error(), "missing field `paused`");
  auto wrong = full;
  wrong["quit"] = 3;
  EXPECT_EQ(tray::read_labels(wrong).error(), "invalid type: integer `3`, expected a string");
}

TEST(MenuItemSpec, ReadsMissingKeysAsEmptyAndNullAsAbsent) {
  auto items = menu::read_items(nlohmann::json::parse(
      R"([{"id":"a","title":"A","key":null,"enabled":false,"other":1},{"separator":true},
          {"id":"t","title":"T","children":[{"id":"c","title":"C","key":"c"}]}])"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  // The null key gives nullopt, while the false that was written out stays false and does not turn
  // into an unset value.
  EXPECT_EQ((*items)[0], (menu::MenuItemSpec{"a", "A", std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ((*items)[1].id, "");
  EXPECT_EQ((*items)[1].separator, true);
  ASSERT_TRUE((*items)[2].children);
  EXPECT_EQ((*items)[2].children->at(0).key, "c");
  // Null is accepted for the key but not for the id. The last text hides its wrong title in a
  // child, and still the whole list is refused rather than that row alone.
  for (const char* bad : {R"([{"title":3}])", R"([{"id":null}])", R"([{"enabled":"yes"}])", R"([1])",
                          R"([{"children":[{"title":true}]}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(menu::read_items(nlohmann::json::parse(bad)));
  }
}

}  // namespace

TEST(Tray, AMissingTrayIsLoggedAtStartAndEachTimeItComesOrGoes) {
  desktop::fake::FakeTrayHosts hosts;
  std::vector<std::string> lines;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  // Reports the present state only when no tray is there, and after that each change. The callback
  // refers to `lines`, which is declared after `hosts`, so no change may be sent once the test has
  // ended.
  tray::watch_hosts(hosts, log);
  EXPECT_TRUE(lines.empty()) << "a tray is here";
  hosts.set(false);
  hosts.set(true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "tray: no StatusNotifier host and no XEmbed tray on this desktop, so the icon cannot show;"
            " the shortcuts, the floating button and Services still work");
  EXPECT_EQ(lines[1], "tray: a tray is here now and shows the icon");

  desktop::fake::FakeTrayHosts none;
  // Absent from the start, so the one line expected below has to come from watch_hosts itself,
  // without waiting for a change.
  none.here = false;
  lines.clear();
  tray::watch_hosts(none, log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tray: no StatusNotifier host"));
}

TEST(Tray, EitherKindOfHostShowsTheIconAndOnlyTheLastOneGoingIsAChange) {
  auto owned_first = std::make_unique<desktop::fake::FakeTrayHosts>();
  auto owned_second = std::make_unique<desktop::fake::FakeTrayHosts>();
  // The references are taken before the pointers are moved away. Moving a unique_ptr leaves the
  // object where it is, so they stay good for as long as `hosts` lives.
  auto& first = *owned_first;
  auto& second = *owned_second;
  second.here = false;
  auto hosts = desktop::either_tray_hosts(std::move(owned_first), std::move(owned_second));
  std::vector<bool> changes;
  hosts->watch([&](bool present) { changes.push_back(present); });
  EXPECT_TRUE(hosts->present());

  second.set(true);
  first.set(false);
  EXPECT_TRUE(hosts->present()) << "the second still shows it";
  // The second host came before the first one went, so there was a tray throughout and neither
  // step is passed on.
  EXPECT_TRUE(changes.empty());
  second.set(false);
  EXPECT_FALSE(hosts->present());
  first.set(true);
  // Two changes for four steps: false when the last host went, and true when one came back.
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));

  auto absent = [] {
    auto hosts = std::make_unique<desktop::fake::FakeTrayHosts>();
    hosts->here = false;
    return hosts;
  };
  EXPECT_FALSE(desktop::either_tray_hosts(absent(), absent())->present());
}

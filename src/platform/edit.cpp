#include "platform/edit.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "diag/log.hpp"
#include "platform/keys.hpp"
#include "platform/on_main.hpp"
#include "platform/places.hpp"

namespace platform {

namespace {

// Writes of one paste's text, each followed by its settle, before giving up on
// a clipboard that other programs keep taking.
constexpr int kPasteWrites = 3;

void say(std::string_view line) { diag::log("native", line); }

std::string words(Level level) { return std::string(level_words(level)); }

// What moved, as paste lines say it: "field", or "selection in the field".
std::string moved(const Place& place) {
  return place.selection_moved ? "selection in the " + words(place.level) : words(place.level);
}

// Control+key once the keyboard is free: false when nothing was posted.
bool post(const desktop::Desktop& desktop, std::optional<desktop::KeyCode> key) {
  return key && post_command_key(desktop, *key);
}

// Makes the keyboard free for a shortcut: the toast lets go, the user lets go.
// True when that took a wait, during which the focus may have moved.
bool free_the_keyboard(const desktop::Desktop& desktop, const KeyRelease& release) {
  const auto start = desktop.clock.steady_now();
  hand_the_keyboard_back(desktop, release);
  wait_for_modifiers_released(desktop);
  // Each of those waits sleeps a whole poll at least: less was no wait.
  return desktop.clock.steady_now() - start >= std::min(kToastReleasePoll, kModifierPoll);
}

// The toast the user clicked into holds the keyboard, which on X11 also makes
// it the active window: it gives the keyboard back before anything asks which
// application is in front.
std::optional<Front> front_after_the_toast(const desktop::Desktop& desktop, Operation operation,
                                           const KeyRelease& release, const config::Exclusions& excluded) {
  hand_the_keyboard_back(desktop, release);
  return preamble(desktop, operation, excluded);
}

// After Control+C changed nothing: the application's own Copy item, when it has one.
Change copy_through_menu(const desktop::Desktop& desktop, std::int32_t pid, desktop::ChangeCount count) {
  say("copy: the pasteboard did not change within " + std::to_string(kChangeWaitMs.count()) +
      " ms of cmd+c, trying the copy menu item");
  const auto item = menu_item_for(desktop.accessibility, pid, U'c');
  if (!item) {
    say("copy: the app has no menu item with the cmd+c shortcut");
    return {false, count};
  }
  if (!press(desktop.accessibility, item->element)) {
    say("copy: the copy menu item would not take a press");
    return {false, count};
  }
  const auto change = wait_for_change(desktop, count);
  if (!change.changed) say("copy: the pasteboard did not change after the menu press either");
  return change;
}

bool is_copy_item(std::string_view title) {
  return std::ranges::equal(title, std::string_view("copy"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Whether the application's own menu shows that Control+C is not how it
// copies: it has a Copy item, and no Copy item is on Control+C. Emacs shows
// its Copy with no shortcut at all; there Control+C is a prefix key that would
// swallow the user's next key. Titles are compared in English only, so a menu
// in another language tells nothing.
bool control_c_is_not_its_copy(const desktop::Desktop& desktop, std::int32_t pid) {
  // The usual menu, Copy on Control+C, is told by the shortcuts alone: the
  // item found for the focused window is kept, so a later copy asks it only
  // whether it is still there.
  const auto focus = desktop.accessibility.focus_of(pid, {.window_title = false});
  const desktop::Element* window = focus && focus->window ? &focus->window->element : nullptr;
  if (const auto on_c = menu_item_in(desktop.accessibility, pid, window, U'c'); on_c && is_copy_item(on_c->title))
    return false;
  const auto menus = desktop.accessibility.menu_bar(pid);
  if (!menus) return false;
  bool has_copy = false;
  for (const auto& menu : *menus) {
    for (const auto& item : menu.items) {
      if (!is_copy_item(item.title)) continue;
      if (item.binding && binds(*item.binding, U'c')) return false;
      has_copy = true;
    }
  }
  if (has_copy) say("copy: the app's own copy item is not on cmd+c, so no cmd+c is sent");
  return has_copy;
}

// The copied text, read with the user's clipboard put back at once unless
// someone copied after the application did.
std::optional<std::string> read_and_restore(const desktop::Desktop& desktop, const Snapshot& snapshot,
                                            desktop::ChangeCount landed) {
  auto text = desktop.clipboard.plain_text();
  if (!snapshot.kept) {
    say(snapshot.too_big ? "copy: the clipboard was too big to put back"
                         : "copy: the clipboard could not be read, so it is not put back");
  } else if (!restore_unless_changed(desktop.clipboard, *snapshot.kept, landed)) {
    say("pasteboard changed under us, leaving it alone");
  }
  return text;
}

}  // namespace

std::string_view to_string(ReplaceOutcome outcome) {
  return outcome == ReplaceOutcome::Pasted ? "pasted" : "copied";
}

std::optional<CopyRead> copy_selection(const desktop::Desktop& desktop, const KeyRelease& release,
                                       const config::Exclusions& excluded) {
  const auto front = front_after_the_toast(desktop, Operation::Copy, release, excluded);
  if (!front) return std::nullopt;
  // The last paste's restore, still due, would land as if the application had copied.
  if (!let_pending_restore_finish(desktop)) return std::nullopt;
  free_the_keyboard(desktop, release);
  const auto key = key_code(desktop, U'c');

  if (front_pid(desktop) != front->pid) {
    say("copy: another app came forward while waiting, sending no cmd+c");
    return std::nullopt;
  }
  const Snapshot snapshot = snapshot_for_restore(desktop);

  if (control_c_is_not_its_copy(desktop, front->pid)) return std::nullopt;
  // A post that failed changes nothing, so the menu item is tried as for an
  // application that ignores the shortcut.
  post(desktop, key);
  auto change = wait_for_change(desktop, snapshot.change_count);
  if (!change.changed) change = copy_through_menu(desktop, front->pid, snapshot.change_count);
  if (!change.changed) {
    if (!snapshot.kept) {
      say(snapshot.too_big ? "copy: the clipboard was too big to keep a copy of"
                           : "copy: the clipboard could not be read, so no copy of it was kept");
    } else {
      say("copy: nothing arrived in time, watching for a late copy");
      defer_late_restore(desktop, snapshot.kept, snapshot.change_count);
    }
    return std::nullopt;
  }

  auto text = read_and_restore(desktop, snapshot, change.latest);
  if (!text) {
    say("copy: the pasteboard changed but carries no plain text");
    return std::nullopt;
  }
  if (text->empty()) {
    say("copy: the app copied an empty string, so there was no selection");
    return std::nullopt;
  }
  say("copy: got " + std::to_string(scalar_count(*text)) + " characters");
  return CopyRead{std::move(*text), pasteboard_source(desktop, front->pid)};
}

ReplaceOutcome replace_selection(const desktop::Desktop& desktop, const KeyRelease& release,
                                 const std::string& text, const std::optional<Source>& source,
                                 const config::Exclusions& excluded) {
  const auto copied = [&] {
    leave_on_clipboard(desktop, text);
    return ReplaceOutcome::Copied;
  };
  const auto front = front_after_the_toast(desktop, Operation::Replace, release, excluded);
  if (!front) return copied();
  if (!source) {
    say("this run cannot say where its text came from, leaving it on the clipboard");
    return copied();
  }
  const auto handed_back = desktop.clock.steady_now();
  const std::string way(way_words(source->way));
  // One look at the focus, and at the selection the text was read from, serves both checks.
  const auto focus = focus_back(desktop, *source, front->pid, place_query(*source, Match::Selection), handed_back);
  const Place place = same_place_as(desktop.accessibility, *source, front->pid, focus, Match::Selection);
  if (!place.same) {
    say("paste: the " + moved(place) + " is not the one this run's text came from (read " + way +
        "), leaving it on the clipboard");
    return copied();
  }
  say("paste: same " + words(place.level) + " as this run's text came from, read " + way);
  if (!can_take_a_paste(desktop, front->pid, focus)) {
    say("nothing in front can take a paste, leaving it on the clipboard");
    return copied();
  }

  const auto key = key_code(desktop, U'v');
  if (free_the_keyboard(desktop, release)) {
    if (const Place now = still_in_same_place(desktop, *source, Match::Selection); !now.same) {
      say("paste: the " + moved(now) + " moved while waiting, leaving the text on the clipboard");
      return copied();
    }
  }
  Snapshot snapshot;
  desktop::ChangeCount written = 0;
  for (int attempt = 1;; ++attempt) {
    auto [taken, wrote] = snapshot_and_write(desktop, text);
    // A refused write leaves the user's own clipboard, which Control+V would paste
    // over the selection instead of the text.
    if (!wrote) return ReplaceOutcome::Copied;
    snapshot = std::move(taken);
    written = *wrote;
    if (snapshot.kept) {
      remember_pending(snapshot.kept, written);
    } else {
      say(snapshot.too_big ? "the clipboard was too big to keep, so it is not put back"
                           : "the clipboard could not be read, so it is not put back");
    }

    desktop.clock.sleep_for(kPasteSettle);
    if (const Place now = still_in_same_place(desktop, *source, Match::Selection); !now.same) {
      say("paste: the " + moved(now) + " moved during the settle, so the text stays on the clipboard");
      forget_pending(written);
      return ReplaceOutcome::Copied;
    }
    // A copy made during the settle holds the clipboard now: Control+V would
    // paste it over the selection in place of the text.
    if (desktop.clipboard.change_count() == written) break;
    forget_pending(written);
    if (attempt == kPasteWrites) {
      say("paste: the clipboard keeps changing under the text, leaving it on the clipboard");
      return copied();
    }
    say("paste: the clipboard changed during the settle, writing the text again");
  }
  // Without the key press the text is only on the clipboard: nothing to put back.
  if (!post(desktop, key)) {
    say("paste: no cmd+v could be posted, so the text stays on the clipboard");
    forget_pending(written);
    return ReplaceOutcome::Copied;
  }
  say("pasted " + std::to_string(scalar_count(text)) + " characters");
  if (snapshot.kept) defer_restore(desktop, snapshot.kept, written);
  return ReplaceOutcome::Pasted;
}

bool undo_in_front_app(const desktop::Desktop& desktop, const KeyRelease& release, const Source& source,
                       const config::Exclusions& excluded) {
  const auto front = front_after_the_toast(desktop, Operation::Undo, release, excluded);
  if (!front) return false;
  const auto focus =
      focus_back(desktop, source, front->pid, place_query(source, Match::Focus), desktop.clock.steady_now());
  if (const Place place = same_place_as(desktop.accessibility, source, front->pid, focus, Match::Focus);
      !place.same) {
    say("undo: the " + words(place.level) + " is not the one Ortavo just pasted into");
    return false;
  }
  const auto key = key_code(desktop, U'z');
  if (free_the_keyboard(desktop, release)) {
    if (const Place now = still_in_same_place(desktop, source, Match::Focus); !now.same) {
      say("undo: the " + words(now.level) + " moved while waiting, posting nothing");
      return false;
    }
  }
  if (!post(desktop, key)) return false;
  say("undo: posted cmd+z");
  return true;
}

bool copy_menu_enabled(const desktop::Desktop& desktop) {
  if (!desktop.accessibility.is_on()) return false;
  desktop::Workspace& workspace = desktop.workspace;
  const auto front = on_main(desktop.main, desktop.clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front) return false;
  const auto& [pid, app] = **front;
  std::string title;
  const auto focus = desktop.accessibility.focus_of(pid);
  if (focus && focus->window) title = focus->window->title;
  if (canvas_page(app.bundle_id, title)) {
    say("copy menu: a canvas page, the signal is not trusted");
    return false;
  }
  const desktop::Element* window = focus && focus->window ? &focus->window->element : nullptr;
  const auto item = menu_item_in(desktop.accessibility, pid, window, U'c');
  return item && item->enabled.value_or(false);
}

}  // namespace platform

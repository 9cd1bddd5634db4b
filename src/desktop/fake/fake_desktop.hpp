#pragma once
// The in-memory desktop: one scripted session on virtual time, built through
// the same seams as the real backends. Applications with windows, a focused
// field that behaves like a text editor under Control+C/V/Z and through its
// Edit menu, a clipboard with a change count, a keyboard layout, held
// modifiers, a pointer and raw input.
//
// The methods below are the test's side: they set the scene and read back
// what the logic did to it. The driving thread is the one that made it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/fake/fake_runtime.hpp"
#include "desktop/fake/fake_services_host.hpp"
#include "desktop/fake/fake_shortcuts.hpp"
#include "desktop/fake/fake_tray.hpp"
#include "desktop/fake/fake_window_hints.hpp"

namespace desktop::fake {

// An accessibility time-out: what every call into a hung application costs.
inline constexpr std::chrono::milliseconds kCallTimeoutMs{500};

struct FakeElement {
  std::string name{};    // unique within its application
  std::string parent{};  // the parent's name; empty at the top of the tree
  std::string role = "text";
  std::optional<std::string> text{};  // none: the element has no text interface
  TextRange selection{};
  std::optional<Frame> bounds{};                     // answered for any range inside the text, and for the element
  std::map<std::int64_t, Frame> character_bounds{};  // characters with a frame of their own; others get `bounds`
  std::optional<MarkedSelection> marked{};           // a document-range selection, as web content keeps one
  bool secure = false;
  bool editable = true;
  // Marked focused beside the real field, as Qt marks the current page tab.
  bool also_focused = false;
  // A selection the toolkit puts together from other elements (the objects
  // embedded in it, the paragraphs beside it): read in place of the selected
  // part of `text`, with the elements and offsets of its first and last characters.
  struct Composed {
    std::string text;
    std::string first;
    std::int64_t first_offset = 0;
    std::string last;
    std::int64_t last_offset = 0;
  };
  std::optional<Composed> composed{};
};

struct FakeMenuItem {
  std::string title{};  // "Copy", "Paste" and "Undo" do what their shortcuts do
  std::optional<bool> enabled = true;
  std::optional<KeyBinding> binding{};
};

struct FakeMenu {
  std::string title{};
  std::vector<FakeMenuItem> items{};
};

// Edit: Copy, Paste, Undo, bound to Control+c, v, z, all enabled.
FakeMenu edit_menu();

// How an application reacts, for the faults the logic must survive.
struct Behaviour {
  // Copies (by shortcut or menu) land this long after they were asked for.
  std::chrono::milliseconds copy_delay{0};
  bool ignores_posted_keys = false;           // posted keys do nothing; its menu still works
  bool hangs = false;                         // every accessibility call times out; keys do nothing
  bool copies_text = true;                    // false: a copy lands only copy_extras (an image, say)
  std::vector<ClipboardEntry> copy_extras{};  // types a copy lands beside the text
};

struct FakeApp {
  std::int32_t pid = 0;
  std::string bundle_id{};
  std::optional<std::string> name{};
  bool regular = true;
  std::uint64_t window = 0;  // 0: no window
  std::string window_title{};
  bool terminal = false;   // its desktop entry files it as a terminal emulator
  bool accessible = true;  // false: no tree at all, as xterm
  std::vector<FakeElement> elements = {FakeElement{.name = "field", .text = ""}};
  std::string focused = "field";  // empty: nothing has the focus
  std::vector<FakeMenu> menus = {edit_menu()};
  Behaviour behaviour{};
};

// Key code -> the character it types unshifted, as XKB's first level.
struct FakeLayout {
  std::string id{};
  std::map<KeyCode, char32_t> keys{};
};
FakeLayout us_layout();       // a 38, c 54, v 55, z 52 (evdev)
FakeLayout german_layout();   // z and y swapped: z 29, y 52
FakeLayout french_layout();   // AZERTY: a 24, z 25, q 38, w 52
FakeLayout russian_layout();  // no Latin letters at all

struct PostedKey {
  KeyCode key = 0;
  std::optional<char32_t> letter{};  // what the key types in the layout of the moment
  std::int32_t front_pid = 0;        // 0: nothing was in front
  Modifiers also_held{};             // held beside Control as the key went down
  bool operator==(const PostedKey&) const = default;
};

// What a snapshot waits for a type whose owner does not answer, as the X11 backend does.
inline constexpr std::chrono::milliseconds kClipboardTypeWaitMs{500};

struct ClipboardChange {
  ChangeCount change_count = 0;  // after the change
  std::vector<ClipboardItem> items{};
  std::string by{};  // "ortavo", an application's bundle id, or whoever someone_copies() names
};

class FakeDesktop {
public:
  FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
  ~FakeDesktop();

  Desktop desktop();
  FakeClock& clock() { return clock_; }
  FakeExecutor& main() { return main_; }
  FakeSpawner& spawner() { return spawner_; }
  FakeShortcuts& global_shortcuts() { return shortcuts_; }
  FakeWindowHints& window_hints() { return window_hints_; }
  FakeTray& tray() { return tray_; }
  FakeTrayHosts& tray_hosts() { return tray_hosts_; }
  FakeServicesHost& services() { return services_; }

  // Lets every thread come to rest and the main loop run what it was given,
  // without moving time.
  void settle();
  // Lets `duration` of virtual time pass as the real session would: threads
  // wake at their moments and the main loop runs its tasks as they come.
  void run_for(std::chrono::milliseconds duration);

  // The scene. Changes to an application that does not exist are ignored.
  void add_app(FakeApp app);              // replaces one with the same pid
  void bring_to_front(std::int32_t pid);  // 0: nothing in front
  void set_focused_text(std::int32_t pid, std::string text, TextRange selection);
  void focus(std::int32_t pid, std::string element);  // empty: nothing focused
  void set_window(std::int32_t pid, std::uint64_t window, std::string title);
  void set_behaviour(std::int32_t pid, Behaviour behaviour);
  void set_menu_item_enabled(std::int32_t pid, std::string title, std::optional<bool> enabled);
  void set_accessibility_on(bool on);
  void set_own_pid(std::int32_t pid);
  void install(std::string bundle_id, InstalledApp app);
  void set_hardware_id(std::optional<std::string> id);
  void set_screens(std::vector<Screen> screens);
  void set_layout(FakeLayout layout);
  // The user holds these; with a delay they let go after it. A shortcut posted
  // while one of them is held is another shortcut, unless the poster clears it.
  void hold(Modifiers modifiers, std::optional<std::chrono::milliseconds> release_after = std::nullopt);
  void set_pointer(Point at);
  void set_keyboard_grabbed_elsewhere(bool grabbed);
  int keyboard_grab_probes() const;
  // Another program takes the clipboard.
  void someone_copies(std::vector<ClipboardItem> items, std::string by = "user");
  // Every later key post fails, as on a display without XTest.
  void refuse_posts(bool refuses);
  // Every later clipboard write and clear through the seam fails.
  void clipboard_refuses(bool refuses);
  // The clipboard's owner does not answer for these types, until the next
  // change of owner: each costs a snapshot its wait and is left out of it.
  void clipboard_owner_stalls_on(std::vector<std::string> types);
  // Another program copies the moment after the next look at the change count
  // (a read of it, or the check of a conditional write).
  void someone_copies_right_after_next_check(std::vector<ClipboardItem> items, std::string by = "user");
  // Another program copies the moment a snapshot has been read, before
  // anything else reaches the clipboard.
  void someone_copies_right_after_next_snapshot(std::vector<ClipboardItem> items, std::string by = "user");
  // Later tasks for the clipboard's thread are refused, as once it has ended.
  void clipboard_refuses_timers(bool refuses);
  // Raw input from the user, stamped now, then let through to the listener.
  void feed(InputEvent event);
  // The running listen ends with this error.
  void break_input(std::string reason);

  // What happened.
  std::string focused_text(std::int32_t pid) const;
  TextRange focused_selection(std::int32_t pid) const;
  std::vector<std::string> pasted() const;  // every text pasted, in order
  std::vector<PostedKey> posted_keys() const;
  Modifiers held() const;
  std::vector<ClipboardChange> clipboard_history() const;
  std::vector<ClipboardItem> clipboard_items() const;
  ChangeCount change_count() const;
  std::vector<std::string> opened_urls() const;
  int accessibility_settings_opened() const;
  int range_bounds_asked() const;  // calls of bounds_of_range, which toolkits answer slowly for long ranges
  int menu_bar_walks() const;      // menu bars read in full or searched
  std::vector<std::int32_t> focus_looks() const;  // the pid of each look for an application's focus
  std::size_t live_elements() const;              // element handles not yet released

private:
  struct World;

  FakeClock clock_;
  FakeExecutor main_;
  FakeSpawner spawner_;
  FakeShortcuts shortcuts_;
  FakeWindowHints window_hints_;
  FakeTray tray_;
  FakeTrayHosts tray_hosts_;
  FakeServicesHost services_{clock_};
  std::unique_ptr<World> world_;
};

}  // namespace desktop::fake

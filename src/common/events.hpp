#pragma once
// The application's own events, raised on the shell's App by the module that
// learns of them and heard by start-up: low in the tree, so that a module can
// raise one without reaching into start-up.

namespace events {

// Raised on the main thread when the core page begins its start, and when it
// has ended it, once each time it loads.
struct CorePageStarting {};
struct CorePageReady {};

// Raised on the main thread when a page or the tray asks for the settings
// window: it comes forward, unminimized, shown and focused.
struct SettingsAsked {};

}  // namespace events

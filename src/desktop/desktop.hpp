#pragma once
// One of each desktop facility, as the logic above this layer receives them.
// The real bundle is built in one place at start-up; tests bundle the fake's.

#include "desktop/accessibility.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/clock.hpp"
#include "desktop/executor.hpp"
#include "desktop/input_source.hpp"
#include "desktop/keys.hpp"
#include "desktop/screens.hpp"
#include "desktop/services_host.hpp"
#include "desktop/shortcuts.hpp"
#include "desktop/spawner.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_hints.hpp"
#include "desktop/workspace.hpp"

namespace desktop {

struct Desktop {
  Executor& main;  // the GTK thread
  Clock& clock;
  Spawner& spawner;
  Workspace& workspace;
  Accessibility& accessibility;
  Clipboard& clipboard;
  Keys& keys;
  InputSource& input;
  Screens& screens;
  // The GTK thread only, as their interfaces say.
  Shortcuts& shortcuts;
  WindowHints& window_hints;
  Tray& tray;
  TrayHosts& tray_hosts;
  ServicesHost& services;
};

}  // namespace desktop

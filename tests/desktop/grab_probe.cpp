// Holds a key grab or the pointer on the root window as another program
// would, for the end-to-end tests. Reads one JSON array per line on stdin and
// answers one JSON object per line; the grabs last until stdin closes.
//
//   ["grab", KEYSYM, MODIFIERS]   {"grabbed"}   false when someone else holds it
//   ["grab-pointer"]              {"grabbed"}   an active grab of the whole pointer
//   ["ungrab-pointer"]            {"ungrabbed"}
//
// The first line is {"ready"} or {"error"}.

#include <X11/Xlib.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

int g_error = 0;
int note_error(Display*, XErrorEvent* e) {
  g_error = e->error_code;
  return 0;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::cout << R"({"error":"no display"})" << std::endl;
    return 1;
  }
  XSetErrorHandler(note_error);
  std::cout << R"({"ready":true})" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_array() && cmd.size() == 1 && cmd[0] == "grab-pointer") {
      const int status = XGrabPointer(dpy, DefaultRootWindow(dpy), False, ButtonPressMask | ButtonReleaseMask,
                                      GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      XSync(dpy, False);
      std::cout << nlohmann::json{{"grabbed", status == GrabSuccess}}.dump() << std::endl;
      continue;
    }
    if (cmd.is_array() && cmd.size() == 1 && cmd[0] == "ungrab-pointer") {
      XUngrabPointer(dpy, CurrentTime);
      XSync(dpy, False);
      std::cout << R"({"ungrabbed":true})" << std::endl;
      continue;
    }
    if (!cmd.is_array() || cmd.size() != 3 || cmd[0] != "grab") {
      std::cout << R"({"error":"unknown command"})" << std::endl;
      continue;
    }
    const KeySym sym = XStringToKeysym(cmd[1].get<std::string>().c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    g_error = 0;
    if (code)
      XGrabKey(dpy, code, cmd[2].get<unsigned>(), DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    std::cout << nlohmann::json{{"grabbed", code != 0 && g_error == 0}}.dump() << std::endl;
  }
  XCloseDisplay(dpy);
  return 0;
}

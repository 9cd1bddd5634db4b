#include "desktop/x11/x11_display.hpp"

#include <map>
#include <mutex>

namespace desktop::x11 {

namespace {

std::mutex g_trap_mutex;
std::map<Display*, std::atomic<unsigned>*> g_trapped;
XErrorHandler g_previous_handler = nullptr;

int trap_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_trap_mutex);
    if (auto found = g_trapped.find(display); found != g_trapped.end()) {
      ++*found->second;
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

}  // namespace

TrappedDisplay::TrappedDisplay(Display* display) : display_(display) {
  if (!display_) return;
  std::lock_guard lock(g_trap_mutex);
  static std::once_flag installed;
  std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(trap_error); });
  g_trapped[display_] = &errors_;
}

TrappedDisplay::~TrappedDisplay() {
  if (!display_) return;
  XCloseDisplay(display_);
  std::lock_guard lock(g_trap_mutex);
  // A display opened meanwhile may have been given the same address.
  if (auto found = g_trapped.find(display_); found != g_trapped.end() && found->second == &errors_)
    g_trapped.erase(found);
}

bool TrappedDisplay::failed_since(unsigned before) const {
  XSync(display_, False);
  return errors() != before;
}

std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type, bool remove,
                                      long max_longs) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, max_longs, remove ? True : False, type,
                                        &p.type, &p.format, &p.count, &after, &data);
  p.data.reset(data);
  if (status != Success || p.type == None) return std::nullopt;
  return p;
}

}  // namespace desktop::x11

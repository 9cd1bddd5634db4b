#pragma once
// The screens, in top-left global coordinates and GDK logical pixels.

#include <algorithm>
#include <vector>

#include "desktop/keys.hpp"

namespace desktop {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

struct Screen {
  Frame frame;      // the whole monitor
  Frame work_area;  // without panels and docks
  double scale = 1;
  bool primary = false;
};

// The first screen whose frame holds `p` (left and top edges inside, right
// and bottom outside), else the first one; null when there is none.
inline const Screen* screen_under(const std::vector<Screen>& screens, Point p) {
  if (screens.empty()) return nullptr;
  auto under = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) {
    const Frame& f = s.frame;
    return p.x >= f.x && p.x < f.x + f.width && p.y >= f.y && p.y < f.y + f.height;
  });
  return under == screens.end() ? &screens.front() : &*under;
}

class Screens {
public:
  virtual ~Screens() = default;
  // Every monitor, the primary one first. Main thread.
  virtual std::vector<Screen> screens() = 0;
};

}  // namespace desktop

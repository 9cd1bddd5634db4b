#pragma once
// The screens, in top-left global coordinates and GDK logical pixels.

#include <vector>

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

class Screens {
public:
  virtual ~Screens() = default;
  // Every monitor, the primary one first. Main thread.
  virtual std::vector<Screen> screens() = 0;
};

}  // namespace desktop

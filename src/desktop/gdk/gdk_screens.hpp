#pragma once
// The monitors as GDK sees them (RandR/Xinerama on X11).

#include "desktop/screens.hpp"

namespace desktop::gdk {

class GdkScreens final : public Screens {
public:
  std::vector<Screen> screens() override;
};

}  // namespace desktop::gdk

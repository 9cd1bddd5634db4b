#pragma once
// The monitors as GDK sees them (RandR/Xinerama on X11).

#include "desktop/screens.hpp"

namespace desktop::x11 {

class GdkScreens final : public Screens {
public:
  std::vector<Screen> screens() override;
};

}  // namespace desktop::x11

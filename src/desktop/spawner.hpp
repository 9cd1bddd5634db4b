#pragma once
// Starts named threads ("ortavo-input", "ortavo-input-tap", the clipboard
// restore threads), so tests can run them on their own terms.

#include <functional>
#include <string>

namespace desktop {

class Spawner {
public:
  virtual ~Spawner() = default;
  // Starts `body` on a new detached thread named `name`; false when it cannot start.
  virtual bool spawn(std::string name, std::function<void()> body) = 0;
};

}  // namespace desktop

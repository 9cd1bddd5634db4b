#pragma once
// The GTK thread as an executor, through the shell's own queue.

#include "desktop/executor.hpp"

namespace shell {
class App;
}

namespace desktop::x11 {

class MainExecutor final : public Executor {
public:
  // The application must outlive the executor.
  explicit MainExecutor(shell::App& app) : app_(app) {}

  bool is_current() const override;
  bool post(std::function<void()> task) override;

private:
  shell::App& app_;
};

}  // namespace desktop::x11

#include "desktop/glib/main_executor.hpp"

#include "shell/app.hpp"

namespace desktop::x11 {

bool MainExecutor::is_current() const { return app_.on_main_thread(); }

bool MainExecutor::post(std::function<void()> task) { return app_.post(std::move(task)); }

}  // namespace desktop::x11

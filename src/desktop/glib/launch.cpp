/*
 * Keeps a process-wide list of the variables set_own_variable really set, and removes them from
 * the environment of what is launched. launch_context applies the list as it stands at the call,
 * and open_uri launches through such a context.
 */
#include "desktop/glib/launch.hpp"

#include <gio/gio.h>

#include <mutex>
#include <vector>

namespace desktop::glib {

namespace {

struct OwnVariables {
  std::mutex lock;
  std::vector<std::string> names;
};

OwnVariables& own_variables() {
  static OwnVariables own;
  return own;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
  // A variable that exists, even with an empty value, is neither changed nor recorded, so launched
  // programs still inherit it.
  if (g_getenv(name)) return;
  g_setenv(name, value, TRUE);
  OwnVariables& own = own_variables();
  std::lock_guard lock(own.lock);
  own.names.emplace_back(name);
}

GObjectPtr<GAppLaunchContext> launch_context() {
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  OwnVariables& own = own_variables();
  std::lock_guard lock(own.lock);
  for (const std::string& name : own.names) g_app_launch_context_unsetenv(context.get(), name.c_str());
  return context;
}

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* raw = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), launch_context().get(), &raw);
  // Takes ownership of the error, so it is freed on either return.
  GErrorPtr error(raw);
  if (opened) return {};
  return std::unexpected(std::string(error ? error->message : "unknown error"));
}

}  // namespace desktop::glib

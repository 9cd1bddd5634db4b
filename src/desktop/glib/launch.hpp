#pragma once
// Programs we start (the user's browser for a link, a settings panel) get the
// environment the user gave us: what we set for our own web engine is ours,
// and a browser that inherited it would run tuned for our pages.

#include <expected>
#include <string>

#include "desktop/glib/handles.hpp"

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace desktop::glib {

// Sets `name` for this process unless the user had set it; one we set, the
// programs we launch go without. Before any other thread starts.
void set_own_variable(const char* name, const char* value);

// Any thread: a launch context whose environment is this process's less
// what set_own_variable set.
GObjectPtr<GAppLaunchContext> launch_context();

// Any thread: opens `uri` in the desktop's default program for it; the error
// is the desktop's own text.
std::expected<void, std::string> open_uri(const std::string& uri);

}  // namespace desktop::glib

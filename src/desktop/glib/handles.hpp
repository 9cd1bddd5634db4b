#pragma once
// Owning handles for what the backends borrow from GLib.

#include <memory>

#include <glib-object.h>

#include "desktop/releaser.hpp"

namespace desktop::glib {

template <typename T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
template <typename T>
using GFreePtr = std::unique_ptr<T, Releaser<g_free>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using GMainContextPtr = std::unique_ptr<GMainContext, Releaser<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using GSourcePtr = std::unique_ptr<GSource, Releaser<g_source_unref>>;

// A GList of GObjects, freed with its elements.
inline void free_object_list(GList* list) noexcept { g_list_free_full(list, g_object_unref); }
using GObjectListPtr = std::unique_ptr<GList, Releaser<free_object_list>>;

}  // namespace desktop::glib

#pragma once
// PNG images compiled into the program, decoded by gdk-pixbuf.

#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

// A new reference to the decoded image, or null when the bytes are no PNG it can read.
GdkPixbuf* decode_png(std::string_view bytes);
// The same for an embedded asset; null when there is no such asset.
GdkPixbuf* embedded_png(std::string_view asset);

}  // namespace shell

#include "shell/png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/assets.hpp"

namespace shell {

GdkPixbuf* decode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* image = nullptr;
  // A loader that cannot finish still answers a partial image: only a closed one counts.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

GdkPixbuf* embedded_png(std::string_view asset) {
  auto bytes = assets::read(asset);
  return bytes ? decode_png(*bytes) : nullptr;
}

}  // namespace shell

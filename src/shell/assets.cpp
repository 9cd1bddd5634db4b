/*
 * Finds a page asset by its exact name in the embedded table, unpacks it whole into memory, and
 * picks a MIME type from the name's ending.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace shell::assets {

const Asset* find(std::string_view name) {
  for (const Asset& a : all())
    if (name == a.name) return &a;
  return nullptr;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  // size goes in as the room in out and comes back as the bytes written, so a stream that unpacks
  // to fewer bytes than original_size is refused too.
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size)
    return std::unexpected(std::string("asset ") + asset.name + " is damaged");
  return out;
}

std::expected<std::string, std::string> read(std::string_view name) {
  const Asset* asset = find(name);
  if (!asset) return std::unexpected(std::string("not found"));
  return decompress(*asset);
}

std::string_view mime_type(std::string_view name) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".woff2", "font/woff2"},      {".txt", "text/plain"},
  };
  // The match is case-sensitive: "assets/x.js" gives text/javascript, while "X.JS" falls through
  // to application/octet-stream.
  for (const Type& t : kTypes)
    if (name.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

}  // namespace shell::assets

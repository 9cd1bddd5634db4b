#pragma once
// Page assets compiled into the program, Brotli-compressed.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell::assets {

struct Asset {
  const char* name;  // path relative to the pages folder, "core.html", "assets/x.js"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

std::span<const Asset> all();
const Asset* find(std::string_view name);
std::expected<std::string, std::string> decompress(const Asset& asset);
// The asset's bytes; "not found" when there is no such asset.
std::expected<std::string, std::string> read(std::string_view name);
std::string_view mime_type(std::string_view name);

}  // namespace shell::assets

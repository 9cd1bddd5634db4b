#include "http/url.hpp"

#include <libsoup/soup.h>

#include <algorithm>

namespace http {

namespace {

// ASCII only: std::isalpha and std::isalnum follow the locale GTK sets.
bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool scheme_char(unsigned char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of "scheme:rest" (a letter, then letters, digits, "+", "-", "."),
// or none.
std::optional<std::string> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  if (!ascii_alpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  if (!std::ranges::all_of(scheme, [](char c) { return scheme_char(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return ascii_lower(scheme);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

void Url::Free::operator()(GUri* url) const noexcept { g_uri_unref(url); }

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto bad = [] { return std::unexpected(std::string(kBadUrl)); };
  // No blank or control byte anywhere (GLib would take "ex ample.com" for a
  // host), and no NUL to cut the C string GLib reads.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return bad();
  auto scheme = scheme_of(text);
  if (!scheme) return bad();

  Url url;
  url.scheme_ = std::move(*scheme);
  // Any other scheme is simply not allowed; its host does not matter.
  if (url.scheme_ != "http" && url.scheme_ != "https") return url;
  const std::string whole(text);
  url.handle_.reset(g_uri_parse(whole.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
  if (!url.handle_) return bad();
  const char* host = g_uri_get_host(url.handle_.get());
  if (!host || !*host) return bad();
  const std::string_view name(host);
  url.host_ = ascii_lower(name.contains(':') ? "[" + std::string(name) + "]" : name);
  return url;
}

bool url_allowed(const Url& url) {
  if (url.scheme() == "https") return url.host().has_value();
  if (url.scheme() == "http") return url.host() == "localhost" || url.host() == "127.0.0.1";
  return false;
}

}  // namespace http

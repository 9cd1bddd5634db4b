#include "http/url.hpp"

#include <curl/curl.h>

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
  if (!std::ranges::all_of(scheme,
                           [](char c) { return scheme_char(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return ascii_lower(scheme);
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

void Url::Free::operator()(Curl_URL* url) const noexcept { curl_url_cleanup(url); }

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto bad = [] { return std::unexpected(std::string(kBadUrl)); };
  // libcurl reads C strings: an embedded NUL would cut what it checks.
  if (text.find('\0') != std::string_view::npos) return bad();
  auto scheme = scheme_of(text);
  if (!scheme) return bad();

  Url url;
  url.scheme_ = std::move(*scheme);
  url.handle_.reset(curl_url());
  if (!url.handle_) return bad();
  const bool spoken = url.scheme_ == "http" || url.scheme_ == "https";
  const std::string whole(text);
  const auto parsed = curl_url_set(url.handle_.get(), CURLUPART_URL, whole.c_str(),
                                   spoken ? 0 : CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    if (spoken) return bad();
    // Any other scheme is simply not allowed; its host does not matter.
    url.handle_.reset();
    return url;
  }
  if (auto host = part(url.handle_.get(), CURLUPART_HOST); host && !host->empty())
    url.host_ = ascii_lower(*host);
  if (spoken && !url.host_) return bad();
  if (!spoken) url.handle_.reset();
  return url;
}

bool url_allowed(const Url& url) {
  if (url.scheme() == "https") return url.host().has_value();
  if (url.scheme() == "http") return url.host() == "localhost" || url.host() == "127.0.0.1";
  return false;
}

}  // namespace http

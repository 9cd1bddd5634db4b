#pragma once
// Absolute URLs of the pages' requests and the rule of which ones may be sent.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _GUri;

namespace http {

inline constexpr std::string_view kBadUrl = "bad url";

// A parsed absolute URL. http and https URLs are parsed once, by the parser
// the HTTP client reads, and sent from that very parse, so the host checked
// is the host connected to: no second parser can read userinfo or
// backslashes differently.
class Url {
public:
  // Lower case.
  const std::string& scheme() const noexcept { return scheme_; }
  // Lower case, without port or userinfo, an IPv6 address in brackets; none
  // when the URL has no host.
  const std::optional<std::string>& host() const noexcept { return host_; }
  // The parse the client sends; null for URLs of other schemes.
  _GUri* handle() const noexcept { return handle_.get(); }

private:
  struct Free {
    void operator()(_GUri* url) const noexcept;
  };
  friend std::expected<Url, std::string> parse_url(std::string_view text);

  std::string scheme_;
  std::optional<std::string> host_;
  std::unique_ptr<_GUri, Free> handle_;
};

// An absolute URL, or "bad url". A URL of another scheme than http and https
// parses (and is then never allowed) as long as it starts with a scheme.
std::expected<Url, std::string> parse_url(std::string_view text);

// https to any host and port; http only to "localhost" or "127.0.0.1", any port.
bool url_allowed(const Url& url);

// ASCII letters in lower case, every other byte as it is (hosts, header names).
std::string ascii_lower(std::string_view text);

}  // namespace http

/*
 * Decides what a window's page may do: which operations it may invoke, which events it may send to
 * which window, and which URLs fall within a scope. The checks read only the tables passed in and
 * refuse unless a single entry matches in full. For URLs, the target goes through GUri and each
 * pattern through a split by hand; both end as a Parsed, which url_in_scope compares by scheme,
 * host, port and path.
 */
#include "shell/context.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace shell {

bool permitted(const Context& context, std::string_view operation, std::string_view label) {
  for (const Permission& p : context.permissions) {
    bool has_op = std::ranges::find(p.operations, operation) != p.operations.end();
    bool has_window = std::ranges::find(p.windows, label) != p.windows.end();
    // Both must hold in the same row: an operation from one row and a window from another do not
    // add up to a permission.
    if (has_op && has_window) return true;
  }
  return false;
}

bool page_may_emit(const Context& context, std::string_view event, std::string_view from, std::string_view to) {
  return std::ranges::any_of(context.page_events,
                             [&](const PageEvent& e) { return e.event == event && e.from == from && e.to == to; });
}

namespace {

struct Parsed {
  std::string scheme, host, path;
  // -1 stands for no port or the scheme's default one, -2 for a pattern's "*".
  int port = -1;
};

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

std::optional<Parsed> parse(std::string_view text, bool pattern) {
  std::string s(text);
  GError* err = nullptr;
  // Patterns carry "*" as the port, which GUri refuses; parse them by hand.
  if (pattern) {
    auto scheme_end = s.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    Parsed p;
    p.scheme = s.substr(0, scheme_end);
    auto rest = s.substr(scheme_end + 3);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    p.path = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      std::string port = authority.substr(colon + 1);
      p.port = port == "*" ? -2 : std::atoi(port.c_str());
      authority.resize(colon);
    }
    p.host = authority;
    return p;
  }
  UriPtr uri(g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &err), g_uri_unref);
  if (!uri) {
    g_clear_error(&err);
    return std::nullopt;
  }
  Parsed p;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const char* path = g_uri_get_path(uri.get());
  if (!scheme || !host || !*host) return std::nullopt;
  p.scheme = std::string(scheme);
  std::ranges::transform(p.scheme, p.scheme.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  p.host = host;
  // Only the target is lowercased; a pattern's host is kept as written and must be in lower case
  // to match.
  std::ranges::transform(p.host, p.host.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  p.path = (path && *path) ? path : "/";
  p.port = g_uri_get_port(uri.get());
  // "https://host:443/" is the same URL as "https://host/".
  if ((p.scheme == "https" && p.port == 443) || (p.scheme == "http" && p.port == 80)) p.port = -1;
  return p;
}

bool glob(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return text.starts_with(pattern);
  }
  return pattern == text;
}

}  // namespace

bool url_in_scope(const UrlScope& scope, std::string_view url) {
  auto target = parse(url, false);
  if (!target) return false;
  for (const std::string& allowed : scope.allow) {
    auto pat = parse(allowed, true);
    if (!pat || pat->scheme != target->scheme) continue;
    if (pat->host != "*" && pat->host != target->host) continue;
    // A pattern without a port takes only the scheme's default port.
    if (pat->port == -1 && target->port != -1) continue;
    // For a target on port 8443, a pattern with 8443 passes, and so does "*", since -2 meets
    // neither port test.
    if (pat->port >= 0 && pat->port != target->port) continue;
    if (!glob(pat->path, target->path)) continue;
    return true;
  }
  return false;
}

const UrlScope& open_url_scope(const Context& context, std::string_view label) {
  // Static, because a reference to it is returned; its empty list makes url_in_scope refuse every
  // URL.
  static const UrlScope kEmpty;
  for (const auto& [window, scope] : context.open_url_scopes)
    if (window == label) return scope;
  return kEmpty;
}

}  // namespace shell

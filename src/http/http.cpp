#include "http/http.hpp"

#include <chrono>

#include "diag/log.hpp"

namespace http {

namespace {

// Milliseconds since `start`, whole.
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void log(const std::string& text) { diag::log("native", text); }

}  // namespace

std::expected<HttpResponse, std::string> send(const HttpRequest& request, const ClientSource& client) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(url.error());
  if (!url_allowed(*url)) return std::unexpected(std::string(kUrlNotAllowed));
  if (!is_token(request.method)) return std::unexpected(std::string(kBadMethod));
  // Refused whole and named, never sent cut or failing half-way: a value may be
  // a key, so neither the answer nor the log shows it.
  for (const auto& [name, value] : request.headers)
    if (!header_sendable(name, value)) return std::unexpected(std::string(kBadHeader));
  // Both come from the page: cut, so one request cannot flood the log.
  const std::string label = diag::cut(request.method) + " " + diag::cut(url->host().value_or("?"));
  auto sender = client();
  if (!sender) return std::unexpected(sender.error());

  log("http: " + label + " sending");
  const auto start = std::chrono::steady_clock::now();
  auto answer = (*sender)->exchange(*url, request.method, request.headers, request.body);
  const auto ms = std::to_string(ms_since(start));

  if (!answer) {
    if (answer.error().status) {
      log("http: " + label + " " + std::to_string(*answer.error().status) + ", body lost after " + ms + " ms");
      return std::unexpected(std::string(kBodyLost));
    }
    const auto reason = std::string(client::reason_text(answer.error().reason));
    log("http: " + label + " " + reason + " after " + ms + " ms");
    return std::unexpected("request " + reason);
  }
  log("http: " + label + " " + std::to_string(answer->status) + " in " + ms + " ms, " +
      std::to_string(answer->body_bytes) + " bytes");
  return HttpResponse{answer->status, std::move(answer->headers), decode_utf8_lossy(answer->body)};
}

}  // namespace http

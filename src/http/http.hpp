#pragma once
// Native HTTP for the pages: the one send that checks a page's request, sends
// it and logs it.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr std::string_view kUrlNotAllowed = "url not allowed";
inline constexpr std::string_view kBadMethod = "bad method";
inline constexpr std::string_view kBadHeader = "bad header";
inline constexpr std::string_view kBodyLost = "body lost";

using ClientSource = std::function<std::expected<client::Client*, std::string>()>;

// Checks the URL, the method and the headers, sends through the client (taken only once
// the request has passed the checks), logs the outcome under "native", and
// answers the status, headers and the first max_body_bytes of the body as
// text, or the error text for the page.
std::expected<HttpResponse, std::string> send(const HttpRequest& request, const ClientSource& client);

}  // namespace http

#pragma once
// What a page sends to the http_request command and what it gets back, read
// from and written to JSON. No network here: the argument reader can use it.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;  // in order; a name may repeat
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// The command's `request` argument; a missing key fails with "missing field
// `{key}`", a value of the wrong type with the reader's "invalid type" text.
std::expected<HttpRequest, std::string> read_request(const nlohmann::json& value);
// {status, headers, body}, in this order.
nlohmann::ordered_json to_json(const HttpResponse& response);

// UTF-8 with every invalid sequence replaced by one U+FFFD per maximal
// invalid part, so a character cut at the end becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace http

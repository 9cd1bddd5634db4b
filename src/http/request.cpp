/*
 * Turns the JSON argument of a page's request into an HttpRequest, turns an HttpResponse back into
 * JSON, and makes body bytes valid UTF-8. Reading stops at the first error, whose text goes up
 * unchanged through the expected results, so a caller gets a complete request or one message.
 * Decoding is a separate step that runs before a response is built, since to_json copies the body
 * as it is.
 */
#include "http/request.hpp"

#include "common/json_read.hpp"

namespace http {

namespace {

namespace jr = ortavo::json_read;
using nlohmann::json;

constexpr std::string_view kMethod = "method";
constexpr std::string_view kUrl = "url";
constexpr std::string_view kHeaders = "headers";
constexpr std::string_view kBody = "body";
constexpr std::string_view kPair = "a tuple of size 2";

// Keeps the pairs in array order, repeated names included; an empty array gives an empty list, and
// one bad pair fails the whole list.
std::expected<Headers, std::string> read_headers(const json& value) {
  if (!value.is_array()) return std::unexpected(jr::invalid_type(value, "a sequence"));
  Headers out;
  for (const json& pair : value) {
    if (!pair.is_array()) return std::unexpected(jr::invalid_type(pair, kPair));
    if (pair.size() != 2)
      return std::unexpected("invalid length " + std::to_string(pair.size()) + ", expected " + std::string(kPair));
    auto name = jr::string(pair[0]);
    if (!name) return std::unexpected(name.error());
    auto text = jr::string(pair[1]);
    if (!text) return std::unexpected(text.error());
    out.emplace_back(std::move(*name), std::move(*text));
  }
  return out;
}

// Fills the slot and returns nullopt, or returns the error text and leaves the slot empty, so that
// each key in read_request needs only one line.
template <typename T>
std::optional<std::string> take(std::optional<T>& slot, std::expected<T, std::string> read) {
  if (!read) return std::move(read.error());
  slot = std::move(*read);
  return std::nullopt;
}

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The lead bytes of well-formed UTF-8: how many continuation bytes follow and
// the range the first of them must lie in (which excludes overlong forms,
// surrogates and values past U+10FFFF); every later one is 80..BF.
struct Lead {
  unsigned char first, last;
  std::size_t need;
  unsigned char lo, hi;
};
// Bytes 80..C1 and F5..FF are in no row, so they cannot start a character.
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

}  // namespace

std::expected<HttpRequest, std::string> read_request(const json& value) {
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct HttpRequest"));
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<Headers> headers;
  std::optional<std::string> body;
  // Unknown keys are skipped, and a null body counts as no body. A value of the wrong type is
  // reported before a missing key, which is looked for only after the loop.
  for (const auto& [key, item] : value.items()) {
    std::optional<std::string> error;
    if (key == kMethod)
      error = take(method, jr::string(item));
    else if (key == kUrl)
      error = take(url, jr::string(item));
    else if (key == kHeaders)
      error = take(headers, read_headers(item));
    else if (key == kBody && !item.is_null())
      error = take(body, jr::string(item));
    if (error) return std::unexpected(std::move(*error));
  }
  if (!method) return std::unexpected(jr::missing_field(kMethod));
  if (!url) return std::unexpected(jr::missing_field(kUrl));
  if (!headers) return std::unexpected(jr::missing_field(kHeaders));
  return HttpRequest{std::move(*method), std::move(*url), std::move(*headers), std::move(body)};
}

nlohmann::ordered_json to_json(const HttpResponse& response) {
  using ojson = nlohmann::ordered_json;
  // An array of pairs rather than an object, so repeated names and their order survive.
  ojson headers = ojson::array();
  for (const auto& [name, value] : response.headers) headers.push_back(ojson::array({name, value}));
  return ojson{{"status", response.status}, {"headers", std::move(headers)}, {"body", response.body}};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const Lead* form = nullptr;
    for (const Lead& l : kLeads)
      if (lead >= l.first && lead <= l.last) form = &l;
    const std::size_t need = form ? form->need : 0;
    unsigned char lo = form ? form->lo : 0, hi = form ? form->hi : 0;
    std::size_t j = i + 1;
    bool whole = need > 0;
    // The lead's own range holds for the first continuation byte only; the step then widens it to
    // 80..BF.
    for (std::size_t k = 0; k < need; ++k, ++j, lo = 0x80, hi = 0xBF) {
      if (j >= bytes.size()) {
        whole = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) {
        whole = false;
        break;
      }
    }
    if (whole)
      out.append(bytes.substr(i, j - i));
    else
      append_replacement(out);
    // A byte that broke the sequence is not consumed but read again as a possible start: E2 82 41
    // gives one U+FFFD and then "A", while ED A0 80 gives three, as A0 is outside 80..9F and
    // neither A0 nor 80 can lead.
    i = j;
  }
  return out;
}

}  // namespace http

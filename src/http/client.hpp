#pragma once
// The process's HTTP client over libsoup, the HTTP stack the web views load
// anyway. One session on a thread of its own runs every request, so its
// connections are reused by any later request to the same server; a caller on
// any thread hands its request over and waits for the answer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/url.hpp"

namespace http {

inline constexpr std::string_view user_agent = "Ortavo/0.1.0";
// Of a body, only this much is ever kept; the rest is counted and dropped.
inline constexpr std::size_t max_body_bytes = 4'194'304;

// Of a request header's value, only this much is sent; servers refuse longer
// lines, and no key is anywhere near it.
inline constexpr std::size_t max_header_value_bytes = 8'192;

// An HTTP token (RFC 9110): what a method or a header name must be.
bool is_token(std::string_view text) noexcept;
// A request header that goes out as it is: a token for a name, and a value of
// TAB and printable ASCII (no line break to split the request, no byte a
// server reads in a charset of its own) within max_header_value_bytes.
bool header_sendable(std::string_view name, std::string_view value) noexcept;

namespace client {

struct Limits {
  // From the start of the connection until the body has been read.
  std::chrono::milliseconds total{25'000};
  std::chrono::milliseconds connect{10'000};
};

enum class Reason { TimedOut, CouldNotConnect, Failed };
std::string_view reason_text(Reason reason) noexcept;

// A whole answer: the final response's status and headers (names in lower
// case, values that are not plain text left out), the first max_body_bytes of
// its body and the body's full length.
struct Exchange {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  std::uint64_t body_bytes = 0;
};

struct Failure {
  Reason reason;
  // Set when the answer had begun (status and headers in) and its body was lost.
  std::optional<std::uint16_t> status;
};

class Client {
public:
  static std::expected<std::unique_ptr<Client>, std::string> build(Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request, no redirect followed (a 3xx is an answer like any other).
  // A header that is not header_sendable fails with Reason::Failed before
  // anything is sent. Blocks until the end.
  std::expected<Exchange, Failure> exchange(const Url& url, std::string_view method, const Headers& headers,
                                            const std::optional<std::string>& body) const;

  // Any thread. The program is ending: every exchange under way stops at once
  // and fails, as does every later one before it sends anything.
  void close();

private:
  struct Loop;
  explicit Client(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
};

// The program's client, kept in the app's state. Any thread.
class ProgramClient {
public:
  // Built on the first call with the default limits; a failed build is
  // remembered and answered to every later call.
  std::expected<Client*, std::string> get();
  // Blocking for a moment: builds the client, its thread and session, which a
  // first request would otherwise make while the user waits. Sends nothing.
  void warm();
  // Closes the client, if it was built, and the one a later first call would
  // build. Builds nothing.
  void close();

private:
  std::once_flag built_once_;
  std::expected<std::unique_ptr<Client>, std::string> built_;
  // Both seq_cst: a client built while the program closes is either seen by
  // close() or sees the flag itself.
  std::atomic<bool> closing_{false};
  std::atomic<Client*> client_{nullptr};
};

}  // namespace client
}  // namespace http

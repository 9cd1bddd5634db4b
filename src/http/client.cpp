#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/guarded.hpp"

namespace http {

namespace {

// Not std::isalnum: that follows the locale GTK sets, and a token is ASCII.
bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool token_char(unsigned char c) {
  if (ascii_alnum(c)) return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// What a response header value may hold to be handed on: TAB and printable ASCII.
bool plain_text(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return ascii_lower(h.first) == name; });
}

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// One request's handles. The easy handle is in the multi handle only while it runs.
struct Transfer {
  Easy easy;
  Multi multi;
};

// How long one wait for the sockets may last; libcurl shortens it to its own
// next deadline, and a close wakes it at once.
constexpr int kPollLimitMs = 1000;

// The response as it comes in; curl calls back on the requesting thread.
struct Reading {
  client::Exchange answer;
  bool head_done = false;  // the final response's headers are all in
};

std::uint16_t status_of(std::string_view status_line) {
  const auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const auto code = status_line.substr(blank + 1, 3);
  if (code.size() != 3 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// Every header line of every response on the way, interim ones (1xx) and
// trailers included; only the final response's head is kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& reading = *static_cast<Reading*>(user);
  const size_t bytes = size * count;
  if (reading.head_done) return bytes;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    reading.answer.status = status_of(line);
    reading.answer.headers.clear();
  } else if (line.empty()) {
    reading.head_done = reading.answer.status >= 200;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    if (is_token(name) && plain_text(value))
      reading.answer.headers.emplace_back(ascii_lower(name), std::string(value));
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& answer = static_cast<Reading*>(user)->answer;
  const size_t bytes = size * count;
  const size_t room = max_body_bytes - std::min(max_body_bytes, answer.body.size());
  answer.body.append(data, std::min(room, bytes));
  answer.body_bytes += bytes;
  return bytes;
}

client::Reason classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return client::Reason::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return client::Reason::CouldNotConnect;
    default: return client::Reason::Failed;
  }
}

// Runs one request to its end, or until `closed` says the program is ending.
template <typename Closed>
CURLcode perform(CURLM* multi, CURL* easy, const Closed& closed) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* done = curl_multi_info_read(multi, &left);
      code = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (closed()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return code;
}

// libcurl's global set-up, once per process.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return token_char(static_cast<unsigned char>(c));
  });
}

bool header_sendable(std::string_view name, std::string_view value) noexcept {
  return is_token(name) && value.size() <= max_header_value_bytes && plain_text(value);
}

namespace client {

std::string_view reason_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::TimedOut: return "timed out";
    case Reason::CouldNotConnect: return "could not connect";
    case Reason::Failed: break;
  }
  return "failed";
}

// The idle handles, the share of DNS and TLS session caches, and the multi
// handles of the requests under way, which a close wakes. libcurl asks for one
// lock per kind of shared data, from whichever thread uses the share.
struct Client::Pool {
  static constexpr std::size_t kMaxIdle = 8;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ortavo::Guarded<std::vector<Transfer>> idle;

  struct Running {
    bool closed = false;
    std::vector<CURLM*> multis;
  };
  // A plain mutex: nothing that can throw runs under it, and a close must
  // never be refused.
  std::mutex running_lock;
  Running running;

  ~Pool() {
    // Handles first: a share still in use is not freed.
    idle.write([](std::vector<Transfer>& transfers) { transfers.clear(); });
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks.at(data).unlock();
  }

  // The pair used last (its connections are the freshest), or a new one.
  Transfer take() {
    Transfer transfer;
    idle.write([&transfer](std::vector<Transfer>& transfers) {
      if (transfers.empty()) return;
      transfer = std::move(transfers.back());
      transfers.pop_back();
    });
    if (!transfer.easy) transfer.easy.reset(curl_easy_init());
    if (!transfer.multi) transfer.multi.reset(curl_multi_init());
    return transfer;
  }
  void give_back(Transfer transfer) {
    idle.write([&transfer](std::vector<Transfer>& transfers) {
      if (transfers.size() < kMaxIdle) transfers.push_back(std::move(transfer));
    });
  }

  // False once closed: the request must not start.
  bool begin(CURLM* multi) {
    std::lock_guard lock(running_lock);
    if (running.closed) return false;
    running.multis.push_back(multi);
    return true;
  }
  void end(CURLM* multi) {
    std::lock_guard lock(running_lock);
    std::erase(running.multis, multi);
  }
  bool closed() {
    std::lock_guard lock(running_lock);
    return running.closed;
  }
  // A multi handle is woken only while it is listed, so never after its request let go of it.
  void close() {
    std::lock_guard lock(running_lock);
    running.closed = true;
    for (CURLM* multi : running.multis) curl_multi_wakeup(multi);
  }
};

Client::Client(std::unique_ptr<Pool> pool, Limits limits)
    : pool_(std::move(pool)), limits_(limits) {}

Client::~Client() = default;

std::expected<std::unique_ptr<Client>, std::string> Client::build(Limits limits) {
  const auto failed = [](std::string_view why) {
    return std::unexpected("the HTTP client could not be built: " + std::string(why));
  };
  if (const CURLcode code = global_init(); code != CURLE_OK)
    return failed(curl_easy_strerror(code));
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (!pool->share) return failed("out of memory");
  CURLSHcode code = CURLSHE_OK;
  const auto set = [&](CURLSHoption option, auto value) {
    if (code == CURLSHE_OK) code = curl_share_setopt(pool->share, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &Pool::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  set(CURLSHOPT_USERDATA, static_cast<void*>(pool.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return failed(curl_share_strerror(code));
  return std::unique_ptr<Client>(new Client(std::move(pool), limits));
}

std::expected<Exchange, Failure> Client::exchange(const Url& url, std::string_view method,
                                                  const Headers& headers,
                                                  const std::optional<std::string>& body) const {
  const auto failed = [] { return std::unexpected(Failure{Reason::Failed, std::nullopt}); };
  if (!url.handle() || !is_token(method)) return failed();

  List list;
  const auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!header_sendable(name, value)) return failed();
    // libcurl never sends a header whose value is blank ("Name:" even removes
    // its own of that name); "Name;" sends it empty.
    if (!add(trim(value).empty() ? name + ";" : name + ": " + value)) return failed();
  }
  // libcurl's own additions that a page never asked for: a form content type
  // for every body, and a wait for "100 Continue" before large ones.
  static const std::string kNoBody;
  const std::string* payload = body ? &*body : (method == "POST" ? &kNoBody : nullptr);
  if (payload && !has_header(headers, "content-type") && !add("Content-Type:")) return failed();
  if (!has_header(headers, "expect") && !add("Expect:")) return failed();

  Transfer transfer = pool_->take();
  if (!transfer.easy || !transfer.multi) return failed();
  CURL* e = transfer.easy.get();
  CURLM* m = transfer.multi.get();
  Reading reading;
  const std::string verb(method);
  const std::string agent(user_agent);

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_SHARE, pool_->share);
  set(CURLOPT_CURLU, url.handle());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&reading));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&reading));
  set(CURLOPT_HTTPHEADER, list.get());
  if (payload) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    set(CURLOPT_POSTFIELDS, payload->c_str());
  }
  // After the body: libcurl turns a request with a body into a POST.
  if (verb == "HEAD") set(CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
  if (verb != "POST" && (payload || verb != "GET")) set(CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (code != CURLE_OK) return failed();

  if (!pool_->begin(m)) return failed();
  code = perform(m, e, [this] { return pool_->closed(); });
  pool_->end(m);
  // Options only (connections stay open): the handle must not keep pointing
  // at this call's header list and URL.
  curl_easy_reset(e);
  pool_->give_back(std::move(transfer));
  if (code == CURLE_OK) return std::move(reading.answer);
  Failure failure{classify(code), std::nullopt};
  if (reading.head_done) failure.status = reading.answer.status;
  return std::unexpected(failure);
}

void Client::close() { pool_->close(); }

namespace {
// Both seq_cst: a client built while the program closes is either seen by
// close() or sees the flag itself.
std::atomic<bool> process_closing{false};
std::atomic<Client*> process_client{nullptr};
}  // namespace

std::expected<Client*, std::string> CLIENT() {
  // A function-local static: concurrent first requests build it once.
  static const auto built = [] {
    auto client = Client::build();
    if (client) {
      process_client.store(client->get());
      if (process_closing.load()) (*client)->close();
    }
    return client;
  }();
  if (!built) return std::unexpected(built.error());
  return built->get();
}

void close() {
  process_closing.store(true);
  if (Client* client = process_client.load()) client->close();
}

}  // namespace client
}  // namespace http

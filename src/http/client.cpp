#include "http/client.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <ranges>
#include <vector>

#include "desktop/glib/handles.hpp"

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

// GLib's own handles, which the desktop layer's backends share.
template <typename T>
using Ref = desktop::glib::GObjectPtr<T>;
using ErrorPtr = desktop::glib::GErrorPtr;
using SourcePtr = desktop::glib::GSourcePtr;

// Of a body, this much is read at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

// As many connections as requests can be under way at once (one per network
// worker): no request waits behind others for a connection, as none did
// when each had one of its own.
constexpr int kMaxConnections = 64;

client::Reason classify(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return client::Reason::TimedOut;
  if (error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR) return client::Reason::CouldNotConnect;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH:
      case G_IO_ERROR_PROXY_NOT_ALLOWED: return client::Reason::CouldNotConnect;
      default: break;
    }
  }
  return client::Reason::Failed;
}

// An environment variable, none when unset or empty.
std::optional<std::string> env(const char* name) {
  const char* value = g_getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto value = env(name)) return value;
  return std::nullopt;
}

// A proxy as the environment names it; a bare "host:port" is an HTTP proxy.
std::string proxy_uri(std::string value) {
  if (value.starts_with("socks5h://")) value.replace(0, 7, "socks5");  // GIO resolves on the proxy anyway
  if (!value.contains("://")) value.insert(0, "http://");
  return value;
}

// The proxies the environment names, read as the usual HTTP clients read them:
// http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for
// https, else all_proxy or ALL_PROXY, and no_proxy or NO_PROXY for the hosts
// reached directly ("*" for all). Null when every request goes direct. Only
// the environment counts, never a desktop's own proxy settings.
Ref<GProxyResolver> environment_proxies() {
  const auto http = env("http_proxy");
  const auto https = first_env({"https_proxy", "HTTPS_PROXY"});
  const auto all = first_env({"all_proxy", "ALL_PROXY"});
  const auto direct = first_env({"no_proxy", "NO_PROXY"}).value_or("");
  if ((!http && !https && !all) || direct == "*") return nullptr;

  std::vector<std::string> hosts;
  for (const auto part : std::views::split(std::string_view(direct), ',')) {
    const auto host = trim(std::string_view(part.begin(), part.end()));
    if (!host.empty()) hosts.emplace_back(host);
  }
  std::vector<const char*> ignored;
  for (const auto& host : hosts) ignored.push_back(host.c_str());
  ignored.push_back(nullptr);
  const std::string fallback = all ? proxy_uri(*all) : "";
  Ref<GProxyResolver> resolver(
      g_simple_proxy_resolver_new(all ? fallback.c_str() : nullptr, const_cast<gchar**>(ignored.data())));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(resolver.get());
  if (http) g_simple_proxy_resolver_set_uri_proxy(simple, "http", proxy_uri(*http).c_str());
  if (https) g_simple_proxy_resolver_set_uri_proxy(simple, "https", proxy_uri(*https).c_str());
  return resolver;
}

}  // namespace

bool is_token(std::string_view text) noexcept {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return token_char(static_cast<unsigned char>(c)); });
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

// The HTTP thread: its own main context, on which the session is made, every
// request runs and every limit fires. Callers on other threads hand requests
// over and wait; only the closed flag is shared, and a close is carried out
// on the thread like everything else.
struct Client::Loop {
  // One request as a caller hands it over, with the answer it waits for.
  struct Call {
    const Url& url;
    std::string_view method;
    const Headers& headers;
    const std::optional<std::string>& body;

    std::mutex lock;
    std::condition_variable answered;
    std::optional<std::expected<Exchange, Failure>> result;

    // The HTTP thread. Under the lock: the caller, once woken, may be gone.
    void answer(std::expected<Exchange, Failure> outcome) {
      std::lock_guard hold(lock);
      result = std::move(outcome);
      answered.notify_one();
    }
    std::expected<Exchange, Failure> wait() {
      std::unique_lock hold(lock);
      answered.wait(hold, [this] { return result.has_value(); });
      return std::move(*result);
    }
  };

  // A request under way on the HTTP thread.
  struct Flight {
    Flight(Loop& loop, Call& call) : loop(loop), call(call) {}
    Loop& loop;
    Call& call;
    Ref<GCancellable> cancellable{g_cancellable_new()};
    Ref<SoupMessage> message;
    Ref<GInputStream> body;
    SourcePtr total_limit;
    SourcePtr connect_limit;
    bool timed_out = false;
    bool sent = false;       // the request went out: an answer is the server's
    bool head_done = false;  // the final response's status and headers are in
    Exchange answer;
    std::array<char, kReadBytes> buffer{};
  };

  explicit Loop(Limits limits) : limits(limits) {}
  ~Loop() {
    g_main_loop_unref(main);
    g_main_context_unref(context);
  }

  const Limits limits;
  GMainContext* const context = g_main_context_new();
  GMainLoop* const main = g_main_loop_new(context, FALSE);
  GThread* thread = nullptr;
  SoupSession* session = nullptr;  // made, used and freed on the thread
  std::vector<Flight*> flights;    // the thread only

  // A plain mutex: nothing that can throw runs under it, and a close must
  // never be refused.
  std::mutex closed_lock;
  bool closed = false;

  bool is_closed() {
    std::lock_guard hold(closed_lock);
    return closed;
  }

  template <typename Fn>
  void invoke(Fn fn) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<Fn*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  }

  // The thread's whole life: the session is made before the caller of
  // build() goes on, and freed here once the loop quits.
  static gpointer run(gpointer data) {
    // The pair is the caller's, gone once it is told the session is made.
    const auto [loop, made] = *static_cast<std::pair<Loop*, std::promise<void>*>*>(data);
    g_main_context_push_thread_default(loop->context);
    loop->session = soup_session_new_with_options("max-conns", kMaxConnections, "max-conns-per-host",
                                                  kMaxConnections, nullptr);
    // Nothing the page did not ask for: no Accept-Encoding, and the body as sent.
    soup_session_remove_feature_by_type(loop->session, SOUP_TYPE_CONTENT_DECODER);
    soup_session_set_proxy_resolver(loop->session, environment_proxies().get());
    made->set_value();
    g_main_loop_run(loop->main);
    g_clear_object(&loop->session);
    while (g_main_context_iteration(loop->context, FALSE)) {
    }
    g_main_context_pop_thread_default(loop->context);
    return nullptr;
  }

  // Any thread, with no exchange under way.
  void stop() {
    if (!thread) return;
    invoke([this] { g_main_loop_quit(main); });
    g_thread_join(thread);
    thread = nullptr;
  }

  // Any thread.
  void close() {
    {
      std::lock_guard hold(closed_lock);
      closed = true;
    }
    invoke([this] {
      // Held apart from the flights: a cancel may end one at once.
      std::vector<Ref<GCancellable>> under_way;
      for (Flight* flight : flights)
        under_way.emplace_back(G_CANCELLABLE(g_object_ref(flight->cancellable.get())));
      for (const auto& cancellable : under_way) g_cancellable_cancel(cancellable.get());
    });
  }

  void start(Call& call) {
    if (is_closed()) return call.answer(std::unexpected(Failure{Reason::Failed, std::nullopt}));
    auto* flight = new Flight(*this, call);
    const std::string verb(call.method);
    flight->message.reset(soup_message_new_from_uri(verb.c_str(), call.url.handle()));
    if (!flight->message) return end(flight, std::unexpected(Failure{Reason::Failed, std::nullopt}));
    SoupMessage* message = flight->message.get();
    soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* out = soup_message_get_request_headers(message);
    for (const auto& [name, value] : call.headers)
      soup_message_headers_append(out, name.c_str(), trim(value).empty() ? "" : value.c_str());
    if (!has_header(call.headers, "user-agent"))
      soup_message_headers_append(out, "User-Agent", std::string(user_agent).c_str());
    if (call.body) {
      GBytes* bytes = g_bytes_new(call.body->data(), call.body->size());
      soup_message_set_request_body_from_bytes(message, nullptr, bytes);
      g_bytes_unref(bytes);
    }
    g_signal_connect(message, "network-event", G_CALLBACK(on_network_event), flight);
    g_signal_connect_swapped(message, "wrote-headers", G_CALLBACK(on_sent_head), flight);
    flight->total_limit = arm(limits.total, flight);
    flight->connect_limit = arm(limits.connect, flight);
    flights.push_back(flight);
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, flight->cancellable.get(), on_sent, flight);
  }

  SourcePtr arm(std::chrono::milliseconds limit, Flight* flight) {
    SourcePtr source(g_timeout_source_new(static_cast<guint>(limit.count())));
    g_source_set_callback(
        source.get(),
        [](gpointer data) {
          auto* flight = static_cast<Flight*>(data);
          flight->timed_out = true;
          g_cancellable_cancel(flight->cancellable.get());
          return G_SOURCE_REMOVE;
        },
        flight, nullptr);
    g_source_attach(source.get(), context);
    return source;
  }

  static void disarm(SourcePtr& source) {
    if (source) g_source_destroy(source.get());
    source.reset();
  }

  // The connection is made, TLS and any proxy included; a reused one only
  // shows by the request going out on it.
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    if (event == G_SOCKET_CLIENT_COMPLETE) disarm(static_cast<Flight*>(data)->connect_limit);
  }
  static void on_sent_head(gpointer data) {
    auto* flight = static_cast<Flight*>(data);
    flight->sent = true;
    disarm(flight->connect_limit);
  }

  static Failure failure(const Flight& flight, const GError* error) {
    // Cancelled by a limit, else by the close.
    const Reason reason = flight.timed_out                                           ? Reason::TimedOut
                          : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? Reason::Failed
                                                                                     : classify(error);
    Failure out{reason, std::nullopt};
    if (flight.head_done) out.status = flight.answer.status;
    return out;
  }

  static void on_sent(GObject* session, GAsyncResult* result, gpointer data) {
    auto* flight = static_cast<Flight*>(data);
    GError* raw = nullptr;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(session), result, &raw);
    const ErrorPtr error(raw);
    if (!body) return flight->loop.end(flight, std::unexpected(failure(*flight, error.get())));
    flight->body.reset(body);
    // Answered before the request went out: a proxy refused the tunnel, and
    // its status is no answer from the server.
    if (!flight->sent)
      return flight->loop.end(flight, std::unexpected(Failure{Reason::CouldNotConnect, std::nullopt}));
    SoupMessage* message = flight->message.get();
    flight->answer.status = static_cast<std::uint16_t>(soup_message_get_status(message));
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      const auto text = trim(value);
      if (is_token(name) && plain_text(text))
        flight->answer.headers.emplace_back(ascii_lower(name), std::string(text));
    }
    flight->head_done = true;
    read_more(flight);
  }

  static void read_more(Flight* flight) {
    g_input_stream_read_async(flight->body.get(), flight->buffer.data(), flight->buffer.size(), G_PRIORITY_DEFAULT,
                              flight->cancellable.get(), on_read, flight);
  }

  // Of the body, the first max_body_bytes are kept and the rest only counted.
  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* flight = static_cast<Flight*>(data);
    GError* raw = nullptr;
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw);
    const ErrorPtr error(raw);
    if (read < 0) return flight->loop.end(flight, std::unexpected(failure(*flight, error.get())));
    if (read == 0) return flight->loop.end(flight, std::move(flight->answer));
    auto& answer = flight->answer;
    const auto bytes = static_cast<std::size_t>(read);
    const std::size_t room = max_body_bytes - std::min(max_body_bytes, answer.body.size());
    answer.body.append(flight->buffer.data(), std::min(room, bytes));
    answer.body_bytes += bytes;
    read_more(flight);
  }

  void end(Flight* flight, std::expected<Exchange, Failure> outcome) {
    disarm(flight->total_limit);
    disarm(flight->connect_limit);
    if (flight->message) g_signal_handlers_disconnect_by_data(flight->message.get(), flight);
    if (flight->body && !outcome) {
      // A body not read to its end: a cancelled close drops the connection
      // at once instead of reading on.
      g_cancellable_cancel(flight->cancellable.get());
      g_input_stream_close(flight->body.get(), flight->cancellable.get(), nullptr);
    }
    std::erase(flights, flight);
    Call& call = flight->call;
    delete flight;
    call.answer(std::move(outcome));
  }
};

Client::Client(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Client::~Client() { loop_->stop(); }

std::expected<std::unique_ptr<Client>, std::string> Client::build(Limits limits) {
  auto loop = std::make_unique<Loop>(limits);
  std::promise<void> made;
  std::pair<Loop*, std::promise<void>*> start{loop.get(), &made};
  GError* raw = nullptr;
  loop->thread = g_thread_try_new("ortavo-http", &Loop::run, &start, &raw);
  if (!loop->thread) {
    const ErrorPtr error(raw);
    return std::unexpected("the HTTP client could not be built: " +
                           std::string(error ? error->message : "no thread"));
  }
  made.get_future().wait();
  return std::unique_ptr<Client>(new Client(std::move(loop)));
}

std::expected<Exchange, Failure> Client::exchange(const Url& url, std::string_view method, const Headers& headers,
                                                  const std::optional<std::string>& body) const {
  if (!url.handle() || !is_token(method) ||
      !std::ranges::all_of(headers, [](const auto& h) { return header_sendable(h.first, h.second); }))
    return std::unexpected(Failure{Reason::Failed, std::nullopt});
  Loop::Call call{url, method, headers, body, {}, {}, {}};
  loop_->invoke([this, &call] { loop_->start(call); });
  return call.wait();
}

void Client::close() { loop_->close(); }

std::expected<Client*, std::string> ProgramClient::get() {
  // Concurrent first requests build it once, and every later one sees it built.
  std::call_once(built_once_, [this] {
    built_ = Client::build();
    if (built_) {
      client_.store(built_->get());
      if (closing_.load()) (*built_)->close();
    }
  });
  if (!built_) return std::unexpected(built_.error());
  return built_->get();
}

void ProgramClient::warm() {
  // The TLS database is left to the first request: loading the system's
  // certificates keeps megabytes for as long as the program runs, and an
  // answer from a provider takes far longer than reading them.
  (void)get();
}

void ProgramClient::close() {
  closing_.store(true);
  if (Client* client = client_.load()) client->close();
}

}  // namespace client
}  // namespace http

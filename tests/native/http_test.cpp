/*
 * Runs http::send() against scripted local servers and checks the answer the caller gets and the
 * bytes the server saw. The method, URL and headers are checked first and only then is the client
 * source asked for a client, so the tests of refusals pass a source that notes the call and hands
 * out none. Tests that reach the wire mostly pair a LoopbackServer, which answers with raw
 * response bytes, with a TestClient whose limits decide which time-out can fire, and diag::Capture
 * collects the log lines of one case. The last tests cover JSON and UTF-8 conversions, without a
 * server.
 */
#include "http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diag/log.hpp"
#include "loopback_server.hpp"

namespace {

using http::HttpRequest;
using test_support::Answer;
using test_support::LoopbackServer;
using test_support::response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;
using namespace std::chrono_literals;

using Then = Answer::Then;

// A client with the time-outs a test needs, handed to send().
struct TestClient {
  explicit TestClient(http::client::Limits limits = {}) : client(*http::client::Client::build(limits)) {}
  // The source holds `this` and hands out a pointer that owns nothing, so the TestClient has to
  // outlive every send() that uses it.
  http::ClientSource source() {
    return [this]() -> std::expected<http::client::Client*, std::string> { return client.get(); };
  }
  std::unique_ptr<http::client::Client> client;
};

HttpRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

LoopbackServer answering(std::string bytes, Then then = Then::Continue) {
  return LoopbackServer([bytes = std::move(bytes), then](const auto&) { return Answer{bytes, then}; });
}

TEST(HttpUrl, SendsHttpsAnywhereAndPlainHttpOnlyToTheTwoLoopbackNames) {
  // The source below fails with this text and send() passes it on, so seeing it means the URL got
  // through the checks, while nothing goes out on the network.
  constexpr std::string_view kPassed = "checks passed";
  const struct {
    std::string_view url;
    std::string_view answer;
  } cases[] = {
      {"https://api.example.com/v1/chat", kPassed},
      {"https://api.example.com:8443/", kPassed},
      {"https://192.168.1.10/", kPassed},
      {"http://localhost/", kPassed},
      {"http://localhost:11434/v1", kPassed},
      {"http://127.0.0.1:8080/x?y=1", kPassed},
      {"HTTP://LOCALHOST:1/", kPassed},
      {"http://user:pw@localhost:1/", kPassed},
      {"http://example.com/", "url not allowed"},
      {"http://192.168.1.10:11434/", "url not allowed"},
      {"http://[::1]:8080/", "url not allowed"},
      {"http://[::ffff:127.0.0.1]/", "url not allowed"},
      {"http://127.0.0.1%2eevil.example/", "url not allowed"},
      {"http://localhost@evil.example/", "url not allowed"},
      {"http://127.0.0.1.evil.example/", "url not allowed"},
      {"http://localhost.evil.example/", "url not allowed"},
      {"http://localhost\\@evil.example/", "url not allowed"},
      {"http://localhost./", "url not allowed"},
      {"http://169.254.169.254/latest/meta-data/", "url not allowed"},
      {"http://127.0.0.2:11434/", "url not allowed"},
      {"http://0.0.0.0:11434/", "url not allowed"},
      {"http://localhost:1@evil.example/", "url not allowed"},
      {"ftp://localhost/", "url not allowed"},
      {"ws://localhost/", "url not allowed"},
      {"file:///etc/passwd", "url not allowed"},
      {"javascript:alert(1)", "url not allowed"},
      {"", "bad url"},
      {"localhost/v1", "bad url"},
      {"/relative/path", "bad url"},
      {"http://", "bad url"},
      {"https://ex ample.com/", "bad url"},
      {"http://localhost:99999/", "bad url"},
      {std::string_view("http://localhost\0@evil.example/", 31), "bad url"},
  };
  for (const auto& c : cases) {
    diag::Capture log;
    int taken = 0;
    const http::ClientSource stop = [&]() -> std::expected<http::client::Client*, std::string> {
      ++taken;
      return std::unexpected(std::string(kPassed));
    };
    auto answer = http::send(get(std::string(c.url)), stop);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error(), c.answer) << c.url;
    EXPECT_EQ(taken, c.answer == kPassed ? 1 : 0) << c.url;
    EXPECT_THAT(log.lines(), IsEmpty()) << c.url;
  }
}

TEST(HttpSend, RefusesAMethodThatIsNoTokenBeforeTakingTheClient) {
  // A method must be a token: at least one character, and no space, control character, separator
  // such as a parenthesis, or byte above 7F.
  for (const char* method : {"", "GE T", "GET\r\n", "G(E)T", "G\xC9T"}) {
    diag::Capture log;
    bool taken = false;
    auto answer = http::send({method, "http://localhost:1/", {}, std::nullopt}, [&] {
      taken = true;
      return std::expected<http::client::Client*, std::string>(std::unexpected("taken"));
    });
    EXPECT_EQ(answer.error(), "bad method") << method;
    EXPECT_FALSE(taken);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(HttpSend, SendsMethodHeadersInOrderAndBodyAsGivenWithItsOwnUserAgent) {
  LoopbackServer server([](const auto&) { return Answer{response(200, "ok")}; });
  TestClient client;
  const struct {
    HttpRequest request;
    std::string_view request_line;
    std::string_view body;
  } cases[] = {
      {{"POST",
        server.url("/v1/chat"),
        {{"X-Twice", "a"}, {"Content-Type", "application/json"}, {"X-Twice", "b"}},
        "{\"q\":\"\xC3\xA9\"}"},
       "POST /v1/chat HTTP/1.1",
       "{\"q\":\"\xC3\xA9\"}"},
      {{"get", server.url("/lower"), {}, std::nullopt}, "get /lower HTTP/1.1", ""},
      {{"GET", server.url("/with-body"), {}, "asked"}, "GET /with-body HTTP/1.1", "asked"},
      {{"PATCH", server.url("/p"), {{"X-Empty", ""}, {"X-Blank", " \t "}}, "x"}, "PATCH /p HTTP/1.1", "x"},
  };
  for (const auto& c : cases) {
    auto answer = http::send(c.request, client.source());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "ok");
  }
  const auto got = server.received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].head.starts_with(std::string(cases[i].request_line) + "\r\n")) << got[i].head;
    EXPECT_THAT(got[i].head, HasSubstr("\r\nUser-Agent: Ortavo/0.1.0\r\n"));
    // The client must not add an Expect header or a form content type that the caller never gave.
    EXPECT_THAT(got[i].head, Not(HasSubstr("Expect:")));
    EXPECT_THAT(got[i].head, Not(HasSubstr("x-www-form-urlencoded")));
    EXPECT_EQ(got[i].body, cases[i].body);
  }
  // The values of one name go out in their order; the client files the names
  // it knows (Content-Type, User-Agent, ...) before the others.
  const auto first = got[0].head.find("\r\nX-Twice: a\r\n");
  const auto second = got[0].head.find("\r\nX-Twice: b\r\n");
  // Only the second position needs this check: if the first line were missing, find() would give
  // npos, the largest value, and the comparison below would fail anyway.
  ASSERT_NE(second, std::string::npos) << got[0].head;
  EXPECT_LT(first, second) << got[0].head;
  EXPECT_THAT(got[0].head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // Blank space around a value is not part of it, so " \t " goes out as an empty value.
  EXPECT_THAT(got[3].head, HasSubstr("\r\nX-Empty: \r\nX-Blank: \r\n"));
}

TEST(HttpSend, RefusesAHeaderItCannotSendAsItIsBeforeTakingTheClientAndNeverShowsItsValue) {
  const std::string key_of_100_kb(100'000, 'k');
  // One reason to refuse per row: line breaks, a NUL, bytes outside ASCII, DEL, too long a value,
  // and names that are empty or no token. In the first row a good header comes before the bad one,
  // so checking only the first would not do.
  const http::Headers cases[] = {
      {{"X-Ok", "fine"}, {"X-Evil", "a\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer sk-first\nsk-second"}},
      {{"X-Evil", std::string("a\0b", 3)}},
      {{"Authorization", "Bearer sk-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"}},  // sk-ключ
      {{"x-api-key", "sk-\x7F"}},
      {{"x-goog-api-key", key_of_100_kb}},
      {{"X-Long", std::string(http::max_header_value_bytes + 1, 'k')}},
      {{"X Evil", "a"}},
      {{"X-\xC9vil", "a"}},
      {{"X-Evil\r\nX-Injected", "a"}},
      {{"", "a"}},
  };
  for (const auto& headers : cases) {
    diag::Capture log;
    bool taken = false;
    auto answer = http::send({"POST", "https://api.example.com/v1", headers, "{}"}, [&] {
      taken = true;
      return std::expected<http::client::Client*, std::string>(std::unexpected("taken"));
    });
    EXPECT_EQ(answer.error(), "bad header") << headers.back().first;
    EXPECT_FALSE(taken);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(HttpSend, SendsAHeaderValueOfTheLongestLengthAsItIs) {
  LoopbackServer server([](const auto&) { return Answer{response(200, "")}; });
  TestClient client;
  // "Bearer " has 7 bytes, so the value is exactly max_header_value_bytes long; one byte more is
  // refused in the test above.
  const std::string longest = "Bearer " + std::string(http::max_header_value_bytes - 7, 'k');
  auto answer = http::send({"GET", server.url(), {{"Authorization", longest}, {"X-Tab", "a\tb"}}, std::nullopt},
                           client.source());
  ASSERT_TRUE(answer) << answer.error();
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].head, HasSubstr("\r\nAuthorization: " + longest + "\r\n"));
  EXPECT_THAT(got[0].head, HasSubstr("\r\nX-Tab: a\tb\r\n"));
}

TEST(HttpSend, LogsAPageChosenMethodCutToItsFirstCodePointsSoOneRequestCannotFloodTheLog) {
  LoopbackServer server([](const auto&) { return Answer{response(501, "")}; });
  TestClient client;
  diag::Capture log;
  // A run of letters is a valid token of any length, so this method passes the check and reaches
  // the log.
  const std::string method(1'000'000, 'M');
  auto answer = http::send({method, server.url(), {}, std::nullopt}, client.source());
  ASSERT_TRUE(answer) << answer.error();
  const std::string label = "native http: " + std::string(diag::max_value_code_points, 'M') + " 127\\.0\\.0\\.1 ";
  EXPECT_THAT(log.lines(),
              ElementsAre(MatchesRegex(label + "sending"), MatchesRegex(label + "501 in [0-9]+ ms, 0 bytes")));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(server.received()[0].head.starts_with(method + " / HTTP/1.1\r\n")) << "sent whole";
}

TEST(HttpSend, AnswersEveryStatusAsAnOrdinaryAnswerAndFollowsNoRedirect) {
  // A server that really listens: if a redirect were followed, it would succeed and show up in
  // this server's list at the end.
  LoopbackServer elsewhere([](const auto&) { return Answer{response(200, "moved here")}; });
  const std::string location = "Location: " + elsewhere.url("/target") + "\r\n";
  TestClient client;
  const struct {
    std::string method;
    std::string bytes;
    std::uint16_t status;
    std::string_view body;
  } cases[] = {
      {"POST", response(404, "{\"error\":\"no such model\"}"), 404, "{\"error\":\"no such model\"}"},
      {"POST", response(500, "down"), 500, "down"},
      {"POST", response(302, "", location), 302, ""},
      {"GET", response(307, "", location), 307, ""},
      {"DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"POST", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + response(201, "made"), 201, "made"},
      // Content-Length of a HEAD answer describes a body that never comes.
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const auto&) { return Answer{c.bytes}; });
    diag::Capture log;
    const std::optional<std::string> body = c.method == "POST" ? std::optional<std::string>("x") : std::nullopt;
    auto answer = http::send({c.method, server.url(), {}, body}, client.source());
    ASSERT_TRUE(answer) << c.method << " " << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    for (const auto& [name, value] : answer->headers) EXPECT_NE(name, "x-interim");
    const std::string label = "native http: " + c.method + " 127\\.0\\.0\\.1 ";
    EXPECT_THAT(log.lines(), ElementsAre(MatchesRegex(label + "sending"),
                                         MatchesRegex(label + std::to_string(c.status) + " in [0-9]+ ms, " +
                                                      std::to_string(c.body.size()) + " bytes")));
  }
  EXPECT_THAT(elsewhere.received(), IsEmpty());
}

TEST(HttpSend, HandsOnHeadersInOrderInLowerCaseLeavingOutValuesThatAreNotPlainTextAndNamesThatAreNoTokens) {
  // One answer holds every kind of header: X-Bad, X-Ctl and X-Del have values with a non-ASCII or
  // control byte, "Bad Name" and the accented one are no tokens. Each of them is dropped alone and
  // the rest still arrives; X-Two loses the spaces around b, and the tab in X-Tab stays.
  auto server = answering(
      "HTTP/1.1 200 OK\r\nX-One: a\r\nX-Bad: caf\xC3\xA9\r\nX-Two:  b \r\nX-Ctl: a\x01z\r\n"
      "X-Two: c\r\nX-Tab: a\tb\r\nX-Del: \x7f\r\nBad Name: d\r\nN\xC3\xA9: e\r\nContent-Length: "
      "0\r\n\r\n");
  TestClient client;
  auto answer = http::send(get(server.url()), client.source());
  ASSERT_TRUE(answer) << answer.error();
  // In the client's order: the names it knows (Content-Length) first, then
  // the others as they came.
  EXPECT_THAT(answer->headers, ElementsAre(Pair("content-length", "0"), Pair("x-one", "a"), Pair("x-two", "b"),
                                           Pair("x-two", "c"), Pair("x-tab", "a\tb")));
}

TEST(HttpSend, KeepsOnlyTheFirstFourMebibytesOfALargeBodyButLogsItsFullLength) {
  // "é" (C3 A9) straddles the cut: its first byte is the last one kept.
  std::string body(http::max_body_bytes - 1, 'a');
  body += "\xC3\xA9";
  body.resize(5'000'000, 'b');
  auto server = answering(response(200, body));
  TestClient client;
  diag::Capture log;
  auto answer = http::send(get(server.url()), client.source());
  ASSERT_TRUE(answer) << answer.error();
  // The cut comes before the decoding: the lone C3 becomes the three bytes EF BF BD, so the text
  // handed on is two bytes longer than max_body_bytes.
  EXPECT_EQ(answer->body, std::string(http::max_body_bytes - 1, 'a') + "\xEF\xBF\xBD");
  EXPECT_THAT(log.lines().back(),
              MatchesRegex("native http: GET 127\\.0\\.0\\.1 200 in [0-9]+ ms, 5000000 bytes"));
}

TEST(HttpSend, TellsARefusalAConnectTimeOutAWholeRequestTimeOutAndALostBodyApart) {
  test_support::RefusingPort refusing;
  test_support::FullBacklog full;
  // Accepts the connection and never says a word, so it serves both the whole-request limit and,
  // under an https URL, a TLS handshake that gets no reply.
  auto silent = answering("", Then::Stall);
  // Promises 100 bytes and sends 10, so the status is known when the limit strikes. The caller
  // gets just "body lost", but the log line keeps the 200.
  auto cut_short = answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", Then::Stall);
  auto hung_up = answering("", Then::Close);
  const struct {
    std::string_view what;
    std::string url;
    // The first limit covers the whole request, the second the connecting. Each time-out row sets
    // one to 200 or 300 ms and the other to 20 s, so the 10 s bound at the end shows which one
    // fired.
    http::client::Limits limits;
    std::string_view answer;
    std::string line;
  } cases[] = {
      {"refused", refusing.url(), {5s, 5s}, "request could not connect", "could not connect"},
      {"connect limit", full.url(), {20s, 200ms}, "request timed out", "timed out"},
      {"whole-request limit", silent.url(), {300ms, 20s}, "request timed out", "timed out"},
      // The connection is made once its TLS handshake is done, not before.
      {"connect limit in the handshake",
       "https" + silent.url().substr(4),
       {20s, 200ms},
       "request timed out",
       "timed out"},
      {"no answer at all", hung_up.url(), {20s, 20s}, "request failed", "failed"},
      {"body cut by the limit", cut_short.url(), {300ms, 20s}, "body lost", "200, body lost"},
  };
  for (const auto& c : cases) {
    TestClient client(c.limits);
    diag::Capture log;
    const auto start = std::chrono::steady_clock::now();
    auto answer = http::send(get(c.url), client.source());
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.answer) << c.what;
    EXPECT_THAT(log.lines(),
                ElementsAre("native http: GET 127.0.0.1 sending",
                            MatchesRegex("native http: GET 127\\.0\\.0\\.1 " + c.line + " after [0-9]+ ms")))
        << c.what;
    // Whichever limit fired, it was the one the case set, not the other.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
}

TEST(HttpSend, LetsTheConnectLimitEndOnceConnectedSoASlowAnswerIsWaitedFor) {
  LoopbackServer server([](const auto&) {
    // Three times the connect limit of 200 ms set below, so a limit that kept running after the
    // connection was made would end the request.
    std::this_thread::sleep_for(600ms);
    return Answer{response(200, "slow")};
  });
  TestClient client({20s, 200ms});
  // The second request goes out on the connection the first one made.
  for (int i = 0; i < 2; ++i) {
    auto answer = http::send(get(server.url()), client.source());
    ASSERT_TRUE(answer) << i << " " << answer.error();
    EXPECT_EQ(answer->body, "slow");
  }
  // Both on connection 1, so the second request had no connecting to do, and the limit must not
  // count against it either.
  for (const auto& r : server.received()) EXPECT_EQ(r.connection, 1);
}

TEST(HttpSend, RefusesAnHttpsServerWhoseCertificateNobodyTrusts) {
  test_support::SelfSignedTlsServer server;
  TestClient client;
  diag::Capture log;
  auto answer = http::send(get(server.url()), client.source());
  ASSERT_FALSE(answer);
  // The certificate is judged during the handshake, which counts as connecting, hence this error
  // and not "request failed".
  EXPECT_EQ(answer.error(), "request could not connect");
  EXPECT_THAT(log.lines(),
              ElementsAre("native http: GET 127.0.0.1 sending",
                          MatchesRegex("native http: GET 127\\.0\\.0\\.1 could not connect after [0-9]+ ms")));
  // The handshake was reached, and the client ended it before it finished.
  const auto said = server.finish();
  EXPECT_THAT(said, HasSubstr("1 server accepts (SSL_accept())"));
  EXPECT_THAT(said, HasSubstr("0 server accepts that finished"));
}

TEST(HttpClient, ReusesOneConnectionAcrossRequestsAndServesParallelOnes) {
  LoopbackServer server([](const test_support::Received& r) {
    // Sends back method and path: the search starts at 4, behind "GET ", so "GET /p3 HTTP/1.1"
    // gives "GET /p3". That lets each parallel caller check that it got its own answer.
    return Answer{response(200, r.head.substr(0, r.head.find(' ', 4)))};
  });
  TestClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http::send(get(server.url("/seq")), client.source()));
  for (const auto& r : server.received()) EXPECT_EQ(r.connection, 1);

  std::vector<std::future<std::expected<http::HttpResponse, std::string>>> parallel;
  for (int i = 0; i < 8; ++i)
    parallel.push_back(std::async(std::launch::async, [&, i] {
      return http::send(get(server.url("/p" + std::to_string(i))), client.source());
    }));
  for (int i = 0; i < 8; ++i) {
    auto answer = parallel[i].get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "GET /p" + std::to_string(i));
  }
}

TEST(HttpClient, GoesThroughTheProxiesTheEnvironmentNamesAndNoOther) {
  LoopbackServer proxy([](const test_support::Received& r) {
    // An https request asks the proxy for a tunnel with CONNECT. Refusing it with 403 ends the
    // request there, so the host in the URL is never contacted.
    if (r.head.starts_with("CONNECT "))
      return Answer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Then::Close};
    return Answer{response(200, "via proxy")};
  });
  LoopbackServer target([](const auto&) { return Answer{response(200, "direct")}; });
  const std::string p = proxy.url("");
  const std::string plain = target.url("/x");
  const std::string hosted = "https://api.example.com/v1";
  // Refused at once when tried straight: no network needed.
  test_support::RefusingPort refusing;
  const std::string refused = "https" + refusing.url().substr(4);
  // What the proxy sees differs by scheme: for https only the host and port in a CONNECT line, for
  // plain http the whole URL in the request line.
  const std::string tunnel = "CONNECT api.example.com:443 ";
  const std::string forwarded = "GET " + plain + " ";
  // In the no_proxy rows the target's address is on the list, or * covers every host, so the proxy
  // is passed over; the last row lists neither api.example.com nor *, so the proxy is still used.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string proxy_saw;  // the start of the one request the proxy got; empty for none
  } cases[] = {
      {{{"https_proxy", p}}, hosted, tunnel},
      {{{"HTTPS_PROXY", p}}, hosted, tunnel},
      {{{"all_proxy", p}}, hosted, tunnel},
      {{{"http_proxy", p}}, refused, ""},
      {{{"http_proxy", p}}, plain, forwarded},
      {{{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())}}, plain, forwarded},
      {{{"ALL_PROXY", p}}, plain, forwarded},
      // Upper case is the CGI variable a server sets from a request's Proxy header.
      {{{"HTTP_PROXY", p}}, plain, ""},
      {{{"https_proxy", p}}, plain, ""},
      {{{"http_proxy", p}, {"no_proxy", "example.org, 127.0.0.1"}}, plain, ""},
      {{{"http_proxy", p}, {"NO_PROXY", "*"}}, plain, ""},
      {{{"all_proxy", p}, {"no_proxy", "example.org,localhost"}}, hosted, tunnel},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<test_support::EnvGuard>> env;
    // All eight variables are set or cleared in every case, so that a proxy from the surrounding
    // environment cannot change the outcome.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      std::optional<std::string> value;
      for (const auto& [set, to] : c.env)
        if (set == name) value = to;
      env.push_back(std::make_unique<test_support::EnvGuard>(name, value));
    }
    const auto before = proxy.received().size();
    // Built after the variables are in place, so it sees them whether it reads them now or at the
    // request.
    TestClient client({5s, 5s});
    auto answer = http::send(get(c.url), client.source());
    const auto seen = proxy.received();
    const std::string what = c.env.front().first + " " + c.url;
    if (c.proxy_saw.empty()) {
      EXPECT_EQ(seen.size(), before) << what;
      if (c.url == plain) {
        ASSERT_TRUE(answer) << what << " " << answer.error();
        EXPECT_EQ(answer->body, "direct") << what;
      } else {
        EXPECT_EQ(answer.error(), "request could not connect") << what;
      }
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << what;
    EXPECT_TRUE(seen.back().head.starts_with(c.proxy_saw)) << what << "\n" << seen.back().head;
    if (c.url == plain) {
      ASSERT_TRUE(answer) << what << " " << answer.error();
      EXPECT_EQ(answer->body, "via proxy") << what;
    } else {
      ASSERT_FALSE(answer) << what;
      EXPECT_EQ(answer.error(), "request could not connect") << what;
    }
  }
}

TEST(HttpClient, ClosingStopsEveryRequestUnderWayAtOnceAndSendsNoLaterOne) {
  auto waiting = answering("", Then::Stall);
  auto cut_short = answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", Then::Stall);
  test_support::FullBacklog full;
  const struct {
    std::string_view what;
    std::string url;
    const LoopbackServer* server;  // none while the connection is still being made
    std::string_view answer;
  } cases[] = {
      {"waiting for the answer", waiting.url(), &waiting, "request failed"},
      {"reading the body", cut_short.url(), &cut_short, "body lost"},
      {"connecting", full.url(), nullptr, "request failed"},
  };
  for (const auto& c : cases) {
    // The program's own limits: only the close can end these requests soon.
    TestClient client;
    auto under_way = std::async(std::launch::async, [&] { return http::send(get(c.url), client.source()); });
    // Under way: the server holds the request, or the connection waits in its queue.
    const auto by = std::chrono::steady_clock::now() + 5s;
    // Waits until the server has the request, or five seconds; closing earlier would test a
    // request that had not gone out yet.
    do std::this_thread::sleep_for(20ms);
    while (c.server && c.server->received().empty() && std::chrono::steady_clock::now() < by);
    // While connecting there is no server to ask, so a fixed pause gives the attempt time to
    // begin.
    if (!c.server) std::this_thread::sleep_for(200ms);
    const auto closed_at = std::chrono::steady_clock::now();
    client.client->close();
    ASSERT_EQ(under_way.wait_for(2s), std::future_status::ready) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s) << c.what;
    auto answer = under_way.get();
    ASSERT_FALSE(answer) << c.what;
    // Once the response head has arrived, a broken-off request counts as a lost body, before that
    // as a failed request.
    EXPECT_EQ(answer.error(), c.answer) << c.what;

    auto later = http::send(get(c.url), client.source());
    ASSERT_FALSE(later) << c.what;
    EXPECT_EQ(later.error(), "request failed") << c.what;
    if (c.server) {
      EXPECT_EQ(c.server->received().size(), 1u) << c.what;
    }
  }
}

TEST(HttpClient, TheProgramsClientIsBuiltOnceWhetherAWarmUpOrARequestComesFirst) {
  http::client::ProgramClient program;
  program.warm();
  auto first = program.get();
  ASSERT_TRUE(first) << first.error();
  program.warm();
  // get() after warm(), and warm() after get(), must leave the same client in place, as the equal
  // pointers show.
  EXPECT_EQ(*program.get(), *first);

  auto server = answering(response(200, "ok"));
  // A close that comes before the first use has to hold as well: the request fails and the server
  // sees nothing.
  http::client::ProgramClient closed;
  closed.close();
  auto answer = http::send(get(server.url()), [&] { return closed.get(); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "request failed");
  EXPECT_THAT(server.received(), IsEmpty());
}

TEST(HttpRequestReader, NamesTheFirstMissingOrMistypedKey) {
  using nlohmann::json;
  // Keys are looked at in the order method, url, headers, so the empty object is reported for
  // `method` alone. A header must be a pair: {{"a"}} is a list with the one-element list ["a"],
  // while {"a"} is a list with a bare string, and each gets its own message.
  const struct {
    json value;
    std::string_view error;
  } cases[] = {
      {json::object(), "missing field `method`"},
      {{{"method", "GET"}, {"headers", json::array()}}, "missing field `url`"},
      {{{"method", "GET"}, {"url", "https://x/"}}, "missing field `headers`"},
      {{{"method", 1}, {"url", "https://x/"}, {"headers", json::array()}},
       "invalid type: integer `1`, expected a string"},
      {{{"method", "GET"}, {"url", "https://x/"}, {"headers", {{"a"}}}},
       "invalid length 1, expected a tuple of size 2"},
      {{{"method", "GET"}, {"url", "https://x/"}, {"headers", {"a"}}},
       "invalid type: string \"a\", expected a tuple of size 2"},
      {{{"method", "GET"}, {"url", "https://x/"}, {"headers", json::array()}, {"body", 3}},
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::read_request(c.value).error(), c.error) << c.value.dump();

  // Unknown keys such as "mode" are passed over, a repeated name keeps both pairs in order, and a
  // null body counts as none.
  auto read = http::read_request(json::parse(
      R"({"method":"POST","url":"https://x/","headers":[["a","1"],["a","2"]],"body":null,"mode":"cors"})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_THAT(read->headers, ElementsAre(Pair("a", "1"), Pair("a", "2")));
  EXPECT_FALSE(read->body);
}

TEST(HttpResponseJson, CarriesStatusHeaderPairsAndBodyInThisOrder) {
  // Compared as text because the order of the keys matters: nlohmann::json sorts them by default,
  // which would put body first.
  EXPECT_EQ(http::to_json({404, {{"a", "1"}, {"a", "2"}}, "gone"}).dump(),
            R"({"status":404,"headers":[["a","1"],["a","2"]],"body":"gone"})");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  // F0 9F 98 is the start of a valid sequence, so it yields one replacement character for all
  // three bytes. C0 can start nothing, ED may not be followed by A0 (a surrogate), nor F4 by 90
  // (above U+10FFFF), so there each byte is replaced on its own: 2, 3 and 4 characters. After the
  // broken E2 82 the next E2 starts a sequence of its own. One literal is split before A because A
  // is a hex digit and would otherwise join the \x98 escape.
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", r},
      {"a\xC3", "a" + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xC0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x82"
       "\xE2\x82\xAC",
       r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::decode_utf8_lossy(c.in), c.out);
}

}  // namespace

#pragma once
// Small HTTP/1.1 servers on 127.0.0.1 with an ephemeral port, for the HTTP
// client's tests: one that answers each request with the raw bytes a test
// gives (and may then stall), one whose accept queue is full, one port that
// refuses connections, and an HTTPS server whose certificate nobody signed.
// Each stops and closes everything when dropped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace test_support {

// An IPv4 TCP socket bound to 127.0.0.1 on a port the system picks.
class BoundSocket {
public:
  BoundSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("bind failed");
    port_ = ntohs(at.sin_port);
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Bound but never listening: every connection is refused at once.
using RefusingPort = BoundSocket;

// Listening with its accept queue already full and nothing ever accepted:
// further connection attempts are left unanswered until the client gives up.
class FullBacklog {
public:
  FullBacklog() {
    if (::listen(socket_.fd(), 0) != 0) throw std::runtime_error("listen failed");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(socket_.port());
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string url(std::string_view path = "/") const { return socket_.url(path); }

private:
  BoundSocket socket_;
  std::vector<int> fillers_;
};

// One request as the server read it.
struct Received {
  std::string head;  // request line and header lines, CRLFs included
  std::string body;
  int connection = 0;  // numbered from 1 in accept order
};

// What to do with one request: write these bytes, then go on reading the
// connection, hold it open and silent until the server stops, or close it.
struct Answer {
  enum class Then { Continue, Stall, Close };
  std::string bytes;
  Then then = Then::Continue;
};

// "HTTP/1.1 {status} X" with a Content-Length, the given header lines
// ("Name: value\r\n" each) and the body.
inline std::string response(int status, std::string_view body, std::string_view header_lines = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(header_lines) + "\r\n" + std::string(body);
}

class LoopbackServer {
public:
  using Respond = std::function<Answer(const Received&)>;

  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::listen(socket_.fd(), 16) != 0) throw std::runtime_error("listen failed");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);  // stays readable: every waiting thread wakes
    acceptor_.join();
    for (int fd : connections_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view path = "/") const { return socket_.url(path); }
  std::uint16_t port() const { return socket_.port(); }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  // Waits until fd is readable; false once the server is stopping.
  bool wait_readable(int fd) const {
    pollfd polls[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(polls, 2, -1) < 0) {
    }
    return !(polls[1].revents & POLLIN);
  }

  void accept_loop() {
    std::vector<std::thread> served;
    int number = 0;
    while (wait_readable(socket_.fd())) {
      const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
      }
      served.emplace_back([this, fd, n = ++number] { serve(fd, n); });
    }
    for (auto& t : served) t.join();
  }

  // Reads more bytes into `buffer`; false on end, error or stop.
  bool fill(int fd, std::string& buffer) const {
    if (!wait_readable(fd)) return false;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  void serve(int fd, int number) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buffer)) return;
      Received request{buffer.substr(0, end + 4), {}, number};
      const std::size_t length = content_length(request.head);
      buffer.erase(0, end + 4);
      while (buffer.size() < length)
        if (!fill(fd, buffer)) return;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
      }
      const Answer answer = respond_(request);
      for (std::size_t sent = 0; sent < answer.bytes.size();) {
        const ssize_t put = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return;
        sent += static_cast<std::size_t>(put);
      }
      if (answer.then == Answer::Then::Close) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (answer.then == Answer::Then::Stall) {
        std::string ignored;
        while (fill(fd, ignored)) {
        }
        return;
      }
    }
  }

  Respond respond_;
  BoundSocket socket_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<int> connections_;
  std::thread acceptor_;
};

// "openssl s_server" on 127.0.0.1 with a fresh self-signed certificate for
// that address, taking one connection. What it wrote tells how far the
// handshake went.
class SelfSignedTlsServer {
public:
  SelfSignedTlsServer() {
    const auto cert = (dir_.path() / "cert.pem").string();
    const auto key = (dir_.path() / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
    out_path_ = (dir_.path() / "stdout.txt").string();
    err_path_ = (dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"openssl", "s_server", "-accept",    "127.0.0.1:0", "-naccept",  "1",
                          "-www",    "-cert",    cert.c_str(), "-key",        key.c_str(), nullptr};
    const int spawned =
        ::posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("openssl s_server did not start");
    // "ACCEPT 127.0.0.1:40123" once it listens (it flushes that line).
    std::string said;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(out_path_);
      said.assign(std::istreambuf_iterator<char>(in), {});
      const auto at = said.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && said.find('\n', at) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto at = said.find("ACCEPT 127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("openssl s_server did not listen");
    port_ = static_cast<std::uint16_t>(std::stoul(said.substr(at + 17)));
  }
  ~SelfSignedTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Waits (at most 10 s) for the server to end after its one connection;
  // answers what it wrote: its standard output (its counts of handshakes
  // begun and finished), then its standard error.
  std::string finish() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string said;
    for (const auto& path : {out_path_, err_path_}) {
      std::ifstream in(path);
      said.append(std::istreambuf_iterator<char>(in), {});
    }
    return said;
  }

private:
  TempDir dir_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support

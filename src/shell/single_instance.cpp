/*
 * Lets one instance of the program run per user and brings its window forward when another is
 * launched. `claim` first registers the GApplication, which settles it where there is a session
 * bus. Without a bus, a locked file decides who is first, and later launches send a short message
 * through a socket beside it. `claim` answers a guard to keep while running, null when the running
 * instance has been told, or an error.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "diag/log.hpp"

namespace shell {

namespace {

constexpr char kActivate[] = "activate\n";

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the other side cannot make them up.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// A folder only we can enter; refuses one that someone else owns or can read.
std::expected<std::string, std::string> private_folder(const std::string& identifier) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot read " + dir);
  // `lstat` does not follow a symbolic link, so a link fails the folder test. Any right for group
  // or others is refused: 0750 & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(dir + " is not a private folder of this user");
  return dir;
}

bool tell_running(const std::string& path) {
  // The first instance may still be binding its socket: try for a short while.
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Each attempt takes a new socket, as one whose connect failed is not to be reused. With 40
    // attempts 50 ms apart, the wait is about two seconds.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = peer_is_us(fd) && write(fd, kActivate, sizeof kActivate - 1) > 0;
      close(fd);
      return ok;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    GApplication* app, const std::string& identifier, std::function<void()> on_second_launch) {
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("cannot register the application: " + msg);
  }
  if (g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The activation is only queued; without the flush this process could end before it is sent.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    return nullptr;
  }

  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->on_second_launch_ = std::move(on_second_launch);
  // On the bus, later launches arrive as "activate" signals of the application.
  if (g_application_get_dbus_connection(app)) return guard;

  auto dir = private_folder(identifier);
  if (!dir) {
    // The program runs on unguarded: a launch without the folder is better than none.
    diag::log("native", "shell: no single-instance guard: " + diag::cut(dir.error()));
    return guard;
  }
  std::string lock_path = *dir + "/lock";
  guard->socket_path_ = *dir + "/instance";
  guard->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (guard->lock_fd_ < 0) return guard;
  // The kernel drops the lock when its holder ends, even by a crash, so a lock file left behind
  // blocks nobody.
  if (flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the lock: tell it and stop here.
    if (tell_running(guard->socket_path_)) return nullptr;
    return std::unexpected(std::string("another Ortavo is running but does not answer"));
  }

  // With the lock held, a socket found here is a leftover, and `bind` would fail on the existing
  // name.
  unlink(guard->socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, guard->socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    diag::log("native", "shell: no single-instance socket: " + std::string(std::strerror(errno)));
    return guard;
  }
  chmod(guard->socket_path_.c_str(), 0600);
  // From here the guard owns the socket, and its destructor closes and unlinks it.
  guard->listen_fd_ = fd;
  guard->source_id_ = g_unix_fd_add(
      fd, G_IO_IN,
      +[](int listen_fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        int peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return G_SOURCE_CONTINUE;
        // Only a launch by the same user may bring our window forward.
        if (peer_is_us(peer)) {
          // This runs on the main loop, so a peer that connects and stays silent may hold it for
          // 200 ms at most.
          timeval tv{0, 200000};
          setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[16] = {};
          // The buffer is zeroed and one byte is kept free, so the text is always terminated.
          ssize_t n = read(peer, buf, sizeof buf - 1);
          if (n > 0 && std::strncmp(buf, kActivate, sizeof kActivate - 1) == 0 && self->on_second_launch_)
            self->on_second_launch_();
        }
        close(peer);
        return G_SOURCE_CONTINUE;
      },
      guard.get());
  return guard;
}

SingleInstance::~SingleInstance() {
  // The source goes first, as its callback uses both the descriptor and this object.
  if (source_id_) g_source_remove(source_id_);
  if (listen_fd_ >= 0) {
    // Only an instance that listens removes the socket; a launch that lost the lock must leave the
    // running one's in place.
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  // Released last: a new instance could otherwise bind its socket before the unlink above and lose
  // it.
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace shell

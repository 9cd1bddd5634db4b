#include "diag/log.hpp"

#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diag {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Bytes taken by the code point at the start of `s` (not empty): a whole
// well-formed sequence, or the maximal malformed prefix of one.
std::size_t sequence_length(std::string_view s) noexcept {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (in(lead, 0xC2, 0xDF)) {
    want = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    want = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    want = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }

  std::size_t len = 1;
  while (len < want && len < s.size()) {
    const auto b = static_cast<unsigned char>(s[len]);
    if (!in(b, lo, hi)) break;
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return len;
}

}  // namespace

std::string_view cut_code_points(std::string_view text, std::size_t max) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; count < max && at < text.size(); ++count) at += sequence_length(text.substr(at));
  return text.substr(0, at);
}

std::optional<std::filesystem::path> state_home() {
  // A relative XDG_STATE_HOME is to be ignored, like an unset one.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::filesystem::path(state);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "state";
}

std::optional<Log> open() {
  auto base = state_home();
  if (!base) return std::nullopt;
  return open_in(*base);
}

std::optional<Log> open_in(const std::filesystem::path& state_home) {
  const auto folder = state_home / "ortavo";
  std::error_code ec;
  // Made with perms::all, so the process's umask decides the final bits.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  auto path = folder / "ortavo.log";
  // O_APPEND puts every write at the end, also against other processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return Log{std::move(path), File(fd)};
}

CivilDate civil_from_days(std::int64_t days) noexcept {
  // Days counted from 0000-03-01, so the leap day ends each year.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);                      // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                        // March is 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string format_line(std::string_view label, std::string_view text, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(now.time_since_epoch());
  if (since < nanoseconds::zero()) since = nanoseconds::zero();
  const std::int64_t secs = duration_cast<seconds>(since).count();
  const std::int64_t millis = (since.count() % 1'000'000'000) / 1'000'000;
  const std::int64_t second_of_day = secs % 86'400;
  const CivilDate date = civil_from_days(secs / 86'400);

  char stamp[64];
  const int n = std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld ",
                              static_cast<long long>(date.year), date.month, date.day,
                              static_cast<long long>(second_of_day / 3'600),
                              static_cast<long long>(second_of_day % 3'600 / 60),
                              static_cast<long long>(second_of_day % 60), static_cast<long long>(millis));
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.reserve(line.size() + label.size() + text.size() + 2);
  line.append(label).append(1, ' ').append(text).append(1, '\n');
  return line;
}

namespace {

std::optional<Log> open_once(const Logger::Opener& open) noexcept {
  try {
    if (open) return open();
  } catch (...) {
  }
  return std::nullopt;
}

void rotate_if_large(std::optional<Log>& log, const Logger::Opener& open) {
  struct stat st {};
  if (::fstat(log->file.fd(), &st) != 0) return;
  if (static_cast<std::uintmax_t>(st.st_size) <= rotate_above_bytes) return;

  auto older = log->path;
  older.replace_extension("log.1");
  std::error_code ignored;
  std::filesystem::rename(log->path, older, ignored);
  // Without a fresh file the old handle (now on the moved file) stays, and the
  // rotation is tried again before the next line.
  if (auto fresh = open_once(open)) log = std::move(fresh);
}

// The whole line goes out in one write(), so lines never mix, even across
// processes; the loop only resumes after a signal or a short write.
void write_all(int fd, const std::string& line) noexcept {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Logger::Logger(Opener open, Clock now) noexcept
    : open_(std::move(open)), now_(std::move(now)), log_(open_once(open_)) {}

void Logger::log(std::string_view label, std::string_view text) noexcept {
  try {
    // An exception escaping the section poisons the lock; logging then stays off.
    log_.write([&](std::optional<Log>& log) { write_line(log, label, text); });
  } catch (...) {
  }
}

void Logger::write_line(std::optional<Log>& log, std::string_view label, std::string_view text) {
  if (!log) return;
  rotate_if_large(log, open_);
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  write_all(log->file.fd(), format_line(label, text, now));
}

struct Capture::State {
  std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {
std::mutex capture_mutex;
std::shared_ptr<Capture::State> capture;
}  // namespace

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(capture_mutex);
  capture = state_;
}

Capture::~Capture() {
  std::lock_guard lock(capture_mutex);
  if (capture == state_) capture.reset();
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void log(std::string_view label, std::string_view text) noexcept {
  text = cut_code_points(text, max_line_code_points);
  try {
    std::shared_ptr<Capture::State> to;
    {
      std::lock_guard lock(capture_mutex);
      to = capture;
    }
    if (to) {
      std::lock_guard lock(to->mutex);
      to->lines.push_back(std::string(label) + " " + std::string(text));
      return;
    }
    // Never destroyed, so lines logged while the process exits still land.
    static Logger& process_log =
        *new Logger([] { return open(); }, [] { return std::chrono::system_clock::now(); });
    process_log.log(label, text);
  } catch (...) {
  }
}

}  // namespace diag

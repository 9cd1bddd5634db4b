#pragma once
// The diagnostic log: one plain-text file that people read after something
// went wrong. Logging never fails its caller; when the file cannot be had,
// lines are dropped silently.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.hpp"

namespace diag {

// Above this many bytes the file is moved aside before the next line.
inline constexpr std::uintmax_t rotate_above_bytes = 2'097'152;

// A value from outside put into a native line (a page's method or host,
// another program's error text, a name) keeps at most this many code points,
// so that nobody can fill the log through one line.
inline constexpr std::size_t max_value_code_points = 256;
// Every line `log` writes is cut to this many code points: far above any line
// the program writes itself, it only stops a value that was not cut.
inline constexpr std::size_t max_line_code_points = 2'000;

// The longest prefix of at most `max` code points. Never ends inside a UTF-8
// sequence; a malformed sequence counts as one code point, as a decoder would
// replace it with one U+FFFD.
std::string_view cut_code_points(std::string_view text, std::size_t max) noexcept;

// An outside value for a native line: its first max_value_code_points.
inline std::string cut(std::string_view value) {
  return std::string(cut_code_points(value, max_value_code_points));
}

// Owns a POSIX descriptor; closes it when dropped or replaced.
class File {
public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// The open log: its full path and a handle opened for appending.
struct Log {
  std::filesystem::path path;
  File file;
};

// Where per-user state lives: $XDG_STATE_HOME when it is an absolute path,
// else "~/.local/state"; none without either. Read on every call.
std::optional<std::filesystem::path> state_home();

// "ortavo/ortavo.log" under `state_home()`, folder and file created when
// missing; none without a state folder or when either fails.
std::optional<Log> open();

// The same under an explicit state folder.
std::optional<Log> open_in(const std::filesystem::path& state_home);

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t days) noexcept;

// One line of the file, line feed included:
// "YYYY-MM-DD hh:mm:ss.mmm {label} {text}\n" in UTC. A time before the epoch
// is written as the epoch.
std::string format_line(std::string_view label, std::string_view text, std::chrono::system_clock::time_point now);

// A log set up once by its opener at construction (never retried) and written
// under one lock: size check, rotation and the line's single write.
class Logger {
public:
  using Opener = std::function<std::optional<Log>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger(Opener open, Clock now) noexcept;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view label, std::string_view text) noexcept;

  // For tests: as if a thread had failed while holding the lock.
  void poison_for_tests() noexcept { log_.poison(); }

private:
  void write_line(std::optional<Log>& log, std::string_view label, std::string_view text);

  Opener open_;
  Clock now_;
  ortavo::Guarded<std::optional<Log>> log_;
};

// Appends one line, its text cut to max_line_code_points, to the
// process-wide log, set up on the first call.
void log(std::string_view label, std::string_view text) noexcept;

// For tests: while one lives, the process-wide log's lines ("label text") go
// to it instead of the file.
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace diag

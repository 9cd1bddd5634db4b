/*
 * Checks the diagnostic log from the bytes of one line up to the command that writes a page's text
 * into it. The format tests call functions with fixed times; the opening tests change HOME,
 * XDG_STATE_HOME and the umask behind guards that put them back; the rotation and setup tests hand
 * a Logger an opener and a fixed clock, so that whole files can be compared byte for byte.
 * LogFolder supplies both and builds the expected lines. Environment, working directory and umask
 * belong to the whole process, so tests that change them cannot run side by side in threads.
 */
#include "commands/diag_log.hpp"
#include "diag/log.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using std::chrono::system_clock;

using test_support::EnvGuard;
using test_support::TempDir;
using ::testing::ElementsAre;

namespace {

class CwdGuard {
public:
  // The member is initialised before the body runs, so the old folder is recorded before the
  // process leaves it.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() {
    // The overload with an error code does not throw when the old folder is gone. An exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

private:
  fs::path old_;
};

class UmaskGuard {
public:
  // umask() sets the new mask and answers the previous one in the same call, so one initialiser
  // both applies the mask and remembers what to put back.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
  mode_t old_;
};

// Builds a time from seconds and nanoseconds since 1970, added together and truncated to the
// clock's own tick. Negative seconds lie before 1970: at(-1) is the last second of 1969.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Reads the bytes untranslated. A file that cannot be opened reads as an empty string, so a
// missing log shows up as a failed comparison and not as an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without a mode the output stream truncates what was there; std::ios::app adds to the end
// instead. The stream closes on return, so the bytes are in the file before the caller's next
// step.
void write_all(const fs::path& path, const std::string& bytes, std::ios::openmode mode = {}) {
  std::ofstream out(path, std::ios::binary | mode);
  out << bytes;
}

// A last line without its newline is returned like the others, so a caller that cares about the
// final newline has to check the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path log_folder_in(const fs::path& state_home) { return state_home / "ortavo"; }
// Where the log goes for a HOME without XDG_STATE_HOME.
fs::path log_folder_under_home(const fs::path& home) { return log_folder_in(home / ".local/state"); }

// A home folder of its own, and loggers over it with a fixed clock.
class LogFolder {
public:
  // The folder is made at once because tests write a log of a chosen size before any logger has
  // opened one, and write_all makes no folders.
  LogFolder() { fs::create_directories(folder()); }
  const fs::path& home() const { return dir_.path(); }
  fs::path folder() const { return log_folder_in(home()); }
  fs::path current() const { return folder() / "ortavo.log"; }
  fs::path older() const { return folder() / "ortavo.log.1"; }

  // Captures the path by value, so the function does not depend on this object. Each call opens
  // the log anew, which a logger needs after it has moved the full file away.
  diag::Logger::Opener opener() const {
    return [home = home()] { return diag::open_in(home); };
  }
  // Time stands still at the epoch, which gives a logger's lines the same stamp as those from
  // line() below.
  static diag::Logger::Clock clock() {
    return [] { return at(0); };
  }
  static std::string line(std::string_view text) { return diag::format_line("native", text, at(0)); }

private:
  TempDir dir_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Line format

TEST(DiagLogFormat, WritesTheUtcDateAndTimeToTheTruncatedMillisecondWhateverTheLocalZone) {
  // A POSIX TZ value counts westward, hence the minus for a zone in the east. If local time leaked
  // into the stamp, second 0 would read 14:00 instead of 00:00.
  EnvGuard zone("TZ", "XYZ-14");  // fourteen hours east of UTC
  // The cases pin truncation, leap days and the lower bound. 789'999'999 ns gives .789, and
  // 999'999'999 ns in the last second of 1999 must not round up into 2000. One second separates 28
  // February from 1 March 2100, a year without a leap day. Times before 1970 come out as the epoch
  // itself, fraction dropped: a year earlier plus half a second still ends in .000.
  struct Case {
    std::int64_t seconds, nanos;
    const char* stamp;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00.000"},
      {951'827'696, 789'999'999, "2000-02-29 12:34:56.789"},
      {946'684'799, 999'999'999, "1999-12-31 23:59:59.999"},
      {4'107'542'399, 0, "2100-02-28 23:59:59.000"},
      {4'107'542'400, 0, "2100-03-01 00:00:00.000"},
      {1'704'067'200, 1'000'000, "2024-01-01 00:00:00.001"},
      {-1, 0, "1970-01-01 00:00:00.000"},
      {-86'400 * 365, 500'000'000, "1970-01-01 00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag::format_line("native", "x", at(c.seconds, c.nanos)), std::string(c.stamp) + " native x\n")
        << "at " << c.seconds << " s " << c.nanos << " ns";
  }
}

// Nothing is escaped or trimmed. An empty label leaves its two blanks side by side, an empty text
// leaves a blank before the newline, and a newline inside the text makes one entry take two lines
// in the file.
TEST(DiagLogFormat, WritesLabelAndTextUnchangedBetweenSingleBlanks) {
  struct Case {
    const char* label;
    const char* text;
    const char* line;
  } cases[] = {
      {"native", "copy: done", "1970-01-01 00:00:00.000 native copy: done\n"},
      {"", "no label", "1970-01-01 00:00:00.000  no label\n"},
      {"core", "first\nsecond", "1970-01-01 00:00:00.000 core first\nsecond\n"},
      {"native", "", "1970-01-01 00:00:00.000 native \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diag::format_line(c.label, c.text, at(0)), c.line) << "label \"" << c.label << '"';
}

// Day 0 is 1970-01-01 and earlier days are negative. There is a year 0, and it is a leap year: day
// -719'468 is its 1 March and the day before is 29 February. In 2100, day 47'540 is 28 February
// and the next is already 1 March.
TEST(DiagLogFormat, CivilFromDaysFollowsTheProlepticGregorianCalendar) {
  struct Case {
    std::int64_t days, year;
    unsigned month, day;
  } cases[] = {
      {0, 1970, 1, 1},       {-1, 1969, 12, 31},   {11'016, 2000, 2, 29},
      {47'540, 2100, 2, 28}, {47'541, 2100, 3, 1}, {-719'162, 1, 1, 1},
      {-719'468, 0, 3, 1},   {-719'469, 0, 2, 29}, {2'932'897, 10'000, 1, 1},
  };
  for (const auto& c : cases) {
    const auto d = diag::civil_from_days(c.days);
    EXPECT_EQ((std::tuple{d.year, d.month, d.day}), (std::tuple{c.year, c.month, c.day})) << "day " << c.days;
  }
}

// ---------------------------------------------------------------------------
// Opening the file

TEST(DiagLogOpen, AnswersNoneAndMakesNothingWhenTheFolderOrFileCannotBeHad) {
  // Declared before the working directory guard, so it is destroyed after it: the process has left
  // the folder by the time the folder object goes away.
  TempDir dir;
  CwdGuard cwd(dir.path());  // a relative fallback would land here

  // Stays in force for the whole test. Without it a state folder set in the developer's own
  // environment would win over HOME and the calls below could succeed there.
  EnvGuard no_state("XDG_STATE_HOME", std::nullopt);
  {
    EnvGuard home("HOME", std::nullopt);
    EXPECT_FALSE(diag::open()) << "HOME unset";
  }
  {
    EnvGuard home("HOME", std::nullopt);
    EnvGuard state("XDG_STATE_HOME", "relative/state");
    EXPECT_FALSE(diag::open()) << "a relative XDG_STATE_HOME counts as unset";
  }
  // Has to come before the next steps, which put files of their own into this folder.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "HOME unset made something";

  // No folder can be created below a plain file, so making the path to the log fails.
  const auto file_home = dir.path() / "plain-file";
  write_all(file_home, "not a folder");
  {
    EnvGuard home("HOME", file_home.string());
    EXPECT_FALSE(diag::open()) << "HOME is a file";
  }

  // Here the parent folders exist but a folder occupies the log's own name, so it is the opening
  // of the file that fails.
  const auto blocked_home = dir.path() / "blocked";
  fs::create_directories(log_folder_in(blocked_home) / "ortavo.log");
  EXPECT_FALSE(diag::open_in(blocked_home)) << "the log path is a folder";
}

// Each block changes the environment and opens again; a path remembered from an earlier call would
// fail the comparison in the next block.
TEST(DiagLogOpen, ReadsTheStateFolderOnEveryCallAndAppendsWithoutTruncating) {
  TempDir first, second, state;
  EnvGuard no_state("XDG_STATE_HOME", std::nullopt);
  {
    EnvGuard home("HOME", first.path().string());
    auto log = diag::open();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->path, log_folder_under_home(first.path()) / "ortavo.log");
  }
  fs::create_directories(log_folder_under_home(second.path()));
  write_all(log_folder_under_home(second.path()) / "ortavo.log", "earlier\n");
  {
    EnvGuard home("HOME", second.path().string());
    auto log = diag::open();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->path, log_folder_under_home(second.path()) / "ortavo.log");
    // Writing straight to the descriptor shows how the file was opened. Truncation would leave
    // only "later"; a write at offset 0 would replace the first six bytes and leave "later", a
    // newline, and a stray "r".
    ASSERT_EQ(::write(log->file.fd(), "later\n", 6), 6);
  }
  EXPECT_EQ(read_all(log_folder_under_home(second.path()) / "ortavo.log"), "earlier\nlater\n");
  {
    EnvGuard home("HOME", second.path().string());
    EnvGuard state_home("XDG_STATE_HOME", state.path().string());
    auto log = diag::open();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->path, log_folder_in(state.path()) / "ortavo.log") << "XDG_STATE_HOME comes first";
  }
}

TEST(DiagLogOpen, CreatesFolderAndFileWithPermissionsLeftToTheUmask) {
  TempDir dir;
  // Folders are expected at 0777 and files at 0666, less the bits in the mask: 0022 gives 0755 and
  // 0644, 0077 gives 0700 and 0600. Code that set a fixed mode would pass at most one row.
  struct Case {
    mode_t mask, folder, file;
  } cases[] = {{0000, 0777, 0666}, {0022, 0755, 0644}, {0077, 0700, 0600}};
  for (const auto& c : cases) {
    // The name is the mask in decimal, 18 for 0022, which gives each case a home that does not
    // exist yet.
    const auto home = dir.path() / std::to_string(c.mask);
    std::optional<diag::Log> log;
    {
      UmaskGuard mask(c.mask);
      log = diag::open_in(home);
    }
    ASSERT_TRUE(log) << "umask " << c.mask;
    // The word struct is required here because stat is also the name of the function called below.
    struct stat folder {
    }, file{};
    ASSERT_EQ(::stat(log_folder_in(home).c_str(), &folder), 0);
    ASSERT_EQ(::stat(log->path.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, c.folder) << "umask " << c.mask;
    EXPECT_EQ(file.st_mode & 0777, c.file) << "umask " << c.mask;
    // The parents are made the same way.
    ASSERT_EQ(::stat(home.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, c.folder) << "umask " << c.mask;
  }
}

// ---------------------------------------------------------------------------
// Writing and rotation

TEST(DiagLogRotation, RotatesOnlyOnceTheFileIsLargerThanTwoMebibytes) {
  // The size that counts is the one before the new line is added. A file of exactly the limit
  // takes the line and ends above the limit without an older file appearing; one byte more and the
  // old content moves to ortavo.log.1, so that the line starts a new file.
  struct Case {
    std::size_t size;
    bool rotates;
  } cases[] = {{diag::rotate_above_bytes, false}, {diag::rotate_above_bytes + 1, true}};
  for (const auto& c : cases) {
    LogFolder dir;
    const std::string before(c.size, 'o');
    write_all(dir.current(), before);
    diag::Logger logger(dir.opener(), LogFolder::clock());

    logger.log("native", "next");

    if (c.rotates) {
      EXPECT_EQ(read_all(dir.current()), LogFolder::line("next")) << c.size;
      EXPECT_EQ(read_all(dir.older()), before) << c.size;
    } else {
      EXPECT_EQ(read_all(dir.current()), before + LogFolder::line("next")) << c.size;
      EXPECT_FALSE(fs::exists(dir.older())) << c.size;
    }
  }
}

// The first line moves the file of 1s away. Adding a full limit of 2s behind that line puts the
// new file above the limit by the line's length, so the second line rotates again and the 1s are
// replaced.
TEST(DiagLogRotation, TwoRotationsLeaveOnlyTheNewestOlderGeneration) {
  LogFolder dir;
  const std::string first(diag::rotate_above_bytes + 1, '1');
  write_all(dir.current(), first);
  diag::Logger logger(dir.opener(), LogFolder::clock());

  logger.log("native", "after first");
  const std::string second = LogFolder::line("after first") + std::string(diag::rotate_above_bytes, '2');
  // Appends, because truncating would drop the line the logger has just written there and the file
  // would then sit exactly at the limit, where nothing rotates.
  write_all(dir.current(), std::string(diag::rotate_above_bytes, '2'), std::ios::app);
  logger.log("native", "after second");

  EXPECT_EQ(read_all(dir.current()), LogFolder::line("after second"));
  EXPECT_EQ(read_all(dir.older()), second);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.folder())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"ortavo.log", "ortavo.log.1"}));
}

// Only the first open succeeds. The file is then renamed, no new one can be opened, and the logger
// goes on writing through the descriptor it has, which follows the file to its new name. The count
// of 3 is the first open plus one failed reopen for each of the two lines.
TEST(DiagLogRotation, WhenTheReopenFailsTheMovedFileKeepsReceivingLines) {
  LogFolder dir;
  const std::string before(diag::rotate_above_bytes + 1, 'o');
  write_all(dir.current(), before);
  int opens = 0;
  diag::Logger logger(
      [&, inner = dir.opener()]() -> std::optional<diag::Log> {
        if (opens++ == 0) return inner();
        return std::nullopt;
      },
      LogFolder::clock());

  logger.log("native", "one");
  logger.log("native", "two");

  EXPECT_EQ(opens, 3) << "a reopen is tried before each line while the file stays large";
  EXPECT_FALSE(fs::exists(dir.current()));
  EXPECT_EQ(read_all(dir.older()), before + LogFolder::line("one") + LogFolder::line("two"));
}

// Both ways of failing, an empty answer and an exception, must look the same to the caller: three
// calls to log, no exception, and a single run of the opener.
TEST(DiagLogSetup, AFailedSetupIsNeverRetriedAndNeverReachesTheCaller) {
  struct Case {
    const char* what;
    bool throws;
  } cases[] = {{"opener answers none", false}, {"opener throws", true}};
  for (const auto& c : cases) {
    int opens = 0;
    diag::Logger logger(
        [&]() -> std::optional<diag::Log> {
          ++opens;
          if (c.throws) throw std::runtime_error("no disk");
          return std::nullopt;
        },
        LogFolder::clock());
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(logger.log("native", "lost")) << c.what;
    EXPECT_EQ(opens, 1) << c.what;
  }
}

// Once poisoned, the logger drops lines quietly, whether they come directly or through the
// command. Both calls have to return normally and leave the file as it was.
TEST(DiagLogSetup, APoisonedLockWritesNothingMore) {
  LogFolder dir;
  diag::Logger logger(dir.opener(), LogFolder::clock());
  logger.log("native", "before");

  logger.poison_for_tests();
  logger.log("native", "after");
  commands::diag_log(logger, "core", "after");

  EXPECT_EQ(read_all(dir.current()), LogFolder::line("before"));
}

// Each line is about 190 bytes, so 4,000 of them come to some 760 kB, below the size at which the
// log rotates. Much higher counts would move part of the lines into the older file, which this
// test does not read.
TEST(DiagLogConcurrency, LinesFromManyThreadsAppearEachWholeOnePerLine) {
  constexpr int threads = 8, lines_per_thread = 500;
  LogFolder dir;
  diag::Logger logger(dir.opener(), LogFolder::clock());
  const std::string padding(150, 'x');

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it while the workers run.
    // Logger and padding are shared by reference and outlive the threads, which are joined below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines_per_thread; ++i)
        logger.log("native", "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding);
    });
  }
  for (auto& w : workers) w.join();

  const std::string content = read_all(dir.current());
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} native t(\d+) n(\d+) x{150})");
  // Thread and line number identify a line, so the set reaches 8 times 500 entries only if none is
  // missing.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines_of(content)) {
    std::smatch m;
    // Stops at the first line that does not match as a whole, before the conversions below would
    // meet empty groups.
    ASSERT_TRUE(std::regex_match(line, m, whole)) << "mixed line: " << line.substr(0, 80);
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), std::size_t{threads * lines_per_thread}) << "lines lost or repeated";
}

// ---------------------------------------------------------------------------
// The diag_log command

TEST(DiagLogCommand, CutsByCodePointsNeverInsideACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const std::string e_acute = "\xC3\xA9";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Broken UTF-8 has its own counting rule. The beginning of a sequence that breaks off counts as
  // one, so a limit of 2 keeps the letter and both bytes after it. Stray continuation bytes and
  // impossible lead bytes count singly, and so does the first byte of an encoded surrogate. The
  // literal before "bc" is split because a hex escape would take those letters in as further
  // digits.
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string kept;
  } cases[] = {
      {"ASCII one over", std::string(401, 'a'), 400, std::string(400, 'a')},
      {"ASCII exactly at the limit", std::string(400, 'a'), 400, std::string(400, 'a')},
      {"accented", times(e_acute, 401), 400, times(e_acute, 400)},
      {"emoji as the last kept", std::string(399, 'a') + emoji + "b", 400, std::string(399, 'a') + emoji},
      {"emoji just past the limit", std::string(400, 'a') + emoji, 400, std::string(400, 'a')},
      {"label one over", "abcdefghijklmnopq", 16, "abcdefghijklmnop"},
      {"short label", "core", 16, "core"},
      {"empty", "", 16, ""},
      {"combining mark is its own code point", "e\xCC\x81", 1, "e"},
      {"truncated sequence at the end", "ab\xE2\x82", 400, "ab\xE2\x82"},
      {"truncated sequence counts as one",
       "a\xE2\x82"
       "bc",
       2, "a\xE2\x82"},
      {"stray continuation bytes count one each", "\x80\x80\x80", 2, "\x80\x80"},
      {"invalid lead bytes count one each", "\xFF\xC0\x80", 2, "\xFF\xC0"},
      {"surrogate encoding is not one sequence", "\xED\xA0\x80", 1, "\xED"},
  };
  for (const auto& c : cases) {
    const auto cut = diag::cut_code_points(c.text, c.max);
    EXPECT_EQ(cut, c.kept) << c.what;
    // Equal addresses show that the result is a view into the input and not a copy, so the input
    // has to outlive it.
    EXPECT_EQ(cut.data(), c.text.data()) << c.what << ": not a prefix";
  }
}

// The prefix "http: " uses up 6 code points of the line's bound and emoji fill the rest; the label
// in front is not counted. A line exactly at the bound passes whole. Values from outside have a
// separate bound, applied by cut() before they go into a line.
TEST(DiagLogBound, EveryLineIsCutToItsBoundAndEveryOutsideValueToItsOwn) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string flood;
  for (int i = 0; i < 250'000; ++i) flood += emoji;  // a million bytes
  {
    diag::Capture log;
    diag::log("native", "http: " + flood);
    diag::log("native", std::string(diag::max_line_code_points, 'a'));
    std::string kept = "http: ";
    for (std::size_t i = kept.size(); i < diag::max_line_code_points; ++i) kept += emoji;
    EXPECT_THAT(log.lines(),
                ElementsAre("native " + kept, "native " + std::string(diag::max_line_code_points, 'a')));
  }
  std::string value_kept;
  for (std::size_t i = 0; i < diag::max_value_code_points; ++i) value_kept += emoji;
  EXPECT_EQ(diag::cut(flood), value_kept);
  EXPECT_EQ(diag::cut("GET"), "GET");
}

// The label has 17 characters and keeps 16, which drops its final "e"; the text of 401 keeps 400.
// The second call is below both limits and must arrive unchanged.
TEST(DiagLogCommand, LogsThePageLineAndLabelCutToTheirLimits) {
  LogFolder dir;
  diag::Logger logger(dir.opener(), LogFolder::clock());

  commands::diag_log(logger, "settings-and-more", std::string(401, 'z'));
  commands::diag_log(logger, "toast", "toast: shown");

  EXPECT_EQ(read_all(dir.current()), diag::format_line("settings-and-mor", std::string(400, 'z'), at(0)) +
                                         diag::format_line("toast", "toast: shown", at(0)));
}

// The store file against a writer killed mid-run: a child process saves large
// values one after another and tells the parent after each save; the parent
// kills it with SIGKILL after the Nth, N from a fixed table, so the kill lands
// in the writes that follow. The file it leaves must always open and hold one
// whole value: the last one the child reported saved, or the one after it.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using shell::StoreService;

// How many saves each round lets the writer report before the kill.
constexpr std::array kKillAfter = {1, 1, 2, 3, 1, 5, 8, 2, 13, 1, 4, 3};
constexpr std::size_t kFillBytes = 256 << 10;

// One generation's value: its number and a fill that only that number makes.
std::string value_of(std::uint64_t generation) {
  return json{{"generation", generation},
              {"fill", std::string(kFillBytes, static_cast<char>('a' + generation % 26))}}
      .dump();
}

StoreService open_store(const fs::path& folder) {
  return StoreService(
      folder, [](const std::string&, const json&) {}, [](auto, auto) {});
}

// The generation the file holds, after checking the value is whole; 0 for none.
std::uint64_t generation_in(const fs::path& folder) {
  StoreService store = open_store(folder);
  auto loaded = store.operate("load", {{"path", "local.json"}}, "core");
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  if (!loaded) return 0;
  const json data = json::parse((*loaded)["data"].get<std::string>());
  if (!data.contains("burst")) return 0;
  const json& value = data["burst"];
  const auto generation = value["generation"].get<std::uint64_t>();
  EXPECT_EQ(value.dump(), value_of(generation)) << "a torn value";
  return generation;
}

// Saves generation after generation for ever, writing each one's number to
// `saved` once its save has returned.
[[noreturn]] void write_forever(const fs::path& folder, std::uint64_t from, int saved) {
  StoreService store = open_store(folder);
  auto loaded = store.operate("load", {{"path", "local.json"}}, "core");
  if (!loaded) _exit(2);
  const json rid = (*loaded)["rid"];
  for (std::uint64_t generation = from + 1;; ++generation) {
    if (!store.operate("set", {{"rid", rid}, {"key", "burst"}, {"value", value_of(generation)}}, "core")) _exit(3);
    if (!store.operate("save", {{"rid", rid}}, "core")) _exit(4);
    if (::write(saved, &generation, sizeof generation) != sizeof generation) _exit(5);
  }
}

// The next generation the writer reported; none once it has ended or after
// a long silence (a sanitizer build is slow, so the wait is generous).
std::optional<std::uint64_t> next_report(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 60'000) != 1) return std::nullopt;
  std::uint64_t generation = 0;
  if (::read(fd, &generation, sizeof generation) != sizeof generation) return std::nullopt;
  return generation;
}

TEST(StoreKill, AWriterKilledAfterItsNthSaveLeavesThatValueOrTheNextOneWhole) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "app.ortavo.Ortavo";
  std::uint64_t last = 0;
  for (std::size_t round = 0; round < kKillAfter.size(); ++round) {
    const int killAfter = kKillAfter[round];
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after save " + std::to_string(killAfter));
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(saved[0]);
      write_forever(folder, last, saved[1]);
    }
    close(saved[1]);
    std::vector<std::uint64_t> reported;
    while (reported.size() < static_cast<std::size_t>(killAfter))
      if (auto generation = next_report(saved[0]))
        reported.push_back(*generation);
      else
        break;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(killAfter)) << "the writer fell silent";
    // Saves that finished between the Nth report and the kill.
    while (auto generation = next_report(saved[0])) reported.push_back(*generation);
    close(saved[0]);
    for (std::size_t i = 0; i < reported.size(); ++i) ASSERT_EQ(reported[i], last + 1 + i);

    const std::uint64_t now = generation_in(folder);
    EXPECT_GE(now, reported.back()) << "a value the writer had saved was lost";
    EXPECT_LE(now, reported.back() + 1) << "a value the writer never set";
    last = now;
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
}

}  // namespace

// The store file against a writer killed at any moment: a child process saves
// large values one after another and is killed with SIGKILL at a random point;
// the file it leaves must always open and hold one whole value, never less
// than the one the last round left.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using shell::StoreService;

constexpr int kRounds = 30;
constexpr std::size_t kFillBytes = 256 << 10;

// One generation's value: its number and a fill that only that number makes.
std::string value_of(std::uint64_t generation) {
  return json{{"generation", generation}, {"fill", std::string(kFillBytes, static_cast<char>('a' + generation % 26))}}
      .dump();
}

StoreService open_store(const fs::path& folder) {
  return StoreService(folder, [](const std::string&, const json&) {}, [](auto, auto) {});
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

// Says it has begun on `ready` once the store is open, then saves for ever.
[[noreturn]] void write_forever(const fs::path& folder, std::uint64_t from, int ready) {
  StoreService store = open_store(folder);
  auto loaded = store.operate("load", {{"path", "local.json"}}, "core");
  if (!loaded) _exit(2);
  const json rid = (*loaded)["rid"];
  if (::write(ready, "r", 1) != 1) _exit(5);
  for (std::uint64_t generation = from + 1;; ++generation) {
    if (!store.operate("set", {{"rid", rid}, {"key", "burst"}, {"value", value_of(generation)}}, "core")) _exit(3);
    if (!store.operate("save", {{"rid", rid}}, "core")) _exit(4);
  }
}

TEST(StoreKill, AWriterKilledAtAnyMomentLeavesTheOldValueOrTheNewOneWhole) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "app.ortavo.Ortavo";
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> killAfterMs(0, 60);
  std::uint64_t last = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(folder, last, ready[1]);
    close(ready[1]);
    // The kill's moment counts from the writer's start, not from the fork.
    pollfd started{ready[0], POLLIN, 0};
    const bool began = poll(&started, 1, 10'000) == 1;
    close(ready[0]);
    if (began) std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(began) << "the writer never opened the store";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

    const std::uint64_t now = generation_in(folder);
    EXPECT_GE(now, last) << "an older value came back";
    last = now;
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
  EXPECT_GT(last, 0u) << "no write ever finished: the kills came too early to test anything";
}

}  // namespace

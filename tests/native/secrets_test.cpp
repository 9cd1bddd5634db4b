/*
 * Runs the secret commands against an in-memory keychain, passing the label of the calling window
 * and the arguments as a page would. A command first checks the window and the name, then makes
 * its keychain call, and turns the outcome into JSON or an error text. The fake keychain records
 * what is stored and how often it was called, so the tests can also prove that a refused or failed
 * command left it alone.
 */
#include "commands/secret_commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "diag/log.hpp"
#include "secrets/secrets.hpp"

namespace {

using commands::Args;
using commands::json;

// An in-memory keychain: items by (service, account), and a failure to answer
// every call with while one is set.
class FakeKeychain final : public secrets::Keychain {
public:
  // Keyed by the pair, so a second write under the same service and account replaces the value and
  // does not add an item.
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<std::string> failure;
  // Raised before the failure check, so failed calls count too; zero means the keychain was not
  // reached at all.
  int calls = 0;

  std::expected<std::optional<std::string>, std::string> read(const secrets::Entry& e) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    auto it = items.find({e.service, e.account});
    // An absent item is a success with no value, kept apart from a failure; the get command turns
    // it into null.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(const secrets::Entry& e, std::string_view value) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    items[{e.service, e.account}] = std::string(value);
    return {};
  }
  std::expected<bool, std::string> remove(const secrets::Entry& e) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    // False means there was nothing to remove, which is not an error.
    return items.erase({e.service, e.account}) > 0;
  }
};

Args named(std::string name) {
  Args args;
  args.put("name", std::move(name));
  return args;
}

Args named_value(std::string name, std::string value) {
  Args args = named(std::move(name));
  args.put("value", std::move(value));
  return args;
}

TEST(SecretCommands, ReadWriteAndDeleteOneItemPerNameUnderTheApplicationIdentifier) {
  FakeKeychain keychain;
  diag::Capture log;
  using namespace std::string_literals;
  // The `s` suffix carries the literal's full length; built from a plain character pointer, the
  // string would end at the NUL and the test would lose its point.
  const std::string with_nul = "{\"openai\":\"sk-ü€😀\",\"nul\":\"a\0b\"}"s;  // bytes kept as they are

  EXPECT_EQ(commands::secret_get_in(keychain, "core", named("sync.apiKeys")), json(nullptr));
  EXPECT_EQ(commands::secret_set_in(keychain, "settings", named_value("sync.apiKeys", "first")), json(nullptr));
  EXPECT_EQ(commands::secret_set_in(keychain, "settings", named_value("sync.apiKeys", with_nul)), json(nullptr));
  EXPECT_EQ(commands::secret_get_in(keychain, "core", named("sync.apiKeys")), json(with_nul));
  EXPECT_EQ(commands::secret_get_in(keychain, "core", named("local.apiKeys")), json(nullptr));
  // Two writes under one name leave one item, and reading an unknown name creates none. The window
  // label is not part of the key, so "core" reads what "settings" wrote.
  ASSERT_EQ(keychain.items.size(), 1u);
  EXPECT_EQ(keychain.items.begin()->first,
            std::make_pair(std::string("app.ortavo.Ortavo"), std::string("sync.apiKeys")));

  EXPECT_EQ(commands::secret_delete_in(keychain, "core", named("sync.apiKeys")), json(nullptr));
  EXPECT_EQ(commands::secret_delete_in(keychain, "core", named("sync.apiKeys")), json(nullptr))
      << "deleting what is not there succeeds";
  EXPECT_EQ(commands::secret_get_in(keychain, "core", named("sync.apiKeys")), json(nullptr));
  EXPECT_TRUE(log.lines().empty()) << "nothing about secrets is logged";
}

TEST(SecretCommands, PassTheKeychainsFailureTextThroughAndChangeNothing) {
  FakeKeychain keychain;
  // Placed in the map directly, since a write through the command would fail once `failure` is
  // set.
  keychain.items[{"app.ortavo.Ortavo", "local.apiKeys"}] = "kept";
  keychain.failure = "Cannot create an item in a locked collection";
  const auto expected = std::unexpected(*keychain.failure);
  EXPECT_EQ(commands::secret_get_in(keychain, "core", named("local.apiKeys")), expected);
  EXPECT_EQ(commands::secret_set_in(keychain, "core", named_value("local.apiKeys", "new")), expected);
  EXPECT_EQ(commands::secret_delete_in(keychain, "core", named("local.apiKeys")), expected);
  // The failed set and delete must leave the old value as it was.
  EXPECT_EQ(keychain.items.at({"app.ortavo.Ortavo", "local.apiKeys"}), "kept");
}

TEST(SecretCommands, RefuseOtherWindowsAndBadNamesBeforeTouchingTheKeychain) {
  struct Case {
    const char* label;
    std::string name;
    std::string error;
  };
  // The NUL case needs the explicit length of 6, or the name would shrink to the valid "sync". The
  // first two cases have a valid name and the last two a permitted window, so each shows one
  // reason for refusal.
  const Case cases[] = {
      {"toast", "sync.apiKeys", std::string(commands::kNotAvailable)},
      {"elsewhere", "sync.apiKeys", std::string(commands::kNotAvailable)},
      {"core", "", "invalid keychain attribute: empty account"},
      {"settings", std::string("sync\0x", 6), "invalid keychain attribute: account contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.name);
    // A new keychain for each case, so that the zero below speaks for its three commands alone.
    FakeKeychain keychain;
    EXPECT_EQ(commands::secret_get_in(keychain, c.label, named(c.name)), std::unexpected(c.error));
    EXPECT_EQ(commands::secret_set_in(keychain, c.label, named_value(c.name, "v")), std::unexpected(c.error));
    EXPECT_EQ(commands::secret_delete_in(keychain, c.label, named(c.name)), std::unexpected(c.error));
    EXPECT_EQ(keychain.calls, 0);
  }
}

}  // namespace

#pragma once
// The users' API keys, kept in the desktop keychain (the Secret Service) as
// one password per name. Nothing is cached: every call goes to the keychain.
// Values are never logged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

// Where one secret lives: service = the application identifier, account = the
// name the page sent.
struct Entry {
  std::string service;
  std::string account;
};

// The keychain client. A missing item is an answer, not an error; every other
// failure comes back as the client's own text.
class Keychain {
public:
  virtual ~Keychain() = default;
  // None when no item exists.
  virtual std::expected<std::optional<std::string>, std::string> read(const Entry& entry) = 0;
  // Creates the item or replaces its value.
  virtual std::expected<void, std::string> write(const Entry& entry, std::string_view value) = 0;
  // False when there was no item to delete.
  virtual std::expected<bool, std::string> remove(const Entry& entry) = 0;
};

// The process's keychain: libsecret over the session's Secret Service.
Keychain& system_keychain();

// The entry for a name, or the client's text for an attribute it does not take.
std::expected<Entry, std::string> entry(std::string_view name);

// The stored text, or none when no item exists.
std::expected<std::optional<std::string>, std::string> secret_get(Keychain& keychain, std::string_view name);
std::expected<void, std::string> secret_set(Keychain& keychain, std::string_view name, std::string_view value);
// Deleting what is not there succeeds.
std::expected<void, std::string> secret_delete(Keychain& keychain, std::string_view name);

}  // namespace secrets

#include "secrets/secrets.hpp"

#include "common/identity.hpp"

namespace secrets {

std::expected<Entry, std::string> entry(std::string_view name) {
  // Every secret has a name; attributes go to the Secret Service as C strings,
  // where a NUL would cut the name short and address another item.
  if (name.empty()) return std::unexpected(std::string("invalid keychain attribute: empty account"));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("invalid keychain attribute: account contains NUL"));
  return Entry{identity::kAppIdentifier, std::string(name)};
}

std::expected<std::optional<std::string>, std::string> secret_get(Keychain& keychain, std::string_view name) {
  auto e = entry(name);
  if (!e) return std::unexpected(e.error());
  return keychain.read(*e);
}

std::expected<void, std::string> secret_set(Keychain& keychain, std::string_view name, std::string_view value) {
  auto e = entry(name);
  if (!e) return std::unexpected(e.error());
  return keychain.write(*e, value);
}

std::expected<void, std::string> secret_delete(Keychain& keychain, std::string_view name) {
  auto e = entry(name);
  if (!e) return std::unexpected(e.error());
  auto removed = keychain.remove(*e);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace secrets

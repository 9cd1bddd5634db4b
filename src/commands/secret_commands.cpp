/*
 * Carries out the keychain commands in two layers: the Call bodies supply the system keychain, and
 * the _in functions check the calling window, read the arguments and reach the keychain only once
 * the check has passed. An error text from the guard or the keychain goes back unchanged as the
 * command's failure.
 */
#include "commands/secret_commands.hpp"

namespace commands {

Result secret_get_in(secrets::Keychain& keychain, std::string_view label, const Args& args) {
  if (auto ok = guard(label, "secret_get"); !ok) return std::unexpected(ok.error());
  auto text = secrets::secret_get(keychain, args.get<std::string>("name"));
  if (!text) return std::unexpected(text.error());
  // An error was returned above; an empty inner optional is no failure and answers null.
  return *text ? json(**text) : json(nullptr);
}

Result secret_set_in(secrets::Keychain& keychain, std::string_view label, const Args& args) {
  if (auto ok = guard(label, "secret_set"); !ok) return std::unexpected(ok.error());
  auto done = secrets::secret_set(keychain, args.get<std::string>("name"), args.get<std::string>("value"));
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

Result secret_delete_in(secrets::Keychain& keychain, std::string_view label, const Args& args) {
  if (auto ok = guard(label, "secret_delete"); !ok) return std::unexpected(ok.error());
  auto done = secrets::secret_delete(keychain, args.get<std::string>("name"));
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

Result secret_get(Call& call) { return secret_get_in(secrets::system_keychain(), call.label, call.args); }
Result secret_set(Call& call) { return secret_set_in(secrets::system_keychain(), call.label, call.args); }
Result secret_delete(Call& call) { return secret_delete_in(secrets::system_keychain(), call.label, call.args); }

}  // namespace commands

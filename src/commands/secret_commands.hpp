#pragma once
// The keychain commands: one keychain item per name, under the application
// identifier. Main thread; each answers at once. No value is ever logged.

#include "commands/handler.hpp"
#include "secrets/secrets.hpp"

namespace commands {

// Over any keychain, the window check first.
Result secret_get_in(secrets::Keychain& keychain, std::string_view label, const Args& args);
Result secret_set_in(secrets::Keychain& keychain, std::string_view label, const Args& args);
Result secret_delete_in(secrets::Keychain& keychain, std::string_view label, const Args& args);

// Over the session's keychain.
Result secret_get(Call& call);
Result secret_set(Call& call);
Result secret_delete(Call& call);

}  // namespace commands

// The keychain over libsecret. The calls are synchronous; libsecret runs them
// on a main context of its own, so they are safe on the GTK thread.

#include <libsecret/secret.h>

#include "secrets/secrets.hpp"

namespace secrets {

namespace {

const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "app.ortavo.Ortavo.Secret";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return s;
}

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "the keychain failed";
  if (err) g_error_free(err);
  return text;
}

class LibsecretKeychain final : public Keychain {
public:
  std::expected<std::optional<std::string>, std::string> read(const Entry& e) override {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        &schema(), nullptr, &err, "service", e.service.c_str(), "account", e.account.c_str(),
        nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_error(err));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  std::expected<void, std::string> write(const Entry& e, std::string_view text) override {
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    const std::string label = "Ortavo: " + e.account;
    GError* err = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        &schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err, "service",
        e.service.c_str(), "account", e.account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || err) return std::unexpected(take_error(err));
    return {};
  }

  std::expected<bool, std::string> remove(const Entry& e) override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(&schema(), nullptr, &err, "service",
                                                  e.service.c_str(), "account",
                                                  e.account.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err));
    return removed == TRUE;
  }
};

}  // namespace

Keychain& system_keychain() {
  static LibsecretKeychain keychain;
  return keychain;
}

}  // namespace secrets

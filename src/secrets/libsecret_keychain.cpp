// The keychain over libsecret. The calls are synchronous; libsecret runs them
// on a main context of its own, so they are safe on the GTK thread.

// The service, search and GetSecrets calls that the read makes itself.
#define SECRET_API_SUBJECT_TO_CHANGE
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
  if (err) g_dbus_error_strip_remote_error(err);
  std::string text = err && err->message ? err->message : "the keychain failed";
  if (err) g_error_free(err);
  return text;
}

class LibsecretKeychain final : public Keychain {
public:
  // libsecret's own lookup keeps every GetSecrets reply it reads, a few
  // hundred bytes a read, so the read asks for the secret itself, through
  // libsecret's service and session, as its lookup does.
  std::expected<std::optional<std::string>, std::string> read(const Entry& e) override {
    GError* err = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return std::unexpected(take_error(err));
    g_autoptr(GHashTable) attributes =
        secret_attributes_build(&schema(), "service", e.service.c_str(), "account", e.account.c_str(), nullptr);
    g_auto(GStrv) unlocked = nullptr;
    g_auto(GStrv) locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service, &schema(), attributes, nullptr, &unlocked, &locked,
                                                   &err))
      return std::unexpected(take_error(err));
    if ((!unlocked || !unlocked[0]) && locked && locked[0]) {
      const gchar* paths[] = {locked[0], nullptr};
      g_strfreev(unlocked);
      unlocked = nullptr;
      secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &unlocked, &err);
      if (err) return std::unexpected(take_error(err));
    }
    if (!unlocked || !unlocked[0]) return std::optional<std::string>();

    const gchar* item[] = {unlocked[0], nullptr};
    g_autoptr(GVariant) reply =
        g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "GetSecrets",
                               g_variant_new("(^aoo)", item, secret_service_get_session_dbus_path(service)),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) return std::unexpected(take_error(err));
    g_autoptr(GVariant) secrets = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariant) secret = g_variant_lookup_value(secrets, unlocked[0], G_VARIANT_TYPE("(oayays)"));
    if (!secret) return std::optional<std::string>();
    // A secret that cannot be decoded reads as none, as libsecret's lookup has it.
    g_autoptr(SecretValue) value = secret_service_decode_dbus_secret(service, secret);
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
  }

  std::expected<void, std::string> write(const Entry& e, std::string_view text) override {
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    const std::string label = "Ortavo: " + e.account;
    GError* err = nullptr;
    gboolean stored = secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &err, "service", e.service.c_str(), "account",
                                                        e.account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || err) return std::unexpected(take_error(err));
    return {};
  }

  std::expected<bool, std::string> remove(const Entry& e) override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(&schema(), nullptr, &err, "service", e.service.c_str(),
                                                  "account", e.account.c_str(), nullptr);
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

/*
 * Implements the keyring entry over libsecret. Each read or write is one synchronous Secret
 * Service call keyed by the service and username attributes, and any GError becomes text. Because
 * these calls block, callers wrap them in keyring_with_timeout.
 */
#include "auth/keyring.hpp"

#include <libsecret/secret.h>

#include "core/logging.hpp"

namespace mk::auth {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::auth::token_store";

// Entries are found by their two attributes alone, whatever schema name wrote them.
const SecretSchema* schema() {
  // The attribute list ends with a null-named entry, as libsecret requires. The function-local
  // static hands every call the same pointer.
  static const SecretSchema kSchema = {"ru.mirekoda.recorder.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       }};
  return &kSchema;
}

// Copies the message before freeing the GError, so each error is freed here exactly once. A null
// error or message gives "unknown error".
std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceEntry final : public KeyringEntry {
 public:
  SecretServiceEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  SecretRead read() override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "username", user_.c_str(), nullptr);
    SecretRead out;
    // A value returned alongside an error is released. The error wins over it.
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      out.outcome = SecretRead::Outcome::Error;
      out.error = take_error(error);
      return out;
    }
    if (value == nullptr) {
      out.outcome = SecretRead::Outcome::NoEntry;
      return out;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out.outcome = SecretRead::Outcome::Found;
    // The bytes are copied before the unref, since the pointer from secret_value_get belongs to
    // the value.
    out.secret.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                      reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return out;
  }

  SecretWrite write(std::span<const std::uint8_t> secret) override {
    // The explicit length keeps embedded zero bytes, and the content type marks the secret as
    // binary.
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const std::string label = service_ + " " + user_;
    // Storing under the same attributes replaces the existing item in the default collection.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service_.c_str(), "username", user_.c_str(), nullptr);
    secret_value_unref(value);
    SecretWrite out;
    if (error != nullptr) {
      out.error = take_error(error);
    } else if (!stored) {
      out.error = "the secret service did not store the secret";
    }
    return out;
  }

 private:
  const std::string service_;
  const std::string user_;
};

}  // namespace

std::shared_ptr<KeyringEntry> secret_service_entry(std::string service, std::string user) {
  return std::make_shared<SecretServiceEntry>(std::move(service), std::move(user));
}

namespace detail {
void log_keyring_timeout() {
  MK_LOG_WARN(kLog, "Keyring operation timed out — secret service may be unavailable");
}
}  // namespace detail

}  // namespace mk::auth

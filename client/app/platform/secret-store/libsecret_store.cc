/*
 * Stores, finds and clears password items in the desktop's Secret Service through libsecret's
 * blocking calls. Reading, writing and removing each go through open() first, so a missing service
 * is reported as kUnavailable, while a failure of the operation itself becomes kFailed. Errors
 * from libsecret pass through take_error, which turns them into the program's own error type and
 * releases them.
 */
#include <libsecret/secret.h>

#include <string>

#include "secret-store/secret_store.h"

namespace secret_store {

namespace {

// One generic password per (service, account); the schema name keeps our items apart from other
// programs' items with the same attributes.
const SecretSchema* schema() {
  // Static because callers get a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema s = {
      "com.vesperlyn.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of error, which may be null; the fallback text then stands in. The message is
// copied before the free, since it belongs to the error.
std::unexpected<core::Error> take_error(GError* error, std::string_view reason, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return core::fail(std::move(text), std::string(reason));
}

class LibsecretStore final : public Store {
 public:
  core::Status open() override {
    GError* error = nullptr;
    // Opening a session makes a round trip to the service, so a bus without one fails here
    // instead of at the first write.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return take_error(error, kUnavailable, "The Secret Service is not available");
    // Only the success matters here, so the reference is given back at once.
    g_object_unref(service);
    return {};
  }

  core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    TRY(open());
    // A string_view need not end in a null character, so copies supply the C strings libsecret
    // expects.
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error != nullptr) return take_error(error, kFailed, "The item could not be read");
    // Null without an error means that nothing matched, which is a successful, empty answer. The
    // error therefore has to be checked first.
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out{std::string(secret)};
    // The secret is copied out before this call, which wipes libsecret's buffer as well as freeing
    // it.
    secret_password_free(secret);
    return out;
  }

  core::Status write(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view secret) override {
    TRY(open());
    const std::string s(service), a(account), l(label), v(secret);
    GError* error = nullptr;
    // The attributes are name and value pairs closed by a null pointer. An item with the same
    // attributes is replaced, so a second write leaves no duplicate.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr,
                                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok) return take_error(error, kFailed, "The item could not be written");
    return {};
  }

  core::Status remove(std::string_view service, std::string_view account) override {
    TRY(open());
    const std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE without an error: nothing matched, which counts as removed.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return take_error(error, kFailed, "The item could not be removed");
    return {};
  }
};

}  // namespace

// The object has no fields, so separate stores reach the same items.
std::shared_ptr<Store> libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace secret_store

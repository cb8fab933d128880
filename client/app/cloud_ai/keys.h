#pragma once
// Connection keys in the system secure store: one item per key, service "com.vesperlyn.cloud",
// account = the connection's key reference. Keys live nowhere else: not in the configuration, the
// database, the journal or a reply to the page. Without a usable store nothing is kept.
//
// The store is installed once at start-up (the Secret Service) and by tests (an in-memory one);
// until then every key operation reports the store unavailable.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "secret-store/secret_store.h"

namespace cloud_ai {

inline constexpr std::string_view kKeyService = "com.vesperlyn.cloud";
inline constexpr std::string_view kStoreUnavailable =
    "The system secure store is unavailable. A key cannot be saved in plain text.";
inline constexpr std::string_view kKeyMissing =
    "The key is missing from the system secure store. Edit this connection and enter it again.";
inline constexpr std::string_view kKeyNotSaved = "The key could not be saved in the system secure store.";
inline constexpr std::string_view kKeyNotRemoved = "The key could not be removed from the system secure store.";

void set_secret_store(std::shared_ptr<secret_store::Store> store);
std::shared_ptr<secret_store::Store> installed_secret_store();

struct KeyEntry {
  std::shared_ptr<secret_store::Store> store;
  std::string account;
};

// The entry of `account`, or kStoreUnavailable when the store cannot be used.
core::Result<KeyEntry> open_key_entry(std::string_view account);

core::Result<std::string> read_connection_key(std::string_view key_ref);
core::Status store_connection_key(std::string_view key_ref, std::string_view key);
// A missing item counts as removed.
core::Status delete_connection_key(std::string_view key_ref);

// The value trimmed of white space when it is text, non-empty and at most `limit` characters;
// otherwise "<label> is required" or "<label> is too long".
core::Result<std::string> required_text_field(const core::json::Value& value, std::string_view label, size_t limit);

}  // namespace cloud_ai

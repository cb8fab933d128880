/*
 * Reads, writes and removes connection keys through one process-wide store handle. Each key
 * operation starts in open_key_entry, which copies the shared handle and checks that the store
 * opens, so a failure there ends it before an item is touched. The mutex covers the handle alone,
 * not the store calls made through it.
 */
#include "cloud_ai/keys.h"

#include <mutex>

#include "core/unicode.h"

namespace cloud_ai {

namespace {

std::mutex store_mu;
std::shared_ptr<secret_store::Store> store;  // guarded by store_mu

}  // namespace

void set_secret_store(std::shared_ptr<secret_store::Store> s) {
  std::lock_guard lock(store_mu);
  store = std::move(s);
}

std::shared_ptr<secret_store::Store> installed_secret_store() {
  std::lock_guard lock(store_mu);
  // The copy shares ownership, so a caller can finish with its store after set_secret_store
  // installs another.
  return store;
}

core::Result<KeyEntry> open_key_entry(std::string_view account) {
  auto s = installed_secret_store();
  if (!s || !s->open()) return core::fail(std::string(kStoreUnavailable));
  return KeyEntry{std::move(s), std::string(account)};
}

core::Result<std::string> read_connection_key(std::string_view key_ref) {
  KeyEntry entry = TRY(open_key_entry(key_ref));
  auto key = entry.store->read(kKeyService, entry.account);
  // A failed read and an absent item give the same text.
  if (!key || !*key) return core::fail(std::string(kKeyMissing));
  return std::move(**key);
}

core::Status store_connection_key(std::string_view key_ref, std::string_view key) {
  KeyEntry entry = TRY(open_key_entry(key_ref));
  const std::string label = "Vesperlyn cloud key " + entry.account;
  if (!entry.store->write(kKeyService, entry.account, label, key)) return core::fail(std::string(kKeyNotSaved));
  return {};
}

core::Status delete_connection_key(std::string_view key_ref) {
  KeyEntry entry = TRY(open_key_entry(key_ref));
  if (!entry.store->remove(kKeyService, entry.account)) return core::fail(std::string(kKeyNotRemoved));
  return {};
}

core::Result<std::string> required_text_field(const core::json::Value& value, std::string_view label, size_t limit) {
  auto text = core::json::as_string(value);
  const std::string_view trimmed = text ? core::unicode::trim(*text) : std::string_view();
  if (trimmed.empty()) return core::fail(std::string(label) + " is required");
  // Counts Unicode scalars after trimming, not bytes: with limit 3, " äöü " passes although its
  // letters take 6 bytes in UTF-8.
  if (core::unicode::scalar_count(trimmed) > limit) return core::fail(std::string(label) + " is too long");
  return std::string(trimmed);
}

}  // namespace cloud_ai

/*
 * Keeps secrets in a map keyed by service and account, with one mutex guarding the map and the
 * failure switches. Each store operation checks availability before anything else, so kUnavailable
 * wins over a write or remove switch that is also set.
 */
#include "secret-store/secret_store.h"

namespace secret_store {

namespace {

std::unexpected<core::Error> unavailable() {
  return core::fail("The secure store is not running", std::string(kUnavailable));
}

}  // namespace

core::Status MemoryStore::open() {
  std::lock_guard lock(mu_);
  // The other operations repeat this check instead of calling open(), because they already hold
  // mu_ and std::mutex cannot be locked twice by one thread.
  if (!available_) return unavailable();
  return {};
}

core::Result<std::optional<std::string>> MemoryStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (!available_) return unavailable();
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// The label is ignored. A refused write leaves the earlier secret in place.
core::Status MemoryStore::write(std::string_view service, std::string_view account, std::string_view,
                                std::string_view secret) {
  std::lock_guard lock(mu_);
  if (!available_) return unavailable();
  if (fail_writes_) return core::fail("The item could not be written", std::string(kFailed));
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

core::Status MemoryStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (!available_) return unavailable();
  // Fails even when there is no such item.
  if (fail_removes_) return core::fail("The item could not be removed", std::string(kFailed));
  items_.erase({std::string(service), std::string(account)});
  return {};
}

// Items survive an unavailable spell and can be read again afterwards.
void MemoryStore::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void MemoryStore::fail_writes(bool fail) {
  std::lock_guard lock(mu_);
  fail_writes_ = fail;
}

void MemoryStore::fail_removes(bool fail) {
  std::lock_guard lock(mu_);
  fail_removes_ = fail;
}

// Returns a copy made under the lock, so later writes do not affect it.
std::map<std::pair<std::string, std::string>, std::string> MemoryStore::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

}  // namespace secret_store

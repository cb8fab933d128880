#pragma once
// The system secure store: one password item per (service, account).
//
// The real store is the desktop's Secret Service through libsecret; there is no plain-text
// fallback, so a machine without one refuses to keep secrets rather than write them to a file.
// MemoryStore is the same interface in memory, with switches that make the next operations fail,
// for tests. Secrets are never logged by either.
//
// Thread safety: every operation may be called from any worker thread; each blocks its caller.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace secret_store {

// Reason codes of the errors below; the texts are the operating system's or libsecret's.
inline constexpr std::string_view kUnavailable = "secret_store_unavailable";
inline constexpr std::string_view kFailed = "secret_store_failed";

class Store {
 public:
  virtual ~Store() = default;
  // Whether the store can be used at all (reason kUnavailable when not).
  virtual core::Status open() = 0;
  // Nothing when there is no such item.
  virtual core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item.
  virtual core::Status write(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view secret) = 0;
  // A missing item counts as removed.
  virtual core::Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus.
std::shared_ptr<Store> libsecret_store();

class MemoryStore final : public Store {
 public:
  core::Status open() override;
  core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  core::Status write(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view secret) override;
  core::Status remove(std::string_view service, std::string_view account) override;

  // Test switches.
  void set_available(bool available);
  void fail_writes(bool fail);
  void fail_removes(bool fail);
  // Every stored (service, account) with its secret.
  std::map<std::pair<std::string, std::string>, std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;  // guarded by mu_
  bool available_ = true;                                              // guarded by mu_
  bool fail_writes_ = false;                                           // guarded by mu_
  bool fail_removes_ = false;                                          // guarded by mu_
};

}  // namespace secret_store

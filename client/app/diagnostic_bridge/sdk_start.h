#pragma once
// The application's diagnostic SDK: opened once at start over <data>/diagnostic-sdk and held in
// a slot for the rest of the run. It makes no automatic reports and uploads nothing: it keeps its
// sessions and exports locally. A failed open leaves the slot empty and the program goes on.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "diagnostic_sdk/sdk.h"

namespace diagnostic_bridge {

struct StartOptions {
  std::filesystem::path data_dir;
  core::json::Value crash_observation;  // the start-up crash scan; "matched" true marks a crash
  std::string app_version;
  const core::Clock* clock = nullptr;
};

class SdkSlot {
 public:
  // Opens the SDK unless the slot already holds one. Never fails towards the caller: a failed
  // open writes "[diagnostic-sdk] initialization failed: <text>" to standard error.
  void start(const StartOptions& options);
  std::shared_ptr<diagnostic_sdk::Sdk> get() const;
  // The SDK's health, or the not-initialized form when no SDK is open.
  core::json::Value status() const;
  // Empties the slot and shuts the SDK down (its events drained) within the timeout.
  void shutdown(std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<diagnostic_sdk::Sdk> sdk_;
};

// The process's slot.
SdkSlot& application_sdk();

}  // namespace diagnostic_bridge

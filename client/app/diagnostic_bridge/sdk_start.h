#pragma once
// The application's diagnostic SDK: opened once at start over <data>/diagnostic-sdk (or, for an
// evaluation run, inside its isolated data folder) and held in a slot for the rest of the run. It
// uploads nothing and makes automatic reports only with the user's consent: it keeps its sessions,
// reports and exports locally. A failed open leaves the slot empty and the program goes on.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostic_sdk/sdk.h"
#include "diagnostic_startup/startup_buffer.h"

namespace diagnostic_bridge {

struct StartOptions {
  std::filesystem::path data_dir;
  core::json::Value crash_observation;  // the start-up crash scan; "matched" true marks a crash
  std::string app_version;
  const core::Clock* clock = nullptr;
  // Where the device identity comes from; tests replace them.
  std::function<std::optional<std::string>(const char* name)> env;  // the process environment when unset
  std::function<std::optional<std::string>()> host_name;              // host_name() when unset
  std::filesystem::path dmi_product_name = "/sys/class/dmi/id/product_name";
  std::filesystem::path os_release = "/etc/os-release";
  // Automatic reports (with recovery of unclean sessions) whatever the stored consent says: test
  // builds only. The program leaves it off, so only the user's consent turns them on.
  bool auto_report = false;
  // Hashes the running executable on a thread of its own and hands the digest to the SDK.
  bool hash_executable = true;
};

class SdkSlot {
 public:
  // Opens the SDK unless the slot already holds one. Never fails towards the caller: a failed
  // open writes "[diagnostic-sdk] initialization failed: <text>" to standard error.
  void start(const StartOptions& options);
  std::shared_ptr<diagnostic_sdk::Sdk> get() const;
  // Fills an empty slot; false (the slot unchanged) when it already holds an SDK.
  bool publish(std::shared_ptr<diagnostic_sdk::Sdk> sdk);
  // The SDK's health, or the not-initialized form when no SDK is open.
  core::json::Value status() const;
  // Empties the slot and shuts the SDK down (its events drained) within the timeout.
  void shutdown(std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<diagnostic_sdk::Sdk> sdk_;  // guarded by mu_
};

// The process's slot.
SdkSlot& application_sdk();

// The device identity: overrides, then the system's own answers, then fallbacks; scrubbed, without
// control characters, cut to 120 (name, model) or 60 (os version) characters.
diagnostic_sdk::DeviceInfo resolve_device(const StartOptions& options);
// The kernel's node name (what `uname -n` prints), trimmed; nothing when it is blank.
std::optional<std::string> host_name();
// The build identity events and reports carry ("pending" until the executable is hashed).
diagnostic_sdk::BuildInfo build_info(const std::string& app_version);
// Lower-case SHA-256 of the running executable, or nothing.
std::optional<std::string> executable_sha256();

// What the start-up diagnostics buffer is handed once the application's SDK is open: its events
// and its drop counts go to that SDK.
std::shared_ptr<diagnostic_startup::SdkSink> startup_sink(std::shared_ptr<diagnostic_sdk::Sdk> sdk);

// The one path of the bridge's events. Module "runtime" goes to the start-up buffer; any other is
// dropped while no SDK is published.
void record_sdk_event(std::string level, std::string module, std::string event, std::optional<std::string> outcome,
                      std::optional<std::string> reason, diagnostic_sdk::Correlation correlation,
                      core::json::Value fields, std::optional<diagnostic_sdk::ReportPlan> plan = std::nullopt);
// Sees every event of the path as it is handed on (also while no SDK is published); tests.
using EventTap = std::function<void(const diagnostic_sdk::EventInput&, const std::optional<diagnostic_sdk::ReportPlan>&)>;
class ScopedEventTap {
 public:
  explicit ScopedEventTap(EventTap tap);
  ~ScopedEventTap();
  ScopedEventTap(const ScopedEventTap&) = delete;
  ScopedEventTap& operator=(const ScopedEventTap&) = delete;

 private:
  EventTap tap_;
  const EventTap* previous_ = nullptr;
};

// A task id stands for the task, attempt, generation and operation; ids of a foreign form stay unset.
diagnostic_sdk::Correlation task_correlation(const std::optional<std::string>& task_id,
                                             const std::optional<std::string>& memo_id,
                                             const std::optional<std::string>& operation_id);

// The health of the published SDK, or the not-initialized form.
core::json::Value sdk_health();

// The evaluation run's own SDK, exclusive and local-only, inside `data_dir` (a folder named
// "vesperlyn-evaluation-data" holding "evaluation-resources.json").
core::Status start_evaluation_sdk(const std::filesystem::path& data_dir, const core::Clock* clock = nullptr,
                                  SdkSlot& slot = application_sdk());

}  // namespace diagnostic_bridge

#pragma once
// What surrounds the transfers: the preparation step of every download job (it counts the job as
// active and stops a running onboarding probe) and the onboarding source probe itself, which
// measures within 8 s how fast each source answers for the models about to be installed.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asset_download/source_registry.h"
#include "core/error.h"
#include "core/json.h"

namespace asset_download::prepare {

// Holds one place in the count of active download jobs for its lifetime.
class ActiveJob {
 public:
  ActiveJob();
  ~ActiveJob();
  ActiveJob(ActiveJob&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ActiveJob(const ActiveJob&) = delete;
  ActiveJob& operator=(const ActiveJob&) = delete;
  ActiveJob& operator=(ActiveJob&&) = delete;

 private:
  bool held_ = true;
};

// Counts the job as active, then stops the registered onboarding probe and waits for its end.
[[nodiscard]] ActiveJob abort_previous_preparation();
uint64_t active_download_jobs();

// The registry assets of at least 50 MiB whose digest belongs to one of the models: a speech
// model's assets, else the local model catalogue's weights file.
core::Result<std::vector<Asset>> onboarding_assets(const std::vector<std::string>& models);
core::Result<std::vector<Asset>> onboarding_assets(const std::vector<std::string>& models, const Registry& registry);

// The command `voice_onboarding_sources`.
core::Status prepare_onboarding_sources(std::string_view operation_id, const std::vector<std::string>& models);
core::Status prepare_onboarding_sources(std::string_view operation_id, const std::vector<std::string>& models,
                                        const Registry& registry);

// The probe run's body; ends early when `stop` is requested.
void probe_onboarding_sources(std::stop_token stop, const std::string& operation_id, const std::vector<Asset>& assets);

// Whether a probe task is registered and still running (tests).
bool probe_running();
// Waits for the registered probe to end by itself (tests).
void wait_for_probe();

}  // namespace asset_download::prepare

#pragma once
// The model catalogue view of the settings pages: the speech models with their install and
// download state, the Ask AI model state and the preferences with the derived batch members.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "model_catalog/model_catalog.h"

namespace model_catalog {

// The speaker models as the speech downloads count them; `unavailable` carries the reason.
struct SpeakerBundle {
  std::optional<std::string> unavailable;
  uint64_t total_bytes = 0;
  uint64_t present_bytes = 0;
  bool ready = false;
  std::optional<std::string> error;
};

// The installation's status object, or the Whisper download's while it is the same model's.
core::json::Value speech_download_status(std::string_view model_id);
core::json::Value speech_catalog_entry(const core::json::Value& inventory_entry, bool runtime_ready);
core::json::Value speech_catalog_entries(const core::json::Value& inventory, bool runtime_ready,
                                         const std::optional<std::filesystem::path>& folder, const SpeakerBundle& speakers);
// The preferences with `batch_model`, `batch_model_override`, `batch_model_fixed` and
// `batch_model_fallback` set.
core::json::Value annotate_batch_model(core::json::Value preferences, std::string_view locale);

}  // namespace model_catalog

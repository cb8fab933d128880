#pragma once
// The process-wide data built from the built-in inventories, each once on first use (the parsed
// documents themselves are model_documents').
//
// The diarisation package is a fixed text that parses; should it not, the first access stops the
// process with a fixed message. The Ask AI
// inventory check never stops the process: it holds nothing (passed) or its error text, the same
// for every caller, and is never retried.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_download/source_registry.h"
#include "core/json.h"
#include "model_inventories/local_model_registry.h"

namespace model_inventories {

inline constexpr const char* kInvalidBundledInventoryPrefix = "Invalid bundled model inventory: ";
inline constexpr const char* kInvalidRegistryText = "Invalid local model registry role, backend or ID";
inline constexpr const char* kInventoryMismatchText =
    "Bundled Ask AI model inventory does not match the model registry";

// DIARIZE_HELPER_INVENTORY: the diarisation package record. Check it with
// `diarization_package_complete` before downloading or verifying anything with it.
const asset_download::Model& diarize_helper_inventory();
// ASK_AI_INVENTORY_CHECK: against the production registry; nothing when the check passed.
const std::optional<std::string>& ask_ai_inventory_check();

// The recipes behind the statics, on any text, for tests and for the statics themselves.
core::Result<asset_download::Model> read_diarization_package(std::string_view manifest_text);
// The check's steps on a manifest text and a registry; records its journal event when it got as
// far as the comparison.
std::optional<std::string> check_ask_ai_inventory(std::string_view manifest_text,
                                                  const std::vector<LocalModelRegistryEntry>& registry);

// The source link of a model for the section "license" (with a licence id from the model's
// "licenseIds"), "distribution" or "upstream"; only a text beginning with "https://" is returned.
std::optional<std::string> model_source_link(const core::json::Value& inventory, std::string_view model_id,
                                             std::string_view section, std::string_view license_id = {});
std::optional<std::string> model_source_link(std::string_view model_id, std::string_view section,
                                             std::string_view license_id = {});

}  // namespace model_inventories

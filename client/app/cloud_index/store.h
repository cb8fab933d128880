#pragma once
// The four tables of a recording's embedding index and the identity rules over them: the table
// script (with the start-up recovery that lets no build survive a reopening), the state reader,
// the canonical JSON hash, the source and policy hashes, the loader of a complete generation with
// its fingerprint verified, and the checks that a saved binding still names the recording, its
// privacy policy and its embedding destination as they are now.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_index {

inline constexpr std::string_view kContract = "cloud-index-v1";
inline constexpr std::string_view kNoCompleteIndex = "This recording has no complete cloud index";
inline constexpr std::string_view kMetadataUnreadable = "The saved cloud index metadata is invalid";
inline constexpr std::string_view kMetadataNotObject = "Invalid index metadata";
inline constexpr std::string_view kIdentityMissing = "Index identity missing";
inline constexpr std::string_view kMetadataChanged = "The saved index metadata changed; rebuild explicitly";
inline constexpr std::string_view kBindingStale =
    "The recording, identity/privacy policy or embedding model changed. Rebuild its cloud index explicitly.";
inline constexpr std::string_view kQuestionBindingStale =
    "The cloud index was disabled, cleared or replaced; start a new question explicitly";
inline constexpr std::string_view kGenerationChanged = "The cloud index generation changed";

extern const std::string_view kTableScript;

core::Status create_tables(storage::Connection& conn);
// {active_generation, building_run, enabled, epoch}; defaults when the recording has no row.
core::Result<core::json::Value> read_state(storage::Connection& conn, std::string_view memo_id);

std::string json_sha256(const core::json::Value& value);
std::string source_hash(const core::json::Value& memo);
core::json::Value policy_object(const core::json::Value& protection_context);
std::string policy_hash(const core::json::Value& protection_context);

core::Result<core::json::Value> load_complete_generation(storage::Connection& conn, std::string_view memo_id,
                                                         std::string_view generation_id);
// The saved binding against the recording's current identity and pseudonym groups.
core::Status check_binding_current(storage::Connection& conn, std::string_view memo_id,
                                   const core::json::Value& saved);
// A question's binding: current, and the index still the one it was asked against.
core::Status check_question_binding(storage::Connection& conn, std::string_view memo_id,
                                    const core::json::Value& saved);

}  // namespace cloud_index

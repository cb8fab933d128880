#pragma once
// What may enter the journal: module and event allow-lists, the value rule for every field key
// (type, range, format or word list) and the admission rule of the few tightly held start-up and
// health events. Pure, callable from any thread.
#include <string_view>

#include <nlohmann/json.hpp>

namespace runtime_journal {

bool is_known_module(std::string_view module);
bool is_known_event(std::string_view event);
bool is_known_field_key(std::string_view key);

bool field_value_valid(std::string_view key, const nlohmann::json& value);
bool field_admitted(std::string_view module, std::string_view event, std::string_view key,
                    const nlohmann::json& value, bool identity_allowance);

// Whether a record would be written whole: known module and event, and no field dropped.
bool record_admitted(std::string_view module, std::string_view event, const nlohmann::json& fields);

bool is_canonical_uuid(std::string_view text);
bool is_credential_like(std::string_view text);
bool is_resource_counter_key(std::string_view key);
bool is_resource_flag_key(std::string_view key);
bool in_shared_vocabulary(std::string_view word);
bool is_slug(std::string_view text);
bool is_semantic_version(std::string_view text);
bool is_release_id(std::string_view text);
bool is_evaluation_run_id(std::string_view text);
bool parts_valid(const nlohmann::json& parts);
bool string_value_valid(std::string_view key, std::string_view text);

// The reason code of a job or thread ended by a fault of ours.
inline constexpr std::string_view kFaultReasonCode = "task_panicked";

}  // namespace runtime_journal

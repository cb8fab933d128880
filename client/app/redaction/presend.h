#pragma once
// Protection of text before it leaves for a cloud service. A send first freezes the memo's
// pre-send policy (custom terms, shared identities with their confirmed transcript occurrences,
// the selected privacy model) and keeps it for its run; every outbound text then passes
// presend_redact, which hides every detected value, gives people and custom terms of established
// identity a stable pseudonym reserved in the memo's plan, and fails closed: any failure blocks
// the send.
//
// Locks: the privacy model runs before the workspace writer is taken; the memo and plan reads,
// the pseudonym reservation, applying and the plan write happen under one hold of it.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction/candidates.h"
#include "redaction/privacy_model.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace redaction {

inline constexpr size_t kPresendMaxChars = 60'000;
inline constexpr std::string_view kPresendPolicyVersion = "presend-v2";
inline constexpr std::string_view kPresendPolicyStatement =
    "Detected values are hidden; explicit memo-local identities use reserved aliases. Ambiguous names are hidden "
    "without attributing them. Export-only exceptions do not apply.";

// Custom terms of an array (strings or {category, value} objects), valid and distinct.
std::vector<RedactionTerm> parse_custom_terms(const core::json::Value& list);
std::vector<RedactionTerm> custom_terms_of(const core::json::Value& holder);

// SHA-256 of the compact [id, text, speaker, start] of a transcript segment.
std::string segment_source_hash(const core::json::Value& segment);

// The frozen policy of a memo, read on the caller's (writer) connection.
core::Result<core::json::Value> build_presend_policy(storage::Connection& conn, std::string_view memo_id,
                                                     const core::json::Value& preferences);

// The stable cloud label of (category, identity key); updates the working counters and groups.
std::string resolve_cloud_pseudonym(const core::json::Value& plan, core::json::Value& counters, core::json::Value& groups,
                                    std::string_view category, std::string_view identity_key,
                                    const std::optional<std::string>& requested);
// "<label> <n>" of the category: its number.
std::optional<uint64_t> numbered_label(std::string_view category, std::string_view text);

std::vector<std::string> presend_notes(const TextLanguages& languages, const core::json::Value& model_status);

// {key, kind, text} of one sent surface and its protected text.
core::json::Value surface_text_object(const core::json::Value& surface, const std::string& protected_text);
// Whether a stored source occurrence is the candidate [start, end) of the segment's text behind a
// header of `header_length` characters (the caller checks both bounds are at least that).
bool matches_source_occurrence(const core::json::Value& occurrence, const core::json::Value& segment,
                               std::string_view source_hash, std::string_view category, uint64_t start, uint64_t end,
                               uint64_t header_length);

struct PresendInput {
  const core::json::Value* recording = nullptr;   // {id, source_segments, speaker_names}
  std::span<const core::json::Value> surfaces;     // {key, text, kind?}, request order
  const core::json::Value* policy = nullptr;
  bool no_queue = false;                           // passed to the privacy-model run
};

// The PresendResult, or the text that blocked the send.
core::Result<core::json::Value> presend_redact(const PrivacyModelHost* host, workspace_database::WorkspaceWriter& writer,
                                               const PresendInput& input);

struct ProtectedSend {
  std::map<std::string, std::string> texts;  // outbound key to protected text
  core::json::Value metadata;                // what the send records beside its texts
};

// What every cloud send path calls: presend_redact, then the check that every outbound field came
// back protected. `host` null: no application, which blocks the send.
core::Result<ProtectedSend> protect_memo_for_cloud(const PrivacyModelHost* host,
                                                   workspace_database::WorkspaceWriter* writer,
                                                   const PresendInput& input);

}  // namespace redaction

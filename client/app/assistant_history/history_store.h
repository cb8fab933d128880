#pragma once
// The front end's conversation store: one document per workspace, kept as the record
// "assistant-history-v1" of kind "assistant_history". Load returns it as stored; save keeps only
// the six members the front end owns, refuses documents of a later version or over 8 MiB, drops
// messages that cite recordings no longer present or runs marked purged, and replaces the record
// whole. Both run on the writer connection the caller holds, and journal under
// "assistant-history".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace assistant_history {

inline constexpr size_t kMaxDocumentBytes = size_t{8} << 20;
inline constexpr std::string_view kInvalid = "assistant_history_invalid";
inline constexpr std::string_view kUnsupportedVersion = "assistant_history_unsupported_version";
inline constexpr std::string_view kTooLarge = "assistant_history_too_large";
inline constexpr std::string_view kUnavailable = "assistant_history_unavailable";

// The journal's `error_class` of a failed write (the journal layer's classifier, handed down).
using ErrorClassifier = std::function<std::string(std::string_view error_text)>;

core::Result<std::optional<core::json::Value>> load(storage::Connection& conn);
core::Status save(storage::Connection& conn, const core::json::Value& document, const ErrorClassifier& classify = {});

// Sessions, plus the entries of every archive list.
size_t count_entries(const core::json::Value& document);

// Upserts the marker that makes every message of the run go at the next scrub.
core::Status mark_run_purged(storage::Connection& conn, std::string_view run_id);

}  // namespace assistant_history

#pragma once
// Bringing a merged recording up to date with its sources' current transcripts: in place, keeping
// its audio and everything the user set on it (refused whenever that could destroy something), or
// as a new merged copy through the ordinary merge.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace/workspace.h"

namespace recording_merge {

using core::json::Value;

inline constexpr std::string_view kUpdateWaitSpeakers =
    "Wait for whole-record speaker identification before updating this conversation";
inline constexpr std::string_view kUpdateInTrash = "Restore this merged recording before updating it";
inline constexpr std::string_view kUpdateBusy = "Wait for this merged recording to finish before updating it";
inline constexpr std::string_view kUpdateCopyNeedsId =
    "An updated copy requires a stable request_id. Retry with the same id";
inline constexpr std::string_view kUpdateEdited =
    "This merged transcript has your edits or a new transcription, so it will not be overwritten. Create an "
    "updated copy to keep both versions.";
inline constexpr std::string_view kUpdateHasSummary =
    "This merged recording has a saved summary, so it will not be overwritten. Create an updated copy to keep "
    "both versions.";
inline constexpr std::string_view kUpdateOtherFolder = "The merged recording and its sources are in different workspaces";
inline constexpr std::string_view kUpdateAudioChanged =
    "A source recording's audio changed. Create an updated copy instead of overwriting this one.";
inline constexpr std::string_view kUpdateRaced = "This merged recording changed while updating. Try again";
inline constexpr std::string_view kUpdateStateRaced = "This merged recording changed state while updating. Try again";

// The text `memo_id` of each `merge_sources` entry, in entry order.
std::vector<std::string> collect_memo_refs(const Value& memo);

// `body`: {"mode": "copy", "request_id": ...} for a copy; anything else updates in place.
core::Result<Value> update_from_sources(workspace::Workspace& ws, std::string_view memo_id, const Value& body,
                                        const core::Clock& clock = core::real_clock());

}  // namespace recording_merge

#pragma once
// Whether a recording's audio may go to the selected cloud audio destination, decided when a
// processing request is admitted. A manual confirmation names the destination and the SHA-256 of
// the source audio, so it is void once either changes; an automatic permission is the
// destination's mark in the cloud configuration, re-checked by the runs gate at every chunk.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kConfirmUpload =
    "Confirm this recording's audio upload or authorize automatic file transcription for this destination";
inline constexpr std::string_view kLiveDraftNeedsConfirmation =
    "Incomplete live cloud audio requires an explicit new full-recording upload confirmation";
inline constexpr std::string_view kSelectionChanged = "The audio selection changed; review it before submitting";

// The confirmation authorises this destination (and, with a digest, this audio).
bool confirmation_matches(const Value& destination, const Value& confirmation,
                          std::optional<std::string_view> source_sha256);

// The authorised destination record, nothing for the local route, or the refusal. `locale` is the
// interface's, for a "follow-interface" language.
core::Result<std::optional<Value>> authorize_file_submission(workspace_database::WorkspaceWriter& writer,
                                                             std::string_view memo_id, const Value& request,
                                                             std::string_view locale);

inline constexpr std::string_view kLiveSelectionChanged = "The live audio selection changed; review it before starting";
inline constexpr std::string_view kConfirmLiveAudio =
    "Confirm that live original audio will be sent to this service before starting";

// The live route of a starting recording: the authorised destination record (owner "session",
// generation 0), nothing for local live transcription, or the refusal. All under the writer lock.
core::Result<std::optional<Value>> authorize_live_session(workspace_database::WorkspaceWriter& writer,
                                                          const Value& start_request, std::string_view locale);

}  // namespace cloud_asr

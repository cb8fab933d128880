#pragma once
// GET memos/{id}/speaker-previews: one short listening clip per speaker of a recording, cut anew
// from its normalised audio on every request by a plan (the stretches chosen) cached under a
// revision of everything the plan was computed from. The writer lock is held only to load the
// recording, read the cache and re-check before storing; a recording changed meanwhile fails.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace speaker_previews {

// The processing pipeline's normaliser, handed down at set-up: the source as 16 kHz mono WAV at
// `wav`, with its messages (over 12 hours, no audio stream, the media core's own).
using NormalizeAudio =
    std::function<core::Status(const std::filesystem::path& source, const std::filesystem::path& wav)>;

struct PreviewWorkspace {
  workspace_database::WorkspaceWriter& writer;
  std::filesystem::path uploads;  // one folder per memo id
  NormalizeAudio normalize;
};

// {"speakers": {id: {"duration", "peaks", "wav"}}}.
core::Result<core::json::Value> build_speaker_previews(PreviewWorkspace& ws, std::string_view memo_id,
                                                       std::string_view operation_id);

// Removes the temporary copies that killed requests left in the recordings' folders.
void sweep_preview_leftovers(const std::filesystem::path& uploads);

}  // namespace speaker_previews

#pragma once
// The one-time preparation of a recorder recording before reconstruction: its audio validated, a
// voice-activity probe deciding whether it is silent, and its capture start qualified. Silent
// recordings are set aside ("filtered"); all others wait for the next run ("pending").
// Preparations never overlap in the process; the writer lock is never held during audio work.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "workspace_database/writer.h"

namespace external_recorder::reconstruction {

inline constexpr std::string_view kScratchFolder = "reconstruction-scratch";
inline constexpr std::string_view kSilenceContract = "silero-v6.2-onnx-asrbenchmark-v2";

struct SilenceProbe {
  enum class Outcome { Silent, Speech, Uncertain } outcome = Outcome::Uncertain;
  core::json::Value evidence;  // Silent and Speech
  std::string error;           // Uncertain
};

// Never fails: its failures are the Uncertain outcome. The scratch copy lives in
// `data_root`/reconstruction-scratch only while the probe runs.
SilenceProbe probe_silence(const std::filesystem::path& audio, double duration_seconds, const SharedCancelCell& cancel,
                           const core::Result<std::filesystem::path>& data_root);

// Whether the recording was filtered as silent.
core::Result<bool> prepare_recording(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                     std::string_view device_id, bool enabled,
                                     const core::json::Value& default_qualification, const SharedCancelCell& cancel,
                                     const core::Result<std::filesystem::path>& data_root,
                                     const core::Clock& clock = core::real_clock());

}  // namespace external_recorder::reconstruction

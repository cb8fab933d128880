#pragma once
// What other subsystems add to a memo on its way to the front end (never stored): the displayed
// summary state, the live transcription pause, the speaker-label locale, the queue positions and
// the recorder devices they are judged against.
//
// Each hook starts as a default that adds nothing (a hook left empty is skipped). Subsystems
// register their hooks once at start-up; tests install their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

struct MemoDecorations {
  // external_recorder::RecorderService::devices_snapshot
  std::function<core::Result<core::json::Value>()> devices_snapshot;
  // AiService::queued_jobs: memo ids waiting in the processing queue, in queue order.
  std::function<core::Result<std::vector<std::string>>()> queued_jobs;
  // pipeline::processing_status_label (memo, automatic-summary tri-state, devices)
  std::function<core::Status(core::json::Value& memo, std::optional<bool> auto_summary,
                             const core::json::Value& devices)>
      processing_status_label;
  // pipeline::forward_transcription_pause
  std::function<core::Status(core::json::Value& memo)> forward_transcription_pause;
  // Whether the label or the pause hook could change a memo whose list view (compact JSON) is
  // `view`; a list skips the tree of every memo no live hook could change. Unset: any memo may.
  // A list asks them from several threads at once.
  std::function<bool(std::string_view view)> label_may_change;
  std::function<bool(std::string_view view)> pause_may_change;
  // AiService::unsaved_memo: the memo as it is meanwhile when a full disk kept its new state from
  // being written, given the stored memo; none when what is stored stands.
  std::function<std::optional<core::json::Value>(const core::json::Value& stored)> unsaved_memo;
  // AiService::unsaved_ids: the memos with such a state; empty nearly always.
  std::function<std::vector<std::string>()> unsaved_ids;
  // speaker_identity::attach_speaker_label_locale
  std::function<core::Status(core::json::Value& memo)> attach_speaker_label_locale;
};

// The placeholders of every hook.
MemoDecorations placeholder_memo_decorations();
void set_memo_decorations(MemoDecorations decorations);
std::shared_ptr<const MemoDecorations> memo_decorations();

}  // namespace workspace

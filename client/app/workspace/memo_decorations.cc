#include "workspace/memo_decorations.h"

#include <mutex>

#include "speaker_identity/speaker_names.h"

namespace workspace {

namespace {
std::mutex g_decorations_mu;
std::shared_ptr<const MemoDecorations>& current_decorations() {
  static std::shared_ptr<const MemoDecorations> decorations =
      std::make_shared<const MemoDecorations>(placeholder_memo_decorations());
  return decorations;
}
}  // namespace

MemoDecorations placeholder_memo_decorations() {
  MemoDecorations d;
  // Until the recorder service starts, no recorder has settings of its own.
  d.devices_snapshot = []() -> core::Result<core::json::Value> { return core::json::Value::object(); };
  // Until the processing service registers its queue, no job is queued.
  d.queued_jobs = []() -> core::Result<std::vector<std::string>> { return std::vector<std::string>(); };
  // Until the processing service registers, memos show their stored summary state and no
  // transcription runs whose pause could show: those hooks stay empty, so lists skip them.
  d.attach_speaker_label_locale = [](core::json::Value& memo) -> core::Status {
    speaker_identity::stamp_speaker_label_locale(memo);
    return {};
  };
  return d;
}

void set_memo_decorations(MemoDecorations decorations) {
  auto next = std::make_shared<const MemoDecorations>(std::move(decorations));
  std::lock_guard lock(g_decorations_mu);
  current_decorations() = std::move(next);
}

std::shared_ptr<const MemoDecorations> memo_decorations() {
  std::lock_guard lock(g_decorations_mu);
  return current_decorations();
}

}  // namespace workspace

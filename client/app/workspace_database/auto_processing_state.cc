/*
 * Decides by matching state words in the memo's meta against fixed lists, the two recorder states
 * first and then the automatic ones. The first match answers true.
 */
#include "workspace_database/auto_processing_state.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace workspace {
namespace {

constexpr std::array<std::string_view, 5> kRecorderOpen = {
    "pending", "running", "waiting_for_model", "held_for_reconstruction", "suppressed_by_conversation"};
// These words use hyphens where the recorder's use underscores, so "waiting_for_model" does not
// match here and the lists cannot be merged.
constexpr std::array<std::string_view, 1> kTranscriptionWaiting = {"waiting-model"};
constexpr std::array<std::string_view, 4> kSummaryWaiting = {
    "waiting-model", "waiting-speakers", "waiting-transcript", "waiting-cloud-authorization"};

bool text_in(const core::json::Value& v, std::span<const std::string_view> words) {
  // A value that is not a string matches nothing, and neither does an unlisted word.
  auto text = core::json::as_string(v);
  return text && std::ranges::find(words, *text) != words.end();
}

}  // namespace

bool auto_processing_state_text(const core::json::Value& meta) {
  using core::json::member;
  if (text_in(member(meta, "recorder_transcription_state"), kRecorderOpen)) return true;
  if (text_in(member(meta, "recorder_summary_state"), kRecorderOpen)) return true;
  const core::json::Value& automatic = member(meta, "auto_processing");
  return text_in(member(automatic, "transcription"), kTranscriptionWaiting) ||
         text_in(member(automatic, "summary"), kSummaryWaiting);
}

}  // namespace workspace

#pragma once
// Which media views go to a multimodal answer model: at most 30 seconds of audio and 2 images,
// attached files first (one interval of each is required), then media that no selected transcript
// passage covers, then the rest; every view left out is named with its reason. The user content
// built from the plan tells the model when evidence was left out, so it does not claim to have
// heard a whole file.
#include <string>
#include <unordered_set>
#include <vector>

#include "ask_ai_media/media_views.h"
#include "core/error.h"
#include "core/json.h"

namespace ask_ai_multimodal {

inline constexpr double kAudioBudgetSeconds = 30.0;
inline constexpr double kAudioBudgetTolerance = 30.00001;
inline constexpr size_t kImageBudget = 2;
inline constexpr std::string_view kTooManyAttached =
    "Too many attached source files for one answer. Remove files so at least one relevant interval per audio file "
    "fits within 30 seconds and at most 2 images.";
inline constexpr std::string_view kOmittedNotice =
    "Only the following admitted audio intervals/images are available for this answer. Some source intervals were "
    "omitted by retrieval/budget limits. Do not imply full-file coverage; state the limited evidence if the question "
    "requires it.";

struct MultimodalPlan {
  std::vector<ask_ai_media::MediaView> admitted;  // copies sharing the views' bytes
  std::vector<core::json::Value> omitted;         // {view, reason}
  double audio_seconds_total = 0;
};

bool media_order_is_less(const std::vector<core::json::Value>& items,
                         const std::unordered_set<std::string>& transcript_families, size_t a, size_t b);

core::Result<MultimodalPlan> plan_media_admission(const std::vector<ask_ai_media::MediaView>& views,
                                                  const std::vector<size_t>& passages,
                                                  const std::vector<size_t>& evidence,
                                                  const std::vector<core::json::Value>& items);

core::json::Value build_multimodal_user_content(const core::json::Value& payload, const MultimodalPlan& plan);

}  // namespace ask_ai_multimodal

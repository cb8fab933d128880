#pragma once
// A cloud AI question about one recording answered from its cloud index: the question embedded
// through the recording's embedding destination (accounted for as a run), scored against every
// saved chunk of the active generation, and at most six excerpts returned in transcript order.
// Nothing runs unless the index, the recording, its privacy policy and the destination are the
// ones the user confirmed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud_index {

inline constexpr size_t kMaxExcerpts = 6;
inline constexpr std::string_view kCoverage =
    "Bounded selected excerpts from this recording; similarity is not completeness or factual proof";

struct ScoredChunk {
  int64_t ordinal = 0;
  double score = 0;
  core::json::Value chunk;
};
struct IndexExcerpt {
  std::string id;
  std::string text;
};
struct CloudIndexQueryResult {
  std::vector<IndexExcerpt> excerpts;
  core::json::Value binding;
  core::json::Value run;
  bool redaction_enabled = false;
};

// The embedding run of the question that the answer run `answer_run_id` asks.
std::string question_run_id(std::string_view answer_run_id);

// The six best by score (ties: lower ordinal), in ordinal order.
std::vector<IndexExcerpt> select_excerpts(std::vector<ScoredChunk> candidates);

core::Result<CloudIndexQueryResult> query_index(const cloud_ai::CloudApp& app, const core::json::Value& memo,
                                                std::string_view question, std::string_view answer_run_id,
                                                const core::json::Value& question_request,
                                                std::function<bool()> cancelled);

}  // namespace cloud_index

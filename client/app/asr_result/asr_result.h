#pragma once
// The "asr-result-v1" recognition record of a transcript segment: how far its text can be trusted
// and whether a summary may use it; the matching result contract of a local transcription; and
// the rules that pick a summary's segments. JSON objects here keep their keys sorted.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace asr_result {

using Json = nlohmann::json;

inline constexpr std::string_view kContract = "asr-result-v1";

Json unverified_record();
Json unintelligible_record(bool overlap);

// Gives a segment without a record the unverified one, and takes its "_asr_evidence" off it,
// returned with "segment_id", "start" and "end" added.
std::optional<Json> prepare_segment(Json& segment);
Json result_contract(std::string_view mode, std::string_view runtime);
// After a person edited the text: no record, or the unintelligible one when the trimmed text is
// one of the unclear-speech markers of "en", "zh-CN" or "ru".
void annotate_edited_segment(Json& segment, std::string_view text);
bool any_summary_eligible(std::string_view template_id, const Json& segments);
// A copy of the document whose "source_segments" keeps only eligible segments.
Json summary_source(const Json& document);

}  // namespace asr_result

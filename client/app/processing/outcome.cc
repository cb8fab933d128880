#include "processing/outcome.h"

#include "pipeline/job_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "processing/processing_service.h"

namespace processing {

using pipeline::json_lookup::at;

std::optional<std::string> waiting_reason(const Value& memo) {
  if (at(memo, "/speaker_diarization/state") == "waiting-model") return "speakers-waiting-model";
  const Value& summary = at(memo, "/auto_processing/summary");
  if (summary == "waiting-model") return "summary-waiting-model";
  if (summary == "waiting-cloud-authorization") return "summary-waiting-authorization";
  return std::nullopt;
}

Value stage_outcomes(const Value& memo, const Value& request, bool cancelled) {
  const char* asr = at(memo, "/asr_complete") == true ? "complete" : cancelled ? "cancelled" : "failed";
  const Value& speakers = at(memo, "/speaker_diarization/state");
  const char* speaker = "failed";
  if (speakers == "pending" || speakers == "running" || speakers == "waiting-model") speaker = "wait";
  else if (speakers == "complete") speaker = "complete";
  else if (speakers == "cancelled") speaker = "cancelled";
  else if (speakers == "not_applicable") speaker = "skipped";
  const Value& auto_summary = at(memo, "/auto_processing/summary");
  const char* summary = "skipped";
  if (at(memo, "/generation/phase") == "complete") summary = "complete";
  else if (auto_summary.is_string() && auto_summary.get_ref<const std::string&>().starts_with("waiting")) summary = "wait";
  else if (pipeline::request_wants_summary(request)) summary = cancelled ? "cancelled" : "failed";
  return Value{{"asr_outcome", asr}, {"speaker_outcome", speaker}, {"summary_outcome", summary}};
}

bool should_notify_transcript(const Value& memo, const pipeline::ProcessingJob& job, bool succeeded, int32_t run,
                              const std::optional<std::string>& waiting) {
  if (!succeeded || run != 0 || !memo.is_object()) return false;
  if (!check_owner(memo, job)) return false;
  if (at(memo, "/generation/transcription_requested") != true || at(memo, "/asr_complete") != true) return false;
  const Value& attempt = at(job.request, "/attempt_id");
  const Value& success = at(memo, "/transcription_stage_success/attempt_id");
  return (attempt.is_string() && success == attempt) || waiting == "speakers-waiting-model";
}

Value result_ready_payload(const Value& memo, const Value& summary_id) {
  return Value{{"id", at(memo, "/id")},
               {"folder_id", at(memo, "/folder_id")},
               {"title", at(memo, "/title")},
               {"revision", at(memo, "/revision")},
               {"notes", !summary_id.is_null()},
               {"summary_id", summary_id}};
}

}  // namespace processing

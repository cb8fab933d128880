// The default summary engine: one summary of the committed memo with the local language model,
// the engine's status texts shown as the memo's step under the job's ownership.
#include <atomic>

#include "pipeline/json_lookup.h"
#include "pipeline/task_memo_update.h"
#include "processing/processing_service.h"
#include "summary_generation/summary_job.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/summary_templates.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

std::string text_or(const Value& v, std::string_view fallback) {
  // An empty string counts as missing, just like a value that is no string, so the fallback
  // applies to both.
  return v.is_string() && !v.get_ref<const std::string&>().empty() ? v.get<std::string>() : std::string(fallback);
}

// Failures of one run that a second run may not meet: the stream broke off or ended early.
bool worth_retrying(std::string_view error) {
  // The choice rests on the opening words of the message, so these prefixes must stay in step with
  // the texts the summary code returns; a reworded message would no longer be retried.
  return error.starts_with("The local model stopped before completing") ||
         error.starts_with("Local model response interrupted");
}

class LocalSummaryEngine final : public SummaryEngine {
 public:
  LocalSummaryEngine(std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint,
                     std::function<workspace_database::WorkspaceWriter*()> writer, const core::Clock& clock)
      : endpoint_(std::move(endpoint)), writer_(std::move(writer)), clock_(clock) {}

  // Resolves the endpoint, builds the request, sets up the scopes and hooks, then runs the
  // summary. `retry` can become true after the run itself fails; an error from the endpoint or
  // from building the request returns with it false.
  core::Result<Value> summarize(pipeline::ProcessingJob& job, const Value& summary_request, bool& retry) override {
    retry = false;
    const summary_generation::LocalModelEndpoint endpoint = TRY(endpoint_());
    const std::string task_id = text_or(at(summary_request, "/task_id"), job.memo_id);
    const Value& recording = at(summary_request, "/recording");
    // The options are the request without its recording, which is passed separately. Without a
    // recording object, a minimal one is made from the memo id and the request's segments.
    Value options = summary_request;
    options.erase("recording");
    const Value request = TRY(summary_generation::build_summary_request(
        recording.is_object() ? recording : Value{{"id", job.memo_id}, {"segments", at(summary_request, "/segments")}},
        options, task_id, text_or(at(summary_request, "/interface_locale"), "en"),
        text_or(at(summary_request, "/label_locale"), "en")));

    // Requests of this run go only to the server the endpoint names.
    auto scope = summary_generation::SummaryScope::enter(
        {}, [base = endpoint.base_url](std::string_view url) { return !base.empty() && url == base; });
    // Like `scope`, this must stay a named local: both have to be alive while summarize_recording
    // runs. A context window of 0 means none was given and selects the default.
    summary_generation::ModelContextScope context(
        {endpoint.access_key,
         endpoint.context_window ? endpoint.context_window : summary_generation::kDefaultContextWindow, task_id,
         job.memo_id});
    summary_generation::SummaryJobHooks hooks;
    hooks.clock = &clock_;
    // Without a writer the status text is dropped and the run goes on; with one, a failed memo
    // update is returned to the summary code.
    hooks.status = [&](std::string_view text) -> core::Status {
      workspace_database::WorkspaceWriter* w = writer_ ? writer_() : nullptr;
      if (!w) return {};
      return pipeline::update_memo_under_task(*w, job.task_ref(), {"step"}, true,
                                              [&](Value& m) { m["step"] = text; }, clock_);
    };
    // The counts are ignored; the hook serves as a further point where a cancelled job can end the
    // run.
    hooks.progress = [&](std::string_view, uint64_t, uint64_t) { return pipeline::check_cancelled(*job.cancel); };
    hooks.speaker_name = [](std::string_view label, const std::optional<std::string>& given) {
      return given.value_or(std::string(label));
    };
    auto document = summary_generation::summarize_recording(endpoint.base_url, request, *job.cancel, hooks);
    if (!document) retry = worth_retrying(document.error().message);
    return document;
  }

 private:
  // Called at the start of each run, so a server that has moved since the last summary is found
  // again.
  std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint_;
  std::function<workspace_database::WorkspaceWriter*()> writer_;
  // Held by reference, so the clock must outlive the engine.
  const core::Clock& clock_;
};

}  // namespace

std::unique_ptr<SummaryEngine> local_summary_engine(
    std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint,
    std::function<workspace_database::WorkspaceWriter*()> writer, const core::Clock& clock) {
  return std::make_unique<LocalSummaryEngine>(std::move(endpoint), std::move(writer), clock);
}

}  // namespace processing

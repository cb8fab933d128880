/*
 * Stands in for the host that job code calls back into, lending it the fixture's writer and clock.
 * Calls are appended to public vectors in the order they arrive, and the answers come from public
 * fields that a test may change between calls. Nothing is calculated from the arguments.
 */
#pragma once
// A scripted JobHost over the memo fixture's workspace: progress updates and time samples are
// recorded, the estimate and the automatic-summary answer are set by the test.
#include <optional>
#include <string>
#include <vector>

#include "memo_fixture.h"
#include "pipeline/job_host.h"

namespace pipeline::test {

struct ProgressCall {
  std::string stage, phase, state;
  std::optional<std::string> unit;
};
struct SampleCall {
  uint64_t active_ms = 0;
  double audio_seconds = 0;
};

class FakeJobHost final : public JobHost {
 public:
  // Only a reference is kept, so the fixture must outlive this host.
  explicit FakeJobHost(MemoFixture& f) : f_(f) {}
  workspace_database::WorkspaceWriter& writer() override { return f_.writer(); }
  const core::Clock& clock() override { return f_.clock; }
  core::Status apply_progress_update(ProcessingJob&, std::string_view stage, std::string_view phase,
                                     const ProgressCounters& counters, std::string_view state) override {
    // Of the counters only the unit is kept. The views are copied into strings because the record
    // outlives the call.
    progress.push_back({std::string(stage), std::string(phase), std::string(state), counters.unit});
    return {};
  }
  core::Status report_progress(ProcessingJob&, std::string_view stage, std::string_view phase) override {
    // The call is recorded before the scripted result is returned, so a failing report is still
    // visible in the list.
    reported.push_back(std::string(stage) + "/" + std::string(phase));
    return report_result;
  }
  core::Result<bool> auto_summary_permitted(const ProcessingJob&, const core::json::Value&) override {
    return summary_permitted;
  }
  std::string backend_preference() override { return "auto"; }
  bool speaker_helper_gate() override { return false; }
  std::optional<transcription_eta::TranscriptionEtaEstimate> estimate_transcription(const TranscriptionEtaContext&,
                                                                                    double) override {
    return estimate;
  }
  void record_transcription_sample(const TranscriptionEtaContext&, uint64_t active_ms, double seconds) override {
    samples.push_back({active_ms, seconds});
  }

  std::vector<ProgressCall> progress;
  std::vector<SampleCall> samples;
  std::vector<std::string> reported;
  core::Status report_result = {};
  // Refuses the summary unless a test says otherwise; being a Result, it can also carry an error.
  core::Result<bool> summary_permitted = false;
  // Empty means that the host has no estimate to offer.
  std::optional<transcription_eta::TranscriptionEtaEstimate> estimate;

 private:
  MemoFixture& f_;
};

}  // namespace pipeline::test

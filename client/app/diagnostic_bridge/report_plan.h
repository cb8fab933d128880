#pragma once
// Report plans about one recording: what a diagnostic report of a memo holds (audio, transcript,
// summaries, models, settings) and the provider the SDK asks when it assembles a report. The
// provider reads the database through a read-only connection of its own, never the workspace's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "diagnostic_sdk/sdk.h"

namespace diagnostic_bridge {

inline constexpr size_t kPlanSegmentsCap = 4000;
inline constexpr int64_t kPlanMemoBytesCap = 16777216;
inline constexpr int64_t kPlanSummaryPayloadCap = 8388608;
inline constexpr int kPlanSummariesCap = 64;
inline constexpr int kPlanBusyTimeoutMs = 250;

// {start, end, speaker, text} of a transcript segment.
core::json::Value segment_projection(const core::json::Value& segment);
// {id, model, profile, prompt_version}, the last three from the document's provenance.
core::json::Value summary_lineage_projection(const core::json::Value& document);
// {id, title, markdown, revision, provenance {model, profile, prompt_version}}.
core::json::Value summary_document_projection(const core::json::Value& document);

// The plan for `memo` under `trigger` ("error", "transcription_succeeded", "summary_succeeded").
diagnostic_sdk::ReportPlan memo_report_plan(std::string_view trigger, const core::json::Value& memo,
                                            const diagnostic_sdk::Correlation& correlation);

// Whether `path` lies inside `root`, component by component (both canonical).
bool audio_within_profile(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether the memo's `generation.id` is not the text `generation_id`.
bool generation_changed(const core::json::Value& memo, std::string_view generation_id);

// The plan of the memo an event names, read from <data>/voice.sqlite3 in its current state;
// nothing when the memo cannot be read within the limits.
class ReportPlanProvider final : public diagnostic_sdk::LineageProvider {
 public:
  explicit ReportPlanProvider(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::optional<diagnostic_sdk::ReportPlan> plan_for(const diagnostic_sdk::Correlation& ids) const;
  std::optional<diagnostic_sdk::ReportPlan> lineage(const diagnostic_sdk::Correlation& ids,
                                                    const diagnostic_sdk::ReportPlan& plan) override;

 private:
  const std::filesystem::path data_dir_;
};

std::shared_ptr<ReportPlanProvider> report_plan_provider(std::filesystem::path data_dir);

}  // namespace diagnostic_bridge

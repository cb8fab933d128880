#pragma once
// Exporting a recording (or one of its results) to a file the user chose outside the workspace:
// the request is checked, the content built and handed to the export writer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "shared_rules/transcript_text.h"
#include "workspace/exports/export_file.h"

namespace workspace {

class WorkspaceState;

inline constexpr std::string_view kNoMindMap = "This recording has no mind map yet";

struct RecordingExportRequest {
  std::string memo_id;
  std::string format;  // "md", "txt", "srt", "audio", "mindmap.md"
  std::filesystem::path destination;
  std::optional<std::string> summary_id;
  std::optional<uint64_t> expected_revision;
  bool include_sources = false;
  std::optional<std::string> locale;
  std::optional<core::json::Value> redaction;
  std::optional<core::json::Value> translation;
  bool omit_speaker_labels = false;
};

// What the export uses of the speaker, timing, summary, translation, redaction and recorder-file
// subsystems. The defaults call them directly; redaction answers that it is not installed until
// its subsystem sets its hook.
struct ExportServices {
  // speaker_identity::recording_language: "en", "ru" or "zh-CN".
  std::function<core::Result<std::string>(const core::json::Value& memo)> recording_language;
  // transcript_timing::timed_export_blocker: a message that forbids a timed export, or nothing.
  std::function<core::Result<std::optional<std::string>>(const core::json::Value& memo)> timed_export_blocker;
  // transcript_timing::segment_timing_quality: the segments of a timed export.
  std::function<core::Result<std::vector<core::json::Value>>(const core::json::Value& memo)> segment_timing_quality;
  // summaries::export_summary_text (summary, format, include sources, locale)
  std::function<core::Result<std::string>(const core::json::Value& summary, std::string_view format,
                                          bool include_sources, std::string_view locale)>
      export_summary_text;
  // summaries::load_summary (memo id, summary id), under the writer lock held by the caller
  std::function<core::Result<core::json::Value>(std::string_view memo_id, std::string_view summary_id)> load_summary;
  // translation::export_translation_text (memo, translation choice, format)
  std::function<core::Result<std::string>(const core::json::Value& memo, const core::json::Value& translation,
                                          std::string_view format)>
      export_translation_text;
  // redaction::export_reviewed_copy (memo, reviewed copy, locale)
  std::function<core::Result<std::string>(const core::json::Value& memo, const core::json::Value& redaction,
                                          std::string_view locale)>
      export_reviewed_copy;
  // workspace::export_audio_copy through the recorder files' audio publication
  std::function<ExportOutcome(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                              const std::filesystem::path& destination)>
      export_audio_copy;
};

ExportServices placeholder_export_services();
// The summary members of the defaults above, filled by the summaries module that owns them
// (summaries/workspace_hooks.cc).
void fill_summary_export_services(ExportServices& services);
void set_export_services(ExportServices services);
std::shared_ptr<const ExportServices> export_services();

ExportOutcome export_recording(WorkspaceState& ws, const RecordingExportRequest& request);
// The steps after the memo is loaded and the destination checked: the content, then the writer.
ExportOutcome publish_export_content(const std::filesystem::path& data_dir, const core::json::Value& memo,
                                     const RecordingExportRequest& request);

// "  " × depth, "- ", the label and a newline, then the children one level deeper; at most depth 4.
std::string mindmap_outline(const core::json::Value& node, int depth = 0);
// True unless `revision` is an unsigned integer equal to `expected`.
bool revision_differs(const core::json::Value& object, uint64_t expected);

}  // namespace workspace

#pragma once
// Translated and bilingual transcript export: checks that the chosen translation is current,
// puts each translated segment in place of the recording's own, and renders the copy with the
// renderers of the source-language export (handed in, as they live above translation).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace translation {

inline constexpr std::string_view kSelectTranslation = "Select a translation to export";
inline constexpr std::string_view kTranslationOutOfDate = "Translation is out of date. Update it before exporting.";
inline constexpr std::string_view kChooseTxtOrSrt = "Choose TXT or SRT for a translated transcript";
inline constexpr std::string_view kTranscriptUnavailable = "Transcript is unavailable";
inline constexpr std::string_view kTranslationIncomplete = "Translation is incomplete";

struct ExportRenderers {
  // The timed-export check: a message when subtitles cannot be made for the memo.
  std::function<core::Result<std::optional<std::string>>(const core::json::Value& memo)> timed_export_blocker;
  std::function<std::string(const core::json::Value& memo)> subrip;
  std::function<std::string(const core::json::Value& memo)> plain_text;
};

// `options`: {mode "translated" or "bilingual", translation_id, source_hash, translation_revision}.
core::Result<std::string> export_translated_transcript(storage::Connection& conn, const core::json::Value& memo,
                                                       const core::json::Value& options, std::string_view format,
                                                       const ExportRenderers& renderers);

}  // namespace translation

#pragma once
// The export that redaction works on, split into surfaces (named pieces of text searched,
// protected and edited one by one), for the three exports that can be redacted: the transcript as
// plain text, the transcript as SRT subtitles and a saved summary as Markdown. The file text is
// put back together from the surfaces and the texts written in their place.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction {

struct ExportSelection {
  std::string kind = "transcript";
  std::string format = "txt";
  bool include_sources = false;
  std::string summary_id;
  std::string locale = "en";
};

// The review request's selection with its defaults ("md" for a summary without a format).
ExportSelection read_export_selection(const core::json::Value& body);

// {kind, format, title, surfaces}; the caller holds the writer lock.
core::Result<core::json::Value> build_export_document(storage::Connection& conn, const core::json::Value& memo,
                                                      const ExportSelection& selection);

// The file text from the surfaces and one written text per surface.
std::string render_export_text(std::span<const core::json::Value> surfaces, std::span<const std::string> texts,
                               std::string_view format, bool with_notice, std::string_view notice);
// "HH:MM:SS,mmm" of a number of seconds (anything else, negative or NaN: 0).
std::string srt_timestamp(const core::json::Value& seconds);

}  // namespace redaction

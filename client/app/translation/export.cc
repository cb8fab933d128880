/*
 * Exports a translation by checking its record against the memo and the caller's options, then
 * putting the translated text into a copy of the memo and rendering that copy. The checks run from
 * the chosen id through freshness and format to the segment lists, and the first that fails
 * decides the message. Nothing is saved.
 */
#include "translation/export.h"

#include "core/json.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;

core::Result<std::string> export_translated_transcript(storage::Connection& conn, const Value& memo,
                                                       const Value& options, std::string_view format,
                                                       const ExportRenderers& renderers) {
  auto id = core::json::as_string(member(options, "translation_id"));
  if (!id) return core::fail(std::string(kSelectTranslation));
  const Value record = TRY(workspace_database::load_record(conn, kRecordKind, *id));
  const Value source = TRY(transcript_translation_source(memo));
  const std::string hash = content_hash_without_revision(source);

  // Equal as JSON values: a revision of 3.0 is not the revision 3.
  using core::json::strict_equal;
  // The record must match the transcript as it is now, and the options must match the record: a
  // caller holding revision 3 when the record is at 4 is told it is out of date.
  const bool current = strict_equal(member(record, "memo_id"), member(memo, "id")) &&
                       member(record, "status") == "ready" && member(record, "source_hash") == hash &&
                       strict_equal(member(options, "source_hash"), member(record, "source_hash")) &&
                       strict_equal(member(options, "translation_revision"), member(record, "revision"));
  if (!current) return core::fail(std::string(kTranslationOutOfDate));
  if (member(record, "object") != "transcript" || (format != "txt" && format != "srt"))
    return core::fail(std::string(kChooseTxtOrSrt));

  Value copy = memo;
  if (!member(copy, "segments").is_array()) return core::fail(std::string(kTranscriptUnavailable));
  const Value& translated = member(record, "segments");
  if (!translated.is_array()) return core::fail(std::string(kTranslationIncomplete));
  // Any other mode, or none, exports the translation alone.
  const bool bilingual = member(options, "mode") == "bilingual";
  for (Value& segment : copy["segments"]) {
    const Value* match = nullptr;
    // Matched by id, not by position, so the order of the translated list does not matter; the
    // first match wins.
    for (const Value& t : translated)
      if (strict_equal(member(t, "source_id"), member(segment, "id"))) {
        match = &t;
        break;
      }
    // A blank segment the job skipped has no translation either: the export is incomplete.
    if (!match) return core::fail(std::string(kTranslationIncomplete));
    const std::string own(core::json::as_string(member(segment, "text")).value_or(""));
    const std::string text(core::json::as_string(member(*match, "text")).value_or(""));
    if (segment.is_object()) {
      segment["text"] = bilingual ? own + "\n" + text : text;
      // These members describe the original wording and would not fit the replaced text.
      segment.erase("words");
      segment.erase("spans");
      segment.erase("speaker_alignment_source");
    }
  }
  if (format == "srt") {
    if (renderers.timed_export_blocker) {
      // Asked about the original memo, since the copy has already lost its word data.
      auto blocker = TRY(renderers.timed_export_blocker(memo));
      if (blocker) return core::fail(std::move(*blocker));
    }
    return renderers.subrip(copy);
  }
  return renderers.plain_text(copy);
}

}  // namespace translation

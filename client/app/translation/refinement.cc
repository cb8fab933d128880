/*
 * Translates a memo's transcript records again from the given segments and returns the updated
 * records without saving them. Each non-blank segment is cut into passages, translated in order
 * and joined back into one output segment. An error or a pause ends the call with a failure and
 * drops what was computed, so the caller receives the full list or none. Each record keeps the job
 * token it was listed with, which the later adoption relies on to notice a change.
 */
#include "translation/refinement.h"

#include "core/unicode.h"
#include "translation/language.h"
#include "translation/passages.h"
#include "translation/records.h"

namespace translation {

using core::json::member;
using core::json::Value;

core::Result<std::vector<Value>> refine_bilingual_transcript(workspace_database::WorkspaceWriter& writer,
                                                             const Value& memo, const std::vector<Value>& segments,
                                                             const RefinementPorts& ports) {
  std::vector<Value> refined;
  // Only the JSON boolean true enables refinement; a missing value, 1 or "true" does not.
  const Value& enabled = member(member(member(member(memo, "recording"), "live_transcript"), "translation"), "enabled");
  if (segments.empty() || enabled != true) return refined;

  std::vector<Value> records;
  {
    // The enclosing block releases the writer lock before any translation starts; otherwise other
    // writers would wait for the whole model run.
    auto held = TRY(workspace_database::lock_writer_checked(writer));
    records = TRY(list_memo_translations(held.connection(), core::json::member_text(memo, "id")));
  }
  for (Value& record : records) {
    if (!core::json::text_is(member(record, "object"), "transcript")) continue;
    auto requested_model = core::json::as_string(member(record, "requested_model"));
    // The model the record was requested with takes precedence over the current preference.
    const std::string model = requested_model ? std::string(*requested_model)
                              : ports.preferred_model ? ports.preferred_model()
                                                      : std::string(kFallbackModel);
    auto target_text = core::json::as_string(member(record, "target_language"));
    const std::string target = target_text ? std::string(*target_text) : "auto";

    Value out = Value::array();
    std::string joined_all;
    for (const Value& segment : segments) {
      // Asked between segments only, so a segment already under way is finished before the call
      // gives way.
      if (ports.paused && ports.paused()) return core::fail(std::string(kRefinementYielded));
      const std::string text = core::json::member_text(segment, "text");
      // Blank segments produce no output, so positions in `out` can differ from those in
      // `segments`; `source_id` is the link back.
      if (core::unicode::is_blank(text)) continue;
      // Resolved for each segment from its own text, so each output segment records its own
      // language pair.
      const LanguagePair pair = TRY(resolve_language_pair(text, target));
      std::string joined;
      for (const std::string& passage : split_translation_passages(text)) {
        if (!ports.translate) return core::fail(std::string(kRuntimeCouldNotStart));
        TranslationOutput translated = TRY(ports.translate(
            TranslationRequest{passage, pair.target, model, "", false, std::make_shared<core::CancelFlag>()}));
        // Passages are joined by one newline and segments by a blank line: passages A and B of one
        // segment followed by segment C give "A\nB\n\nC".
        if (!joined.empty()) joined += "\n";
        joined += translated.text;
      }
      record["model"] = model;
      // Tests `out`, not the joined text, so the separator appears even after a segment whose
      // translation is empty, matching how edit_translation rebuilds the text. It must run before
      // the push below.
      if (!out.empty()) joined_all += "\n\n";
      joined_all += joined;
      out.push_back(Value{{"id", core::json::write_compact(member(segment, "id"))},
                          {"source_id", member(segment, "id")},
                          {"start", member(segment, "start")},
                          {"end", member(segment, "end")},
                          {"source_text", text},
                          {"text", joined},
                          {"source_language", pair.source},
                          {"target_language", pair.target},
                          {"finalized", true}});
    }
    record["segments"] = std::move(out);
    record["text"] = joined_all;
    record["status"] = "ready";
    record["origin"] = "bilingual-refinement";
    refined.push_back(std::move(record));
  }
  return refined;
}

}  // namespace translation

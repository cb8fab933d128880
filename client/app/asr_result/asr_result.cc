/*
 * Segments get a recognition record here, and summaries later read it to decide what to use.
 * prepare_segment supplies a default record that permits summaries, and annotate_edited_segment
 * swaps it for a blocking one when an editor enters an unclear-speech marker. any_summary_eligible
 * and summary_source then apply the same eligibility test, one to see whether something usable is
 * left and the other to filter the document.
 */
#include "asr_result/asr_result.h"

#include <string>

#include "core/unicode.h"
#include "locale/catalogue.h"

namespace asr_result {

Json unverified_record() {
  return Json{{"contract", kContract},
              {"state", "unverified-transcription"},
              {"summary_eligible", true},
              {"confidence", "unknown"},
              {"acoustic_evidence", {{"state", "unknown"}, {"overlap", "unknown"}}}};
}

Json unintelligible_record(bool overlap) {
  return Json{{"contract", kContract},
              {"state", "unintelligible"},
              {"reason", "human-annotation"},
              {"summary_eligible", false},
              {"confidence", "unknown"},
              {"acoustic_evidence", {{"state", "unintelligible"}, {"basis", "human-annotation"}, {"overlap", overlap}}}};
}

// A null segment becomes an object holding just the default record; other non-objects are left
// alone. An existing record that is not null is kept.
std::optional<Json> prepare_segment(Json& segment) {
  if (!segment.is_object()) {
    if (segment.is_null()) segment = Json{{"recognition", unverified_record()}};
    return std::nullopt;
  }
  auto rec = segment.find("recognition");
  if (rec == segment.end() || rec->is_null()) segment["recognition"] = unverified_record();
  auto ev = segment.find("_asr_evidence");
  if (ev == segment.end()) return std::nullopt;
  // Moved out before the erase, which invalidates `ev`.
  Json evidence = std::move(*ev);
  segment.erase("_asr_evidence");
  // A missing key is copied as null: a segment with "id" 4, "start" 1.5 and no "end" yields
  // evidence with "segment_id" 4, "start" 1.5 and "end" null.
  auto copy = [&](const char* key) { return segment.contains(key) ? segment[key] : Json(nullptr); };
  if (evidence.is_object()) {
    evidence["segment_id"] = copy("id");
    evidence["start"] = copy("start");
    evidence["end"] = copy("end");
  }
  return evidence;
}

// Both detection flags are false and the list of checks is empty whatever the arguments; only mode
// and runtime vary.
Json result_contract(std::string_view mode, std::string_view runtime) {
  return Json{{"contract", kContract},
              {"mode", mode},
              {"runtime", runtime},
              {"confidence", "unknown"},
              {"intelligibility_detection", false},
              {"overlap_detection", false},
              {"recovery", "provider-default-v1"},
              {"implemented_checks", Json::array()}};
}

namespace {

// Only an explicit boolean false excludes a segment. A missing record, a missing flag or a flag of
// another type counts as eligible.
bool eligible(const Json& segment) {
  if (!segment.is_object()) return true;
  auto rec = segment.find("recognition");
  if (rec == segment.end() || !rec->is_object()) return true;
  auto flag = rec->find("summary_eligible");
  return flag == rec->end() || !flag->is_boolean() || flag->get<bool>();
}

}  // namespace

void annotate_edited_segment(Json& segment, std::string_view text) {
  // The old record described the text before the edit, so it goes even when no marker matches.
  if (segment.is_object()) segment.erase("recognition");
  const std::string_view t = core::unicode::trim(text);
  static constexpr std::string_view kLanguages[] = {"en", "zh-CN", "ru"};
  static constexpr std::string_view kKeys[] = {"recording.transcript.unintelligible",
                                               "recording.transcript.unintelligibleOverlap"};
  // The index serves twice: it picks the marker's key and tells whether the record reports
  // overlapping speech.
  for (int overlap = 0; overlap < 2; ++overlap) {
    for (auto lang : kLanguages) {
      // The whole trimmed text must equal the marker; a marker inside a longer sentence does not
      // count.
      if (locale::translate(lang, kKeys[overlap]) == t) {
        if (segment.is_object() || segment.is_null()) segment["recognition"] = unintelligible_record(overlap == 1);
        return;
      }
    }
  }
}

// False needs a non-empty array in which every segment is excluded. The "mindmap" template, an
// empty list and a value that is not an array all give true.
bool any_summary_eligible(std::string_view template_id, const Json& segments) {
  if (template_id == "mindmap") return true;
  if (!segments.is_array() || segments.empty()) return true;
  for (const auto& s : segments)
    if (eligible(s)) return true;
  return false;
}

Json summary_source(const Json& document) {
  Json out = document;
  if (out.is_object()) {
    auto it = out.find("source_segments");
    if (it != out.end() && it->is_array()) {
      Json kept = Json::array();
      // Moving is fine because `it` points into the copy; the caller's document stays intact, and
      // the kept segments stay in order.
      for (auto& s : *it)
        if (eligible(s)) kept.push_back(std::move(s));
      *it = std::move(kept);
    }
  }
  return out;
}

}  // namespace asr_result

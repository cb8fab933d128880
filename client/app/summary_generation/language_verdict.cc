/*
 * Builds the document's language record by rendering the sections and comparing their script with
 * the one expected for the request. The review flag and the record's final status come from the
 * same comparison.
 */
#include "summary_generation/language_verdict.h"

#include "core/unicode.h"
#include "summary_generation/prompt_assembly.h"
#include "summary_generation/section_markdown.h"

namespace summary_generation {

namespace json = core::json;
using json::Value;

Value project_repair_attempts(const Value& repairs) {
  Value out = Value::array();
  // Anything but an array gives an empty list, so the record's `repair_attempts` member is an
  // array in either case.
  if (!repairs.is_array()) return out;
  for (const auto& r : repairs) {
    Value row = Value::object();
    for (const char* name : {"source_part", "expected_language", "status"}) row[name] = json::member(r, name);
    out.push_back(std::move(row));
  }
  return out;
}

LanguageVerdict output_language_verdict(const Value& request, const Value& sections, const Value& repairs) {
  const auto expected = target_script_language(request);
  bool failed = false;
  if (auto rendered = render_sections_markdown(sections)) failed = script_mismatch(rendered->markdown, expected);
  const Value& language = json::member(request, "language");
  // A language that is missing, not a string, blank or "auto" in any letter case counts as
  // automatic.
  const bool automatic = !language.is_string() || core::unicode::trim(language.get<std::string>()).empty() ||
                         core::unicode::to_lower(language.get<std::string>()) == "auto";
  LanguageVerdict v;
  v.needs_review = failed;
  // A mismatch decides the final status first. Without one, the status is "script-matched" if a
  // script was expected and "unverified" if none was.
  v.record = {
      {"version", 1},
      {"source_requested", language},
      {"detection_method", automatic ? "strong-source-script-v2" : "explicit-output-choice"},
      {"expected_language", expected ? Value(*expected) : Value()},
      {"final_status", failed ? "needs_review" : expected ? "script-matched" : "unverified"},
      {"semantic_verification", false},
      {"repair_attempts", project_repair_attempts(repairs)},
  };
  return v;
}

}  // namespace summary_generation

/*
 * Builds the list of notes that tells a reader what the automatic checks did and did not cover.
 * Fixed sentences, the caller's wording, the detected languages and the outcome of the privacy
 * model are added in a set order. The first two notes and the closing one are present in every
 * result.
 */
#include "redaction/coverage_notes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace redaction {

namespace json = core::json;

std::vector<std::string> coverage_notes(const json::Value& model_status, const TextLanguages& languages,
                                        const CoverageWording& wording) {
  std::vector<std::string> notes{
      "Format rules detect some email, phone, amount, account, ID, credential, private-link, address and organization "
      "patterns. They do not establish complete coverage of any category or language.",
      std::string(wording.person)};
  for (auto line : wording.scope) notes.emplace_back(line);
  if (!languages.languages.empty())
    notes.push_back(fmt::format("Detected text language(s): {}.", fmt::join(languages.languages, ", ")));
  // At most one model note is added; a missing or different status adds none.
  const std::string status = json::member_text(model_status, "status");
  const auto reason = json::as_string(json::member(model_status, "reason"));
  if (status == "ran") {
    notes.emplace_back("A local privacy model also proposed candidates; every proposal was matched to exact source text. "
                       "Model language coverage is not verified.");
  } else if (status == "failed") {
    // The failed tail follows "complete" directly, so its wording must bring its own leading space
    // or punctuation. The absent tail below gets a space added for it.
    notes.push_back(fmt::format("The local privacy model did not complete ({}). Results are not complete{}.",
                                reason.value_or("unknown error"), wording.failed_tail));
  } else if (status == "skipped") {
    notes.emplace_back(reason ? std::string(*reason) : "The local privacy model was skipped.");
  } else if (status == "not-configured") {
    std::string line = "No local privacy model is selected, so model-only categories (for example names absent from your "
                       "speaker list) are not automatically checked.";
    if (!wording.absent_tail.empty()) line.append(" ").append(wording.absent_tail);
    notes.push_back(std::move(line));
  }
  // Independent of the language list above: a text can have detected languages and still contain
  // an unverified script, and then both notes appear.
  if (languages.undetermined_language)
    notes.emplace_back("Some text uses a script the automatic checkers have not been verified for; it may not be fully checked.");
  notes.emplace_back(wording.closing);
  return notes;
}

}  // namespace redaction

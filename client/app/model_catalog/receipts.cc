/*
 * Checks receipts of model choices and writes them to the runtime journal under the "pipeline"
 * category. Both entry points test the fixed word lists and the operation id first, then the model
 * id, and record last. A receipt that fails any check therefore returns an error and leaves no
 * journal entry.
 */
#include "model_catalog/receipts.h"

#include <algorithm>
#include <string>

#include "core/journal.h"
#include "core/uuid.h"
#include "model_catalog/speech_entry.h"
#include "model_documents/model_documents.h"

namespace model_catalog {

namespace {

// Compares whole strings exactly, so "Opened" does not match "opened". N is deduced from the
// array, so a word added to a list needs no count changed.
template <size_t N>
bool one_of(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Searches the languages of all built-in speech models together, not those of one model: if one
// lists "en" and another "fr", both codes pass for either model. Entries without a language array
// are passed over.
bool offered_language(std::string_view code) {
  for (const auto& m : model_documents::built_in_speech_models()) {
    const auto& langs = core::json::member(m, "languages");
    if (langs.is_array())
      for (const auto& l : langs)
        if (core::json::as_string(l) == code) return true;
  }
  return false;
}

}  // namespace

core::Status record_transcription_choice(std::string_view phase, std::string_view operation_id,
                                         std::string_view model_id, std::string_view language) {
  static constexpr std::string_view kPhases[] = {"opened",    "failed",    "blocked",   "changed",  "settings",
                                                 "deferred",  "confirmed", "cancelled", "submitted"};
  if (!one_of(phase, kPhases) || !core::Uuid::parse(operation_id))
    return core::fail("Invalid transcription choice receipt");
  // The entry itself is not used; the lookup serves to reject an unknown model id with its own
  // error.
  TRY(speech_model_entry(model_id));
  if (!offered_language(language)) return core::fail("Invalid language");
  runtime_journal::record("pipeline", "transcription_choice",
                          {{"operation_id", std::string(operation_id)},
                           {"model_id", std::string(model_id)},
                           {"language", std::string(language)},
                           {"phase", std::string(phase)}});
  return {};
}

core::Status record_batch_selection_receipt(std::string_view model_id, std::string_view operation_id,
                                            std::string_view outcome, uint64_t elapsed_ms,
                                            std::optional<std::string_view> reason_code) {
  static constexpr std::string_view kOutcomes[] = {"failed", "started", "success"};
  static constexpr std::string_view kReasons[] = {"other", "cancelled", "timeout"};
  // The reason is optional and is checked against the list when present. It is not compared with
  // the outcome, so "failed" without a reason is accepted.
  if (!core::Uuid::parse(operation_id) || !one_of(outcome, kOutcomes) || (reason_code && !one_of(*reason_code, kReasons)))
    return core::fail("Invalid model selection receipt");
  TRY(speech_model_entry(model_id));
  // elapsed_ms is recorded as received, with no range check, and an absent reason is written as
  // JSON null, so the key is present in every entry.
  runtime_journal::record("pipeline", "batch_model_selection",
                          {{"operation_id", std::string(operation_id)},
                           {"model_id", std::string(model_id)},
                           {"outcome", std::string(outcome)},
                           {"elapsed_ms", elapsed_ms},
                           {"reason_code", reason_code ? nlohmann::json(std::string(*reason_code)) : nlohmann::json()}});
  return {};
}

}  // namespace model_catalog

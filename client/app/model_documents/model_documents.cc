/*
 * Turns the bundled speech and licence texts into parsed documents and, from those, into the lists
 * of model ids that a journal record may name. Text flows from the accessors through parse_or_stop
 * into tables held in core::Lazy, text_ids pulls the ids out, and is_known_journal_model_id
 * searches the results. A bundled document that is malformed or has the wrong shape stops the
 * program, since it is part of the build and there is nothing to fall back on. The tables are
 * shared by all callers and handed out as const references that stay valid for the life of the
 * process.
 */
#include "model_documents/model_documents.h"

#include <algorithm>

#include "core/lazy.h"
#include "core/regex.h"

namespace model_documents {

namespace json = core::json;

namespace {

// Depends on core::fatal_builtin not returning: after a failed parse there is no value in parsed
// for the last line to take. The message passed in tells which document was at fault, and the
// parser's own error is added as the detail.
json::Value parse_or_stop(std::string_view text, const char* fatal_message) {
  auto parsed = json::parse(text);
  if (!parsed) core::fatal_builtin(fatal_message, parsed.error().message);
  // *parsed is an lvalue, so without std::move the whole document tree would be copied on return.
  return std::move(*parsed);
}

// The tables below are never destroyed: the journal's field checks read them, and records may come
// from any thread while the process exits, after its static objects are gone.

const json::Value& parsed_speech_inventory() {
  // The static is only a reference to a heap object that is never deleted, so no destructor is
  // registered to run at exit. A plain static Lazy would be destroyed then, and a late caller
  // would read a dead object. The language runs this initialiser once even if several threads
  // arrive together.
  static const auto& doc = *new core::Lazy<json::Value>([] {
    auto v = parse_or_stop(speech_inventory_text(), "bundled speech inventory");
    // text_ids returns an empty list for anything but an array, so without this check a document
    // of the wrong shape would quietly make the speech ids unknown instead of stopping the
    // program.
    if (!v.is_array()) core::fatal_builtin("bundled speech inventory", "not an array");
    return v;
  });
  return doc.get();
}

}  // namespace

// Collects the text "id" of each entry in document order, keeping duplicates and skipping entries
// whose id is missing or not text. A value that is not an array gives an empty list, so callers
// that need to tell the two apart check first. The ids are copied into strings of their own, so
// the result may outlive the list.
std::vector<std::string> text_ids(const json::Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (auto id = json::as_string(json::member(entry, "id"))) out.emplace_back(*id);
  return out;
}

// Returns the same parsed document that journal_speech_model_ids draws its ids from, so the models
// offered and the speech ids accepted cannot drift apart.
const json::Value& built_in_speech_models() { return parsed_speech_inventory(); }

// With the bundled text the list is large-v3-turbo-q5_0, large-v3-q5_0, small-q5_1. Building it
// goes through parsed_speech_inventory, so a bad speech document also stops the program from here.
const std::vector<std::string>& journal_speech_model_ids() {
  static const auto& ids =
      *new core::Lazy<std::vector<std::string>>([] { return text_ids(parsed_speech_inventory()); });
  return ids.get();
}

// Checks only that the text parses; the check that "models" is an array is made in
// journal_licensed_model_ids, on that function's own copy.
const json::Value& model_license_inventory() {
  static const auto& doc = *new core::Lazy<json::Value>(
      [] { return parse_or_stop(model_license_inventory_text(), "bundled model licenses"); });
  return doc.get();
}

// Parses the text afresh instead of using model_license_inventory, and under a different message,
// so a fatal stop shows which of the two paths met the error. The document is local to the lambda
// and is gone once the ids have been copied out.
const std::vector<std::string>& journal_licensed_model_ids() {
  static const auto& ids = *new core::Lazy<std::vector<std::string>>([] {
    auto doc = parse_or_stop(model_license_inventory_text(), "bundled model license inventory");
    const auto& models = json::member(doc, "models");
    // Without this stop, a missing or misshapen "models" would yield an empty list, and ids such
    // as qwen3.5-4b would be refused as unknown.
    if (!models.is_array()) core::fatal_builtin("bundled model license inventory", "models array");
    return text_ids(models);
  });
  return ids.get();
}

// Matches exactly and with regard to case, by a linear search that suits lists this short.
bool is_known_journal_model_id(std::string_view id) {
  auto in = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // Tried from left to right, ending at the first match: small-q5_1 is found in the speech list,
  // qwen3.5-4b only in the licence list. "whisper-1" is in neither bundled document, so it is
  // accepted by this literal alone; dropping it would make records with that id unknown.
  return in(journal_speech_model_ids()) || id == "whisper-1" || in(journal_licensed_model_ids());
}

}  // namespace model_documents

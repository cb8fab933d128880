#pragma once
// The model documents compiled into the program (the speech inventory, the model licence
// inventory, the integration manifest) and the forms every layer reads of them: the speech models
// as parsed and the model ids the journal admits. Parsed once on first use; any thread may read
// them. It reads nothing from disk or the network and depends on no other module.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "model_documents/inventory_documents.h"

namespace model_documents {

// The speech inventory's array of model objects, as parsed.
const core::json::Value& built_in_speech_models();
// The text "id" of every speech model, in order.
const std::vector<std::string>& journal_speech_model_ids();
// The whole licence inventory.
const core::json::Value& model_license_inventory();
// The text "id" of every entry of "models", in order.
const std::vector<std::string>& journal_licensed_model_ids();
// Skips entries without a text "id".
std::vector<std::string> text_ids(const core::json::Value& list);
// The runtime journal's model-id test: a speech inventory id, "whisper-1" or a licensed model id.
bool is_known_journal_model_id(std::string_view id);

}  // namespace model_documents

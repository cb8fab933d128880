#pragma once
// The three JSON documents compiled into the program: the speech inventory (the Whisper models
// offered), the model licence inventory (provenance and licences of every managed model) and the
// integration manifest (of which the program reads the diarisation package and the Ask AI list).
#include <string_view>

namespace model_documents {

std::string_view speech_inventory_text();         // SPEECH_INVENTORY_TEXT
std::string_view model_license_inventory_text();  // MODEL_LICENSE_INVENTORY_TEXT
std::string_view integration_manifest_text();     // INTEGRATION_MANIFEST_TEXT

}  // namespace model_documents

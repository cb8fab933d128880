#pragma once
// Makes a catalogue model usable: the runtime it needs first, then missing projector and weights
// downloaded into partial files, moved into place and verified.
#include <string_view>

#include "ask_ai_models/catalog.h"
#include "core/error.h"

namespace app {
struct App;
}

namespace ask_ai_models {

// The download address of a file of the model: the hub's resolve path for hub assets, the managed
// mirror's "gemma-4-e4b/<revision>/<file>" for the managed asset.
std::string file_address(const LocalModelEntry& entry, std::string_view file);

core::Status install_projector(app::App& app, std::string_view model_id);
core::Status install_model_files(app::App& app, const LocalModelEntry& entry);

}  // namespace ask_ai_models

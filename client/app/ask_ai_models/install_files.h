#pragma once
// Makes a catalogue model usable: the runtime it needs first, then missing projector and weights
// downloaded into partial files, moved into place and verified.
#include <string_view>

#include "ask_ai_models/catalog.h"
#include "asset_download/guard.h"
#include "core/error.h"

namespace ask_ai_models {

// The download address of a file of the model: the hub's resolve path for hub assets, the managed
// mirror's "gemma-4-e4b/<revision>/<file>" for the managed asset.
std::string file_address(const LocalModelEntry& entry, std::string_view file);

// Progress goes to the windows through `emit`.
core::Status install_projector(const asset_download::EventEmitter& emit, std::string_view model_id);
core::Status install_model_files(const asset_download::EventEmitter& emit, const LocalModelEntry& entry);

}  // namespace ask_ai_models

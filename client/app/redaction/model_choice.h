#pragma once
// The privacy model's selection (the preference `redaction_model`) and whether it can run: the
// routes GET and PUT memos/{id}/redaction/model. Selecting downloads, installs or starts nothing.
// Both run on the router's connection under its writer hold.
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction {

struct ModelChoiceServices {
  // Whether the id is a catalogue answer model (false: embedding); the catalogue's error otherwise.
  std::function<core::Result<bool>(std::string_view model_id)> is_answer_model;
  // The model's installed, verified files, or the catalogue's text for what is wrong.
  std::function<core::Status(std::string_view model_id)> resolve_installed;
  // Whether the managed language-model runtime package is installed.
  std::function<core::Result<bool>()> runtime_installed;
};

// Over the model catalogue, the model storage and the runtime packages.
ModelChoiceServices default_model_choice_services();

// {selected, weights_ready, runtime_ready, ready, reason}
core::Result<core::json::Value> privacy_model_readiness(storage::Connection& conn, const ModelChoiceServices& services);
// {ok: true, selected}; nothing is stored when a check fails.
core::Result<core::json::Value> select_privacy_model(storage::Connection& conn, const ModelChoiceServices& services,
                                                     const core::json::Value& body);

}  // namespace redaction

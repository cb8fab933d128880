#pragma once
// The speech models as batch models: role checks over the built-in inventory, verification of a
// model's files, and the rules that pick the batch model in effect (the user's fixed choice, else
// the language's recommendation or the fixed fallback, else another installed model).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "local_ai_models/file_hash.h"

namespace model_catalog {

inline constexpr std::string_view kFallbackBatchModel = "large-v3-turbo-q5_0";
inline constexpr std::string_view kChooseBatchModel = "Choose a supported batch transcription model";
inline constexpr std::string_view kAsrRuntimeNotInstalled = "Local ASR runtime is not installed; download it in Settings";

bool is_whisper_model(std::string_view id);
// role "batch" and choice_visible not exactly false.
bool is_batch_model(std::string_view id);
// <storage root>/models/whisper, the same folder for every speech model.
core::Result<std::filesystem::path> speech_model_dir(std::string_view id);
// Verifies every asset of the model (one hash per path, size and modification time).
core::Result<std::filesystem::path> verify_speech_model(std::string_view id, const local_ai_models::ContinueCheck& check);

struct BatchChoice {
  std::string id;
  bool fallback = false;
};

// `verify` answers whether a speech model is installed and verified; the default verifies.
using SpeechVerifier = std::function<bool(std::string_view id)>;

std::optional<std::string> stored_batch_override(const core::json::Value& preferences);
std::string candidate_batch_model(const core::json::Value& preferences, std::string_view locale);
BatchChoice effective_batch_model(const core::json::Value& preferences, std::string_view locale,
                                  const SpeechVerifier& verify = {});
// May the model be used or fixed as the batch model now: a batch model, verified, with the
// speech runtime installed.
core::Status validate_batch_model(std::string_view id);
// From the stored preferences through a connection of its own; never fails.
std::string select_batch_model();

}  // namespace model_catalog

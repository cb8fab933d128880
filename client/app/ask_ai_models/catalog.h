#pragma once
// The built-in catalogue of local language models: six answer models and two embedding models,
// each one GGUF weights file served by llama-server. Every lookup goes through `catalog_entry`,
// which first makes sure the one-time check against the integration manifest's copy passed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "local_ai/hardware_profile_record.h"
#include "model_inventories/local_model_registry.h"

namespace ask_ai_models {

inline constexpr std::string_view kUnknownModel = "Unknown local Ask AI model";
inline constexpr std::string_view kNoMultimodal =
    "This answer model does not support audio or images. Choose Gemma 4 E4B or remove the attachments.";
inline constexpr std::string_view kChooseManagedAnswerModel = "Choose an application-managed answer model";
inline constexpr std::string_view kUnsupportedDevice = "Local AI is not supported on this device";
inline constexpr std::string_view kNeedsCapableDevice = "This answer model requires a more capable device";
inline constexpr std::string_view kNoEmbeddings = "Model does not provide embeddings";

inline constexpr std::string_view kDefaultAnswerModel = "qwen3.5-4b";
inline constexpr std::string_view kRetrievalEmbeddingModel = "qwen3-embedding-0.6b";
inline constexpr std::string_view kExperimentalEmbeddingModel = "embeddinggemma-2";
inline constexpr std::string_view kManagedGemmaModel = "gemma-4-e4b";

struct InferenceSpec {
  std::string_view backend;
  uint64_t context_tokens = 0;
  uint64_t batch_size = 0;
  uint64_t ubatch_size = 0;
  bool chat_template = false;
  std::optional<std::string_view> reasoning;
};

struct EmbeddingSpec {
  uint64_t dimensions = 0;
  std::string_view pooling;
  std::string_view query_prefix;
  std::string_view preprocessing_version;
  std::string_view pipeline_version;
};

struct ProjectorSpec {
  std::string_view file;
  uint64_t size_bytes = 0;
  std::string_view sha256;
};

enum class ModelRole { Answer, Embedding };
enum class AssetSource { HuggingFace, ManagedGemma };

// Every text is a constant of the program; entries are copied freely.
struct LocalModelEntry {
  std::string_view id;
  std::string_view name;
  std::string_view display_name;
  std::string_view variant;
  std::string_view license;
  std::string_view repository;
  std::string_view revision;
  std::string_view file;
  std::string_view sha256;
  uint64_t size_bytes = 0;
  std::optional<std::string_view> quality_tier;
  InferenceSpec inference;
  std::optional<EmbeddingSpec> embedding_spec;
  bool summary_supported = false;
  ModelRole role = ModelRole::Answer;
  bool choice_visible = false;
  bool requires_capable_device = false;
  AssetSource asset_source = AssetSource::HuggingFace;
};

// The eight entries in catalogue order, without the inventory check (for the check itself and
// for lists that must not fail).
const std::array<LocalModelEntry, 8>& catalog_entries();

// For tests: one entry's weights file, size and digest replaced while it lives, so that a small
// file a test serves installs and verifies. The inventory check keeps comparing the built-in
// catalogue. Made and dropped while nothing else reads the catalogue.
class ScopedCatalogFile {
 public:
  ScopedCatalogFile(std::string_view model_id, std::string file, uint64_t size_bytes, std::string sha256);
  ~ScopedCatalogFile();
  ScopedCatalogFile(const ScopedCatalogFile&) = delete;
  ScopedCatalogFile& operator=(const ScopedCatalogFile&) = delete;

 private:
  std::string file_;
  std::string sha256_;
  size_t index_ = SIZE_MAX;
};

// "Unknown local Ask AI model", or the inventory check's text for every id while it failed.
core::Result<LocalModelEntry> catalog_entry(std::string_view model_id);
// The entry of an answer model: the lookup's text for an unknown id, "Choose an application-managed
// answer model" for an embedding model. Device tiers are the capability gate's business.
core::Result<LocalModelEntry> answer_model_entry(std::string_view model_id);
// Independent of the inventory check.
core::Result<ProjectorSpec> projector_spec(std::string_view model_id);
// `stage`: "model_runtime", "summary", "settings" or "ask_ai".
core::Result<LocalModelEntry> answer_model_capability_gate(std::string_view model_id, std::string_view stage);
// As above with the device tier from `tier` (resolved on every call, never for embedding models).
core::Result<LocalModelEntry> answer_model_capability_gate(std::string_view model_id, std::string_view stage,
                                                           const std::function<local_ai::CapabilityTier()>& tier);
// The SHA-256 of the compact, key-sorted identity object of an embedding model.
core::Result<std::string> model_identity_digest(const LocalModelEntry& entry);

nlohmann::json inference_spec_json(const InferenceSpec& inference);
nlohmann::json embedding_spec_json(const EmbeddingSpec& embedding);
// The registry form compared with the integration manifest.
nlohmann::json list_models_json(const LocalModelEntry& entry);

std::string_view role_name(ModelRole role);
std::string_view asset_source_name(AssetSource source);

// <storage root>/models/<id>/<file>; the storage root's error passes through.
core::Result<std::filesystem::path> model_dir(const LocalModelEntry& entry);
core::Result<std::filesystem::path> weights_path(const LocalModelEntry& entry);
// The weights path with ".download" appended; for the managed asset an older partial name
// ("<stem>.download") wins while it holds more saved bytes that still fit.
core::Result<std::filesystem::path> weights_partial_path(const LocalModelEntry& entry);
// The projector in the model folder, and its partial download ("<stem>.gguf.download").
core::Result<std::filesystem::path> projector_path(std::string_view model_id);
core::Result<std::filesystem::path> projector_partial_path(std::string_view model_id);

// The catalogue as the local model registry the inventory check compares.
std::vector<model_inventories::LocalModelRegistryEntry> registry_entries();

}  // namespace ask_ai_models

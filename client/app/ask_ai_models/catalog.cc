/*
 * Keeps the fixed table of local models, answers lookups in it, and derives from an entry its JSON
 * forms, its identity digest and its paths on disk. Lookups read a changeable copy of the table,
 * while the registry list is built from the constant one, so a test override does not reach the
 * inventory comparison. The answer model lookups are layered: the plain lookup, then the role
 * check, then the device check, each adding its own refusal. Projector files sit in a separate
 * table keyed by model id, and their lookup bypasses the inventory check. The path functions only
 * compute names and create nothing.
 */
#include "ask_ai_models/catalog.h"

#include <sys/stat.h>


#include "core/digest.h"
#include "core/journal.h"
#include "core/json.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/capability_gate.h"
#include "model_inventories/inventories.h"
#include "model_inventories/local_model_registry.h"

namespace ask_ai_models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shared by all the answer models, so a change here alters the inference settings and the JSON
// form of each of them at once. The values follow the field order of InferenceSpec.
constexpr InferenceSpec kAnswerInference{"llama-server", 16384, 512, 512, true, "off"};

// Fills in what the answer models have in common: licence, inference settings, role and the
// absence of an embedding spec. The size comes before the digest in the parameters but after it in
// the entry. The three flags in a row are summary, visible and capable; the compiler would accept
// them swapped.
constexpr LocalModelEntry answer(std::string_view id, std::string_view name, std::string_view display,
                                 std::string_view variant, std::string_view repository, std::string_view revision,
                                 std::string_view file, uint64_t size, std::string_view sha256,
                                 std::optional<std::string_view> tier, bool summary, bool visible, bool capable,
                                 AssetSource source) {
  return LocalModelEntry{id,      name,  display,          variant, "Apache-2.0", repository, revision,
                         file,    sha256, size,            tier,    kAnswerInference, std::nullopt, summary,
                         ModelRole::Answer, visible, capable, source};
}

// The position of an entry matters, because the test override restores by index from this table.
// The count of 8 is repeated in the type of the active copy and of `catalog_entries`, and must
// change with it. One initialiser too few would still compile and leave a blank entry at the end.
// In both embedding entries the batch sizes equal the context size, so an input that fills the
// context still fits in one batch.
constexpr std::array<LocalModelEntry, 8> kCatalog = {
    answer("gemma-4-e4b", "Gemma 4 E4B · Q4_0", "Gemma 4 E4B", "Q4_0", "", "b8093469224f83f5c38f691eb906c380e9e63114",
           "gemma-4-E4B-it-Q4_0.gguf", 4590807392ULL,
           "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2", "balanced", true, true, false,
           AssetSource::ManagedGemma),
    answer("gemma-4-e2b", "Gemma 4 E2B · Q4_0", "Gemma 4 E2B", "Q4_0", "ggml-org/gemma-4-E2B-it-GGUF",
           "64ef033dc9f85a88f88e70cceb0a7457366bea64", "gemma-4-E2B-it-Q4_0.gguf", 2841481184ULL,
           "8e30dff3ac4c8434c49a7036fa15564bdbb6044e42bf04550bf1a096ad7e6a52", "low_spec", true, true, false,
           AssetSource::HuggingFace),
    answer("qwen3-8b", "Qwen3 8B · Q4_K_M", "Qwen3 8B", "Q4_K_M", "Qwen/Qwen3-8B-GGUF",
           "7c41481f57cb95916b40956ab2f0b139b296d974", "Qwen3-8B-Q4_K_M.gguf", 5027783488ULL,
           "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785", std::nullopt, false, false, true,
           AssetSource::HuggingFace),
    answer("qwen3.5-2b", "Qwen3.5 2B · Q4_K_M", "Qwen3.5 2B", "Q4_K_M", "unsloth/Qwen3.5-2B-GGUF",
           "f6d5376be1edb4d416d56da11e5397a961aca8ae", "Qwen3.5-2B-Q4_K_M.gguf", 1280835840ULL,
           "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223", "low_spec", true, true, false,
           AssetSource::HuggingFace),
    answer("qwen3.5-4b", "Qwen3.5 4B · Q4_K_M", "Qwen3.5 4B", "Q4_K_M", "unsloth/Qwen3.5-4B-GGUF",
           "e87f176479d0855a907a41277aca2f8ee7a09523", "Qwen3.5-4B-Q4_K_M.gguf", 2740937888ULL,
           "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", std::nullopt, true, true, false,
           AssetSource::HuggingFace),
    answer("qwen3.5-9b", "Qwen3.5 9B · Q4_K_M", "Qwen3.5 9B", "Q4_K_M", "unsloth/Qwen3.5-9B-GGUF",
           "3885219b6810b007914f3a7950a8d1b469d598a5", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464ULL,
           "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8", std::nullopt, true, false, true,
           AssetSource::HuggingFace),
    LocalModelEntry{"embeddinggemma-2",
                    "EmbeddingGemma 2 · Q8_0",
                    "EmbeddingGemma 2",
                    "Q8_0",
                    "Apache-2.0",
                    "ggml-org/embeddinggemma-2-GGUF",
                    "bfcd298762cc34d0357ece5ebdd31791a3a374d8",
                    "embeddinggemma-2-Q8_0.gguf",
                    "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135",
                    309855456ULL,
                    std::nullopt,
                    InferenceSpec{"llama-server", 8192, 8192, 8192, false, std::nullopt},
                    EmbeddingSpec{768, "mean", "task: search result | query: ", "native-media-wav16k-png-jpeg-v1",
                                  "supplementary-canonical-v1"},
                    false,
                    ModelRole::Embedding,
                    false,
                    false,
                    AssetSource::HuggingFace},
    LocalModelEntry{"qwen3-embedding-0.6b",
                    "Qwen3 Embedding 0.6B · Q8_0",
                    "Qwen3 Embedding 0.6B",
                    "Q8_0",
                    "Apache-2.0",
                    "Qwen/Qwen3-Embedding-0.6B-GGUF",
                    "370f27d7550e0def9b39c1f16d3fbaa13aa67728",
                    "Qwen3-Embedding-0.6B-Q8_0.gguf",
                    "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439",
                    639150592ULL,
                    std::nullopt,
                    InferenceSpec{"llama-server", 4096, 4096, 4096, false, std::nullopt},
                    EmbeddingSpec{1024, "last",
                                  "Instruct: Given a question about meeting recordings, retrieve relevant transcript "
                                  "passages that answer the question\nQuery: ",
                                  "snapshot-source-text-v1", "ask-ai-embedding-v1"},
                    true,
                    ModelRole::Embedding,
                    false,
                    false,
                    AssetSource::HuggingFace},
};

struct ProjectorRow {
  std::string_view id;
  ProjectorSpec file;
};
// The ids must match the catalogue's exactly. A model without a row here counts as one that takes
// neither audio nor images. The test override leaves these rows alone.
constexpr ProjectorRow kProjectors[] = {
    {"gemma-4-e4b",
     {"mmproj-gemma-4-E4B-it-Q8_0.gguf", 559874816ULL,
      "197f49a93027f9843772bd24a6a9e0be2a32a788de5a3def330e9c585d86edd1"}},
    {"gemma-4-e2b",
     {"mmproj-gemma-4-E2B-it-Q8_0.gguf", 557368064ULL,
      "9406f99c16d68cda4f1f0552192dcc99021ea1fc6d2fd50b1dc3ccf30d04b292"}},
    {"embeddinggemma-2",
     {"mmproj-embeddinggemma-2-Q8_0.gguf", 554821024ULL,
      "c4a8a52691ecef40618438928bdf9e68379b854e24166f292592353db0aab64f"}},
};


// Size of a regular file, or nothing.
std::optional<uint64_t> regular_size(const fs::path& p) {
  // `stat` follows links, so a link to a regular file gives the size of its target. A missing file
  // and a directory both give nothing.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

namespace {
// The catalogue in use: the built-in one, unless a test stood a small file in for an entry.
std::array<LocalModelEntry, 8> g_active = kCatalog;
}  // namespace

// Returns a reference to the active table itself, so a caller that holds on to it sees an override
// come and go.
const std::array<LocalModelEntry, 8>& catalog_entries() { return g_active; }

// The strings are moved into the members first, because the entry stores only views of them. That
// is also why the object cannot be copied. An unknown id leaves the index at SIZE_MAX and the
// table untouched.
ScopedCatalogFile::ScopedCatalogFile(std::string_view model_id, std::string file, uint64_t size_bytes,
                                     std::string sha256)
    : file_(std::move(file)), sha256_(std::move(sha256)) {
  for (size_t i = 0; i < g_active.size(); ++i) {
    if (g_active[i].id != model_id) continue;
    index_ = i;
    // From here on, entries copied out of the table also point into this object's strings, so such
    // a copy must not be used after the object is gone.
    g_active[i].file = file_;
    g_active[i].size_bytes = size_bytes;
    g_active[i].sha256 = sha256_;
  }
}

ScopedCatalogFile::~ScopedCatalogFile() {
  // Puts back the built-in entry, not whatever stood there before, so an entry should have one
  // override at a time. The bounds test skips an object that matched no id.
  if (index_ < g_active.size()) g_active[index_] = kCatalog[index_];
}

// Must not go through `catalog_entry`: that lookup waits on the result of the check this list is
// made for.
std::vector<model_inventories::LocalModelRegistryEntry> registry_entries() {
  std::vector<model_inventories::LocalModelRegistryEntry> out;
  for (const auto& e : kCatalog) {
    model_inventories::LocalModelRegistryEntry r;
    r.id = std::string(e.id);
    r.backend = std::string(e.inference.backend);
    r.embedding_role = e.role == ModelRole::Embedding;
    r.has_embedding_spec = e.embedding_spec.has_value();
    r.revision = std::string(e.revision);
    // An error here just means the model has no projector, and the field stays unset.
    if (auto p = projector_spec(e.id)) r.projector = model_inventories::RegistryProjector{std::string(p->file), p->size_bytes, std::string(p->sha256)};
    r.frontend_form = list_models_json(e);
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<LocalModelEntry> catalog_entry(std::string_view model_id) {
  // Comes before the search, so while the check stands failed even an unknown id gets the check's
  // message.
  if (const auto& failed = model_inventories::ask_ai_inventory_check()) return core::fail(*failed);
  for (const auto& e : g_active)
    if (e.id == model_id) return e;
  return core::fail(std::string(kUnknownModel));
}

core::Result<LocalModelEntry> answer_model_entry(std::string_view model_id) {
  auto entry = TRY(catalog_entry(model_id));
  if (entry.role == ModelRole::Embedding) return core::fail(std::string(kChooseManagedAnswerModel));
  return entry;
}

// A text-only model such as "qwen3-8b" and an id that is in no table get the same error, so this
// lookup cannot tell whether a model exists.
core::Result<ProjectorSpec> projector_spec(std::string_view model_id) {
  for (const auto& p : kProjectors)
    if (p.id == model_id) return p.file;
  return core::fail(std::string(kNoMultimodal));
}

core::Result<LocalModelEntry> answer_model_capability_gate(std::string_view model_id, std::string_view stage) {
  // Passes the resolver as a function, not its result, so the device tier is not worked out for an
  // id that the entry lookup already refuses.
  return answer_model_capability_gate(model_id, stage, [] { return local_ai_runtime::resolve_capability_tier(); });
}

core::Result<LocalModelEntry> answer_model_capability_gate(std::string_view model_id, std::string_view stage,
                                                           const std::function<local_ai::CapabilityTier()>& resolve) {
  auto entry = TRY(answer_model_entry(model_id));
  const auto tier = resolve();
  const bool unsupported = tier == local_ai::CapabilityTier::Unsupported;
  // An unsupported device refuses every answer model. A constrained one refuses just those marked
  // as needing a capable device: "qwen3-8b" is blocked there, while "qwen3.5-4b" passes.
  if (unsupported || (tier == local_ai::CapabilityTier::Constrained && entry.requires_capable_device)) {
    // Only refusals by tier are journalled; an unknown id or an embedding model has already
    // returned above. The stage is just recorded and has no part in the decision.
    runtime_journal::record("local-ai", "answer_model_refused",
                            {{"model", std::string(model_id)},
                             {"capability_tier", unsupported ? "unsupported" : "constrained"},
                             {"stage", std::string(stage)},
                             {"reason_code", "capability-tier"},
                             {"outcome", "blocked"}});
    return core::fail(std::string(unsupported ? kUnsupportedDevice : kNeedsCapableDevice));
  }
  return entry;
}

// This object goes into both the registry form and the identity digest, so renaming or adding a
// key changes both. A model without a reasoning setting gets an explicit null, so the key is
// present either way.
json inference_spec_json(const InferenceSpec& s) {
  return json{{"backend", std::string(s.backend)},
              {"context_tokens", s.context_tokens},
              {"batch_size", s.batch_size},
              {"ubatch_size", s.ubatch_size},
              {"chat_template", s.chat_template},
              {"reasoning", s.reasoning ? json(std::string(*s.reasoning)) : json(nullptr)}};
}

// Used for the identity digest, with underscored keys. The registry form writes the same values
// under its own camel-case keys, so a new field has to be added in both places.
json embedding_spec_json(const EmbeddingSpec& s) {
  return json{{"dimensions", s.dimensions},
              {"pooling", std::string(s.pooling)},
              {"query_prefix", std::string(s.query_prefix)},
              {"preprocessing_version", std::string(s.preprocessing_version)},
              {"pipeline_version", std::string(s.pipeline_version)}};
}

core::Result<std::string> model_identity_digest(const LocalModelEntry& e) {
  if (!e.embedding_spec) return core::fail(std::string(kNoEmbeddings));
  // Whatever is listed here changes the digest when it changes, down to the wording of the query
  // prefix. Display name, licence and repository are left out and can be edited without giving the
  // model a new identity. The canonical form sorts the keys, so their order here does not matter.
  const json identity{{"model", std::string(e.id)},
                      {"revision", std::string(e.revision)},
                      {"file", std::string(e.file)},
                      {"sha256", std::string(e.sha256)},
                      {"size_bytes", e.size_bytes},
                      {"inference", inference_spec_json(e.inference)},
                      {"embedding", embedding_spec_json(*e.embedding_spec)}};
  return core::sha256_hex(core::json::canonical(identity));
}

std::string_view role_name(ModelRole role) { return role == ModelRole::Embedding ? "embedding" : "answer"; }
std::string_view asset_source_name(AssetSource s) {
  return s == AssetSource::ManagedGemma ? "managed_gemma" : "hugging_face";
}

// Which keys are present depends on the entry, and that counts where the result is compared with
// the manifest. The tier is left out when unset, not written as null. `name` and
// `requires_capable_device` are not written, so changing them leaves this form as it is.
json list_models_json(const LocalModelEntry& e) {
  json out{{"id", std::string(e.id)},
           {"displayName", std::string(e.display_name)},
           {"variant", std::string(e.variant)},
           {"role", std::string(role_name(e.role))},
           {"assetSource", std::string(asset_source_name(e.asset_source))},
           {"repository", std::string(e.repository)},
           {"revision", std::string(e.revision)},
           {"file", std::string(e.file)},
           {"bytes", e.size_bytes},
           {"sha256", std::string(e.sha256)},
           {"inference", inference_spec_json(e.inference)},
           {"choiceVisible", e.choice_visible},
           {"license", std::string(e.license)}};
  if (e.quality_tier) out["qualityTier"] = std::string(*e.quality_tier);
  if (const auto& s = e.embedding_spec) {
    out["dimensions"] = s->dimensions;
    out["pooling"] = std::string(s->pooling);
    out["queryPrefix"] = std::string(s->query_prefix);
    out["preprocessingVersion"] = std::string(s->preprocessing_version);
    out["pipelineVersion"] = std::string(s->pipeline_version);
  } else {
    out["qualityStatus"] = "local-validation-pending";
    // Written for answer models only. Among them "qwen3-8b" is the one with summaries off, so it
    // alone gets the longer text; the summary flag of an embedding model does not show in this
    // form.
    out["summaryCapability"] = e.summary_supported ? "supported" : "ask-ai-only-summary-validation-failed";
    if (e.asset_source == AssetSource::ManagedGemma) out["existingManagedAsset"] = true;
  }
  return out;
}

core::Result<fs::path> model_dir(const LocalModelEntry& e) {
  return TRY(local_ai_models::model_storage_root()) / "models" / fs::path(std::string(e.id));
}

core::Result<fs::path> weights_path(const LocalModelEntry& e) { return TRY(model_dir(e)) / fs::path(std::string(e.file)); }

// For "gemma-4-E4B-it-Q4_0.gguf" the usual partial name ends in ".gguf.download" and the older one
// in "Q4_0.download". Only the file sizes are compared here; the contents are not read.
core::Result<fs::path> weights_partial_path(const LocalModelEntry& e) {
  const fs::path weights = TRY(weights_path(e));
  fs::path appended = weights;
  appended += ".download";
  if (e.asset_source != AssetSource::ManagedGemma) return appended;
  fs::path older = weights;
  older.replace_extension("download");
  const auto older_size = regular_size(older);
  // An empty older file has nothing to resume, and one larger than the full weights cannot be a
  // part of them. A file of exactly the full size is still accepted.
  if (older_size && *older_size > 0 && *older_size <= e.size_bytes) {
    const auto appended_size = regular_size(appended);
    // The older file wins only when it is strictly longer or stands alone. With 3 GB in the older
    // and 1 GB in the newer the older is used; at equal sizes the newer name is kept.
    if (!appended_size || *older_size > *appended_size) return older;
  }
  return appended;
}

core::Result<fs::path> projector_path(std::string_view model_id) {
  // Looked up first, so a model without a projector gets that error before the storage root is
  // asked for.
  const auto projector = TRY(projector_spec(model_id));
  return TRY(local_ai_models::model_storage_root()) / "models" / fs::path(std::string(model_id)) / fs::path(std::string(projector.file));
}

core::Result<fs::path> projector_partial_path(std::string_view model_id) {
  fs::path p = TRY(projector_path(model_id));
  // The call replaces the existing ".gguf", so the new extension has to name it again: "Q8_0.gguf"
  // becomes "Q8_0.gguf.download". With "download" alone the ".gguf" would be lost from the name.
  p.replace_extension("gguf.download");
  return p;
}

}  // namespace ask_ai_models

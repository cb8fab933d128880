/*
 * Turns the documents compiled into the program into results that callers share. The diarisation
 * package and the Ask AI check each have a recipe that takes its input as arguments, and an
 * accessor that runs the recipe once on the built-in input and keeps the result. The check builds
 * the values the manifest ought to hold from the local model registry and compares them with those
 * it does hold. The link lookup stands apart: it walks a licence inventory on every call and keeps
 * nothing.
 */
#include "model_inventories/inventories.h"

#include <algorithm>

#include "core/journal.h"
#include "core/lazy.h"
#include "core/regex.h"
#include "local_speaker_diarization/diarization_records.h"
#include "model_documents/model_documents.h"
#include "updates/launcher.h"

namespace model_inventories {

namespace json = core::json;
using model_documents::integration_manifest_text;
using model_documents::model_license_inventory;

namespace {

// The check refuses a registry holding an id that is not listed here, so a model added to the
// registry needs its id added here too. The reverse is not tested: a listed id may be absent from
// the registry.
constexpr std::string_view kRegistryIds[] = {"qwen3-8b",         "qwen3.5-2b",          "qwen3.5-4b",
                                             "qwen3.5-9b",       "gemma-4-e4b",         "gemma-4-e2b",
                                             "embeddinggemma-2", "qwen3-embedding-0.6b"};

// The result points into `registry` and is valid only while that vector is unchanged. If an id
// occurs twice, the first entry wins.
const LocalModelRegistryEntry* entry_named(const std::vector<LocalModelRegistryEntry>& registry,
                                           std::string_view id) {
  for (const auto& e : registry)
    if (e.id == id) return &e;
  return nullptr;
}

json::Value form_of(const std::vector<LocalModelRegistryEntry>& registry, std::string_view id) {
  const auto* e = entry_named(registry, id);
  return e ? e->frontend_form : json::Value();
}

}  // namespace


// The helper bundle: the record under "desktopSpeakerDiarization" -> "diarizeHelper"; the
// manifest's other members are skipped.
core::Result<asset_download::Model> read_diarization_package(std::string_view manifest_text) {
  auto inventory = local_speaker_diarization::Inventory::from_json(manifest_text);
  if (!inventory) return std::unexpected(inventory.error());
  return std::move(inventory->desktop_speaker_diarization.diarize_helper);
}

const asset_download::Model& diarize_helper_inventory() {
  static const core::Lazy<asset_download::Model> package([] {
    auto read = read_diarization_package(integration_manifest_text());
    // The text is built in and cannot change while the program runs, so a second try would fail
    // the same way.
    if (!read) core::fatal_builtin("invalid diarize-helper model inventory", read.error().message);
    return std::move(*read);
  });
  return package.get();
}

std::optional<std::string> check_ask_ai_inventory(std::string_view manifest_text,
                                                  const std::vector<LocalModelRegistryEntry>& registry) {
  auto manifest = json::parse(manifest_text);
  // This return and the registry one below come before the comparison, so neither leaves a journal
  // event.
  if (!manifest) return std::string(kInvalidBundledInventoryPrefix) + manifest.error().message;
  const json::Value& ask = json::member(*manifest, "desktopAskAI");

  for (const auto& e : registry) {
    bool known = std::find(std::begin(kRegistryIds), std::end(kRegistryIds), e.id) != std::end(kRegistryIds);
    // Role and settings must agree both ways: an embedding model without settings is refused, and
    // so is an answer model with them.
    if (e.backend != "llama-server" || !known || e.has_embedding_spec != e.embedding_role)
      return std::string(kInvalidRegistryText);
  }

  // Filled in registry order. Arrays compare by position, so the manifest must list its answer
  // models in that same order.
  json::Value answers = json::Value::array();
  for (const auto& e : registry)
    if (!e.embedding_role) answers.push_back(e.frontend_form);
  // May be null, hence the guards below. Only the revision and the digest come from the registry;
  // repository, file name and size are written here and must be edited together with the manifest.
  const auto* e2b = entry_named(registry, "gemma-4-e2b");
  json::Value projector = {{"repository", "ggml-org/gemma-4-E2B-it-GGUF"},
                           {"revision", e2b ? e2b->revision : std::string()},
                           {"file", "mmproj-gemma-4-E2B-it-Q8_0.gguf"},
                           {"bytes", 557368064},
                           {"sha256", e2b && e2b->projector ? e2b->projector->sha256 : std::string()}};

  // Values compare as JSON: objects by key and value whatever their written order, lists in order.
  bool equal = json::member(ask, "answerModels") == answers &&
               json::member(ask, "gemmaE2bProjector") == projector &&
               json::member(ask, "embedding") == form_of(registry, "qwen3-embedding-0.6b") &&
               json::member(ask, "experimentalEmbedding") == form_of(registry, "embeddinggemma-2") &&
               json::member(ask, "defaultAnswerModelId") == json::Value("qwen3.5-4b");
  if (equal) {
    runtime_journal::record("ask_ai", "inventory_validated",
                            {{"stage", "inventory"}, {"outcome", "success"}});
    return std::nullopt;
  }
  runtime_journal::record("ask_ai", "inventory_validation_failed",
                          {{"stage", "inventory"}, {"reason_code", "bundled-registry-mismatch"}});
  return std::string(kInventoryMismatchText);
}

const std::optional<std::string>& ask_ai_inventory_check() {
  static const core::Lazy<std::optional<std::string>> result([]() -> std::optional<std::string> {
    // Read inside the lazy step, so another registry source must be installed before the first
    // call; one installed later does not change the kept result. An error from the registry is
    // kept in the same way.
    auto registry = production_local_model_registry().entries();
    if (!registry) return registry.error().message;
    return check_ask_ai_inventory(integration_manifest_text(), *registry);
  });
  return result.get();
}

std::optional<std::string> model_source_link(const json::Value& inventory, std::string_view model_id,
                                             std::string_view section, std::string_view license_id) {
  const json::Value* model = nullptr;
  const auto& models = json::member(inventory, "models");
  if (models.is_array())
    for (const auto& m : models)
      if (json::as_string(json::member(m, "id")) == model_id) {
        model = &m;
        break;
      }
  if (!model) return std::nullopt;
  const json::Value* link = nullptr;
  if (section == "license") {
    const auto& ids = json::member(*model, "licenseIds");
    bool listed = ids.is_array() && std::any_of(ids.begin(), ids.end(), [&](const json::Value& v) {
                    return json::as_string(v) == license_id;
                  });
    // A licence must be named by the model itself. One that exists in "licenses" but belongs only
    // to other models gives no link.
    if (!listed) return std::nullopt;
    const auto& licenses = json::member(inventory, "licenses");
    if (licenses.is_array())
      for (const auto& l : licenses)
        if (json::as_string(json::member(l, "id")) == license_id) {
          link = &json::member(l, "url");
          break;
        }
  } else if (section == "distribution" || section == "upstream") {
    link = &json::member(json::member(*model, section), "url");
  }
  // Still null when the section is none of the three known names, or when a listed licence has no
  // record in "licenses".
  if (!link) return std::nullopt;
  auto text = json::as_string(*link);
  // The last gate for all three sections: a value that is not text, or an address the launcher
  // refuses, counts as no link.
  if (!text || !launcher::is_secure_page_address(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> model_source_link(std::string_view model_id, std::string_view section,
                                             std::string_view license_id) {
  return model_source_link(model_license_inventory(), model_id, section, license_id);
}

}  // namespace model_inventories

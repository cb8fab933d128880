/*
 * Turns the model catalogue, the files on disk and the last recorded download progress into the
 * JSON the front end shows. models_state_task reads the preferences under the writer lock, lets
 * the lock go and passes them to models_state_json, which calls model_status_json for the models
 * and through it download_state_json. Nothing here hashes weights: a file that is present but
 * unverified is reported as checking, and the build ends by queueing the whole catalogue for
 * verification. The first build after process start also journals a startup summary, guarded by
 * one shared atomic flag.
 */
#include "ask_ai_models/models_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/stat.h>

#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/program_host.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "local_ai_models/download_status.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime_packages/install.h"
#include "model_inventories/inventories.h"
#include "workspace/settings_route.h"
#include "workspace_database/writer.h"

namespace ask_ai_models {

using nlohmann::json;

namespace {

// Set by the first build that passes the inventory check. It is atomic because concurrent builds
// must agree on which one of them writes the summary.
std::atomic<bool> g_startup_done{false};

// Unverified means the files passed the cheap checks but have no recorded digest match yet. Failed
// covers absent files, a wrong size and a remembered digest failure, told apart only by the error
// text.
enum class Files { Verified, Unverified, Failed };

struct FileCheck {
  Files state = Files::Failed;
  std::optional<std::string> error;
};

// check_installed_files answers true, false or an error. False is not a failure here: it becomes
// Unverified with no error, which the status shows as checking.
FileCheck check(const LocalModelEntry& e) {
  auto c = check_installed_files(e);
  if (!c) return {Files::Failed, c.error().message};
  return {*c ? Files::Verified : Files::Unverified, std::nullopt};
}


// A partial file is capped at the catalogue size, so the progress shown cannot pass 100 percent:
// 120 bytes on disk for a 100-byte entry count as 100.
uint64_t weights_on_disk(const LocalModelEntry& e, bool verified) {
  return verified ? e.size_bytes : std::min(e.size_bytes, partial_download_bytes(e));
}

// An id without a projector path and a partial that cannot be read with stat both count as 0
// bytes, so no error reaches the status.
uint64_t projector_partial_bytes(std::string_view id) {
  auto path = projector_partial_path(id);
  if (!path) return 0;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// A missing or non-string preference falls back to the default model. The id is not checked
// against the catalogue, so callers must cope with one that matches no answer model.
std::string selected_id(const json& prefs) {
  const auto it = prefs.find("default_ai_model");
  if (it != prefs.end() && it->is_string()) return it->get<std::string>();
  return std::string(kDefaultAnswerModel);
}

// Expects an object built by model_status_json, where "error" is present even when null; indexing
// a const object needs the key. The outcome depends on the message ending: "X is not installed"
// gives missing, while "X is missing or has an unexpected size" gives failed. Rewording that
// message changes the journal.
std::string_view startup_outcome(const json& status) {
  if (status.value("checking", false)) return "pending";
  if (status.value("downloaded", false)) return "verified";
  const auto& error = status["error"];
  if (error.is_string()) return error.get<std::string>().ends_with("is not installed") ? "missing" : "failed";
  return "missing";
}

}  // namespace

void reset_startup_summary() { g_startup_done.store(false); }

// A running record of the model's own download is returned untouched. Otherwise the answer is
// rebuilt from the bytes on disk, so a stopped download still shows what it saved.
json download_state_json(const LocalModelEntry& e, bool weights_verified) {
  json stored = last_download_progress(e.id).value_or(json{{"running", false}, {"received_bytes", 0}, {"error", nullptr}});
  if (stored.value("running", false) == true) return stored;
  const auto weights_bytes = [&] {
    return weights_verified ? e.size_bytes : std::min(e.size_bytes, partial_download_bytes(e));
  };
  if (e.asset_source == AssetSource::ManagedGemma) {
    // The managed asset can also be downloaded through local_ai_models, which keeps its own
    // progress. That progress is consulted only when this model's own record is not running.
    if (auto gemma = local_ai_models::gemma_download_state_json(); gemma && gemma->is_object()) {
      if (gemma->value("running", false) == true) {
        json& g = *gemma;
        const uint64_t received = weights_bytes();
        g["weight_received_bytes"] = received;
        g["weight_total_bytes"] = e.size_bytes;
        // During the runtime phase the main counters describe something other than the weights, so
        // they are left alone and the weights appear only in the weight_ fields.
        if (!g.contains("phase") || g["phase"] != "runtime") {
          g["received_bytes"] = received;
          g["total_bytes"] = e.size_bytes;
        }
        return g;
      }
      const auto error = gemma->find("error");
      // The model's own error wins over the shared one. When the shared error is taken, its source
      // comes along, so the two describe the same download.
      if ((!stored.contains("error") || stored["error"].is_null()) && error != gemma->end() && !error->is_null()) {
        stored["error"] = *error;
        stored["source"] = gemma->contains("source") ? (*gemma)["source"] : json();
      }
    }
  }
  // Stored records need not have every key; the default one above has no source or message. Absent
  // keys read as null, without operator[] inserting them into stored.
  const auto member = [&](const char* key) { return stored.contains(key) ? stored[key] : json(); };
  json out{{"model", std::string(e.id)}, {"running", false}, {"source", member("source")}, {"error", member("error")}};
  if (weights_verified) {
    out["received_bytes"] = e.size_bytes;
    out["total_bytes"] = e.size_bytes;
    out["message"] = "Model weights verified";
    return out;
  }
  const uint64_t saved = weights_bytes();
  out["total_bytes"] = e.size_bytes;
  if (saved > 0) {
    out["received_bytes"] = saved;
    out["message"] = "Download saved";
  } else {
    // With nothing on disk, the last recorded message is the only thing left to tell, so it is
    // kept.
    out["received_bytes"] = 0;
    out["message"] = member("message");
  }
  return out;
}

json model_status_json(const LocalModelEntry& e, bool runtime_ready_in) {
  const bool embedding = e.role == ModelRole::Embedding;
  const FileCheck c = check(e);
  bool downloaded = c.state == Files::Verified;
  bool checking = c.state == Files::Unverified;
  bool runtime_ready = runtime_ready_in;
  uint64_t size = e.size_bytes;
  json bundle;
  // This model is usable only with its projector, so both files must be verified before it counts
  // as downloaded, and the size shown is the sum of the two.
  if (e.id == "gemma-4-e2b") {
    const auto p = projector_state(e.id);
    const auto projector = projector_spec(e.id);
    const uint64_t projector_size = projector ? projector->size_bytes : 0;
    downloaded = downloaded && p == ProjectorState::Verified;
    // Unverified weights count as checking only if the projector file is there too, since without
    // it the pair cannot become ready. In the other direction, a present but unverified projector
    // keeps checking true even when the weights are verified or failed.
    checking = (c.state == Files::Unverified && p != ProjectorState::Unavailable) ||
               (c.state != Files::Unverified && p == ProjectorState::Present);
    size += projector_size;
    const uint64_t projector_part =
        p == ProjectorState::Verified ? projector_size : std::min(projector_size, projector_partial_bytes(e.id));
    bundle = json{{"ready", downloaded},
                  {"total_bytes", size},
                  {"received_bytes", weights_on_disk(e, c.state == Files::Verified) + projector_part},
                  {"checking", c.state == Files::Unverified || p == ProjectorState::Present}};
  } else if (e.id == kExperimentalEmbeddingModel) {
    // The passed-in readiness is ignored for this model. It needs the experimental executable and
    // two verified projectors, its own and that of the managed Gemma model.
    ask_ai_runtime::ProgramStartHost host;
    runtime_ready = host.experimental_runtime_executable(always_continue()).has_value() &&
                    projector_state(e.id) == ProjectorState::Verified &&
                    projector_state(kManagedGemmaModel) == ProjectorState::Verified;
  }
  json capabilities = embedding ? json::array({"retrieval"})
                      : e.summary_supported ? json::array({"summary", "ask_ai"})
                                            : json::array({"ask_ai"});
  json description = embedding ? json("Local recording retrieval embeddings")
                     : e.summary_supported
                         ? json()
                         : json("Ask AI only. This model did not pass the desktop summary source and action checks.");
  // The download member covers the weights alone, so for gemma-4-e2b its total is smaller than
  // size_bytes by the projector's size; download_bundle carries the combined figures.
  json out{{"id", std::string(e.id)},
           {"name", std::string(e.name)},
           {"display_name", std::string(e.display_name)},
           {"variant", std::string(e.variant)},
           {"license", std::string(e.license)},
           {"revision", std::string(e.revision)},
           {"sha256", std::string(e.sha256)},
           {"repository", e.repository.empty() ? std::string("google/gemma-4-E4B-it") : std::string(e.repository)},
           {"role", std::string(role_name(e.role))},
           {"asset_source", std::string(asset_source_name(e.asset_source))},
           {"quality_tier", e.quality_tier ? json(std::string(*e.quality_tier)) : json()},
           {"quality_status", embedding ? "retrieval_only" : "not_qualified"},
           {"summary_supported", e.summary_supported},
           {"choice_visible", e.choice_visible},
           {"capabilities", capabilities},
           {"description", description},
           {"experimental", e.id == kExperimentalEmbeddingModel},
           {"inference", inference_spec_json(e.inference)},
           {"embedding_spec", e.embedding_spec ? embedding_spec_json(*e.embedding_spec) : json()},
           {"size_bytes", size},
           {"downloaded", downloaded},
           {"checking", checking},
           {"runtime_ready", runtime_ready},
           {"ready", runtime_ready && downloaded},
           {"error", c.error ? json(*c.error) : json()},
           {"download", download_state_json(e, c.state == Files::Verified)}};
  if (!bundle.is_null()) out["download_bundle"] = bundle;
  return out;
}

core::Result<json> models_state_json(const json& prefs) {
  // This comes before the flag is touched, so a build refused for an inventory mismatch leaves the
  // startup summary for a later one.
  if (const auto& failed = model_inventories::ask_ai_inventory_check()) return core::fail(*failed);
  // exchange returns the old value, so exactly one caller sees false and becomes first, even when
  // builds overlap.
  const bool first = !g_startup_done.exchange(true);
  const std::string attempt = first ? core::new_uuid_v4() : std::string();
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  if (first) runtime_journal::record("local-ai", "model_verify_started", {{"attempt_id", attempt}, {"stage", "startup"}});

  // The lambda gives TRY somewhere to return to: a storage root error lands in runtime and can be
  // journalled below before the function leaves.
  auto runtime = [&]() -> core::Result<local_ai_runtime_packages::RuntimePackageStatus> {
    return local_ai_runtime_packages::installed_runtime(TRY(local_ai_models::model_storage_root()),
                                                        local_ai_runtime::RuntimeComponent::Llm);
  }();
  if (first) log_verify_outcome(attempt, "runtime", std::nullopt, !runtime ? "failed" : runtime->installed ? "verified" : "missing");
  if (!runtime) {
    if (first)
      runtime_journal::record("local-ai", "model_verify_finished",
                              {{"attempt_id", attempt}, {"stage", "startup"}, {"outcome", "failed"}, {"elapsed_ms", elapsed_ms()}});
    return std::unexpected(runtime.error());
  }
  const bool runtime_ready = runtime->installed;
  const std::string selected = selected_id(prefs);

  json models = json::array();
  for (const auto& e : catalog_entries())
    if (e.role == ModelRole::Answer) models.push_back(model_status_json(e, runtime_ready));
  // Each stays a blank entry if the catalogue holds no such id; the status is built from it all
  // the same.
  LocalModelEntry embedding_entry{};
  LocalModelEntry experimental_entry{};
  for (const auto& e : catalog_entries()) {
    if (e.id == kRetrievalEmbeddingModel) embedding_entry = e;
    if (e.id == kExperimentalEmbeddingModel) experimental_entry = e;
  }
  const json embedding = model_status_json(embedding_entry, runtime_ready);

  if (first) {
    // An id that is no answer model, such as an embedding model's, leaves this null and is
    // journalled as missing without an id.
    const json* answer = nullptr;
    for (const auto& m : models)
      if (m["id"] == selected) answer = &m;
    if (answer)
      log_verify_outcome(attempt, "answer", (*answer)["id"].get<std::string>(), startup_outcome(*answer));
    else
      log_verify_outcome(attempt, "answer", std::nullopt, "missing");
    log_verify_outcome(attempt, "embedding", std::string(embedding_entry.id), startup_outcome(embedding));
    runtime_journal::record("local-ai", "model_verify_finished",
                            {{"attempt_id", attempt}, {"stage", "startup"}, {"elapsed_ms", elapsed_ms()}});
  }

  std::vector<LocalModelEntry> order(catalog_entries().begin(), catalog_entries().end());
  // The selected model is verified first and the rest keep catalogue order. With qwen3-8b
  // selected, the order starts qwen3-8b, gemma-4-e4b, gemma-4-e2b, qwen3.5-2b.
  std::stable_partition(order.begin(), order.end(), [&](const LocalModelEntry& e) { return e.id == selected; });
  // Queued after the statuses were built, so this answer shows the state before the new
  // verification; its results appear in a later build.
  schedule_verification(std::move(order));

  const auto multimodal = prefs.find("ask_ai_experimental_multimodal");
  return json{{"selected_answer_model_id", selected},
              {"models", std::move(models)},
              {"default_answer_model_id", std::string(kDefaultAnswerModel)},
              {"embedding", embedding},
              {"experimental_embedding", model_status_json(experimental_entry, false)},
              {"experimental_enabled", multimodal != prefs.end() && multimodal->is_boolean() && multimodal->get<bool>()},
              {"runtime_ready", runtime_ready},
              {"runtime_version", runtime->version}};
}

core::Result<json> models_state_task(const WorkspaceAccess& workspace) {
  if (!workspace) return core::fail(std::string(kNoWorkspaceAccess));
  // Declared outside the block so that the guard and the workspace handle are gone before the
  // slower file checks start, and other writers do not wait for them.
  json prefs;
  {
    auto ws = TRY(workspace());
    auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
    prefs = workspace::read_preferences(guard.connection());
  }
  return models_state_json(prefs);
}

}  // namespace ask_ai_models

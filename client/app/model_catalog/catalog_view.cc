/*
 * Assembles the model catalogue as one JSON value from the speech inventory, the Ask AI model
 * state and the stored preferences. catalog_view first collects the storage root, the runtime
 * state and the speaker bundle, then has each speech entry verified and given its download
 * figures, and last reads preferences and Ask AI state under the workspace writer lock. An error
 * from the storage root, the runtime or the workspace ends the whole view, while missing speaker
 * models or a missing model folder only show in the speech entries.
 */
#include "model_catalog/catalog_view.h"

#include <limits>

#include "ask_ai_models/models_state.h"
#include "asset_download/prepare/whisper_status.h"
#include "local_ai_models/download_status.h"
#include "local_ai_models/storage.h"
#include "local_ai_models/whisper_models.h"
#include "local_ai_runtime_packages/install.h"
#include "locale/locale_state.h"
#include "model_catalog/install_table.h"
#include "model_catalog/speech_models.h"
#include "model_documents/model_documents.h"
#include "workspace/settings_route.h"
#include "workspace_database/writer.h"

namespace model_catalog {

using core::json::member;
using core::json::Value;

namespace {

// Compares a with the room left above b, which cannot wrap itself. With b = 5 and a one below the
// maximum, the room is smaller than a, so the maximum is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Assets whose byte count is missing, negative or not an integer add nothing; no assets give 0.
uint64_t assets_size(const Value& entry) {
  uint64_t total = 0;
  const Value& assets = member(entry, "assets");
  if (assets.is_array())
    for (const Value& a : assets)
      if (const Value& b = member(a, "bytes"); b.is_number_unsigned()) total = saturating_add(total, b.get<uint64_t>());
  return total;
}

// The speaker bundle through the diarisation service; its absence counts as unavailable.
SpeakerBundle speaker_bundle(const InstallPorts& ports) {
  if (!ports.speaker_backend) return SpeakerBundle{std::string(kSpeakerModelsAbsent)};
  auto state = ports.speaker_backend();
  // An error of the service becomes the reason, with both byte counts left at 0.
  if (!state) return SpeakerBundle{state.error().message};
  SpeakerBundle b;
  if (auto reason = core::json::as_string(member(*state, "unavailable"))) b.unavailable = std::string(*reason);
  if (const Value& v = member(*state, "total_bytes"); v.is_number_unsigned()) b.total_bytes = v.get<uint64_t>();
  if (const Value& v = member(*state, "present_bytes"); v.is_number_unsigned()) b.present_bytes = v.get<uint64_t>();
  // Comparing with true, rather than converting, makes a missing or non-boolean member count as
  // not ready.
  b.ready = member(*state, "ready") == true;
  if (auto e = core::json::as_string(member(*state, "error"))) b.error = std::string(*e);
  return b;
}

}  // namespace

Value speech_download_status(std::string_view model_id) {
  Value install = install_status(model_id).value_or(Value());
  if (!is_whisper_model(model_id)) return install;
  // The status request's view of the Whisper download: a partial left on disk by an earlier run
  // shows as paused.
  auto states = local_ai_models::whisper_download_state(model_id);
  if (!states) return install;
  const auto& whisper = states->whisper;
  if (whisper.model != std::string(model_id)) return install;
  // An install can be running while the Whisper download is not, as during its speaker model
  // stage; the install's own status then tells more.
  if (!whisper.running && member(install, "running") == true) return install;
  return whisper.to_json();
}

// Verifies the model on each call. A failed check does not drop the entry: it is returned as not
// downloaded, with the message in verification_error, apart from the download's own error.
Value speech_catalog_entry(const Value& inventory_entry, bool runtime_ready) {
  const std::string id(core::json::as_string(member(inventory_entry, "id")).value_or(""));
  auto verified = verify_speech_model(id, local_ai_models::always_continue);
  const Value download = speech_download_status(id);
  Value out = inventory_entry;
  out["choice_visible"] = is_batch_model(id);
  out["provides_speaker_labels"] = false;
  out["downloaded"] = verified.has_value();
  out["supported"] = true;
  out["runtime_ready"] = runtime_ready;
  // A verified model without the runtime is downloaded but not ready.
  out["ready"] = verified.has_value() && runtime_ready;
  out["error"] = member(download, "error");
  out["verification_error"] = verified ? Value() : Value(verified.error().message);
  out["download"] = download;
  out["size_bytes"] = assets_size(inventory_entry);
  return out;
}

// Adds to each entry a download_bundle that counts the speech model and the speaker models as one
// download. An inventory that is not an array gives an empty list.
Value speech_catalog_entries(const Value& inventory, bool runtime_ready, const std::optional<std::filesystem::path>& folder,
                             const SpeakerBundle& speakers) {
  Value out = Value::array();
  if (!inventory.is_array()) return out;
  for (const Value& entry : inventory) {
    Value e = speech_catalog_entry(entry, runtime_ready);
    const uint64_t size = e["size_bytes"].get<uint64_t>();
    uint64_t present = 0;
    // A verified model counts in full and a partial download with its saved bytes; without a
    // folder or a partial the count stays 0.
    if (e["downloaded"] == true) {
      present = size;
    } else if (folder) {
      if (auto partial = local_ai_models::partial_whisper_download(*folder, e["id"].get<std::string>()))
        present = partial->saved_bytes;
    }
    if (speakers.unavailable) {
      // With the speaker models unavailable, the totals cover the speech model alone and the
      // bundle cannot be ready.
      e["download_bundle"] = Value{{"ready", false}, {"error", *speakers.unavailable}, {"received_bytes", present},
                                   {"total_bytes", size}};
    } else {
      // The speaker part is capped at its own total. A model of 100 bytes with 40 saved, and
      // speaker models of 50 with 60 present, give 40 + 50 = 90 of 150.
      e["download_bundle"] =
          Value{{"ready", e["downloaded"] == true && speakers.ready},
                {"error", speakers.error ? Value(*speakers.error) : Value()},
                {"received_bytes", saturating_add(present, std::min(speakers.total_bytes, speakers.present_bytes))},
                {"total_bytes", saturating_add(size, speakers.total_bytes)}};
    }
    out.push_back(std::move(e));
  }
  return out;
}

Value annotate_batch_model(Value prefs, std::string_view locale) {
  // Both values are worked out before any member is written, so that batch_model, which ends up
  // holding the effective id, does not feed back into them.
  const auto effective = effective_batch_model(prefs, locale);
  const auto fixed = stored_batch_override(prefs);
  prefs["batch_model_override"] = fixed ? Value(*fixed) : Value();
  prefs["batch_model_fixed"] = fixed.has_value();
  prefs["batch_model_fallback"] = effective.fallback;
  prefs["batch_model"] = effective.id;
  return prefs;
}

core::Result<Value> catalog_view(const InstallPorts& ports) {
  const auto root = TRY(local_ai_models::model_storage_root());
  const auto runtime = TRY(local_ai_runtime_packages::installed_runtime(root, local_ai_runtime::RuntimeComponent::Asr));
  const SpeakerBundle speakers = speaker_bundle(ports);
  auto folder = asset_download::prepare::whisper_models_dir();
  // Verification is done here, before the writer lock is taken, so the lock is not held during it.
  const Value speech = speech_catalog_entries(model_documents::built_in_speech_models(), runtime.installed,
                                              folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt,
                                              speakers);
  // Declared outside the block so that they outlive the lock, which is released when the block
  // ends.
  Value prefs;
  Value ai;
  {
    if (!ports.workspace) return core::fail(std::string(ask_ai_models::kNoWorkspaceAccess));
    auto ws = TRY(ports.workspace());
    auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
    prefs = annotate_batch_model(workspace::read_preferences(guard.connection()), locale::current_locale());
    ai = TRY(ask_ai_models::models_state_json(prefs));
  }
  return Value{{"ai", std::move(ai)}, {"preferences", std::move(prefs)}, {"speech", speech}};
}

}  // namespace model_catalog

/*
 * Carries recovered results of receive jobs into the management document. For each result the
 * document is updated first, then the changed items are journaled, and the job is acknowledged
 * last. An error on the way returns at once, so neither this job nor the ones after it are
 * acknowledged. recovery_pass runs this before the storage sweep and skips the sweep if it failed.
 */
#include "external_recorder/copies/receive_results.h"

#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::copies {

namespace cj = core::json;
using cj::Value;

namespace {

// Returns the batches whose item of this job it changed.
std::vector<std::string> apply_result_to_items(Value& document, const std::string& job_id, const Value& stored_copy,
                                               const Value& size) {
  // All batches are searched, without stopping at the first match. A batch with two matching items
  // is listed twice.
  std::vector<std::string> changed;
  Value& batches = document["batches"];
  if (!batches.is_array()) return changed;
  for (Value& batch : batches) {
    if (!batch.is_object() || !batch["items"].is_array()) continue;
    for (Value& item : batch["items"]) {
      if (!cj::text_is(cj::member(item, "id"), job_id)) continue;
      changed.push_back(cj::member_text(batch, "id"));
      item["download_status"] = "saved";
      item["download_error"] = nullptr;
      item["path"] = cj::member(stored_copy, "path");
      item["received_bytes"] = size;
      item["total_bytes"] = size;
      item["copy"] = stored_copy;
    }
  }
  return changed;
}

}  // namespace

core::Status apply_receive_job_results(batches::ManagementDocument& document, const std::filesystem::path& data_dir) {
  const std::vector<Value> recovered = TRY(files::recover_pending_results(data_dir));
  for (const Value& result : recovered) {
    const Value& provenance = cj::member(result, "provenance");
    const auto file = TRY(batches::device_file_from_json(cj::member(provenance, "file")));
    const auto key = batches::recorder_source_key(cj::member_text(provenance, "device_id"), file);
    const auto job_id = cj::as_string(cj::member(result, "job_id"));
    if (!job_id) return core::fail("Missing job_id");
    Value stored = cj::member(result, "copy");
    stored["source_copy"] = cj::member(result, "source_copy");
    const Value size = cj::member(cj::member(result, "source_copy"), "size_bytes");
    const std::string id(*job_id);
    std::vector<std::string> changed;
    TRY(document.update([&](Value& d) -> core::Result<Value> {
      // Without a source key the items are still updated; only the `copies` entry is left out.
      if (key) d["copies"][*key] = stored;
      changed = apply_result_to_items(d, id, stored, size);
      return Value();
    }));
    // A recovered copy is a step of its item like any other.
    for (const std::string& batch_id : changed) batches::journal_stored_item(document, batch_id, id);
    // Comes last so that a job is acknowledged only when the document already holds its result.
    TRY(files::acknowledge_job(data_dir, id));
  }
  return {};
}

std::vector<std::string> recovery_pass(batches::ManagementDocument& document, const std::filesystem::path& data_dir) {
  // After a failure the sweep stays away: it could remove what a receipt kept for review.
  if (auto applied = apply_receive_job_results(document, data_dir); !applied) {
    // The document may have no service to publish through; the caller gets the error text either
    // way.
    if (document.service()) document.service()->publish_management_error(applied.error().message);
    return {applied.error().message};
  }
  return files::sweep_cleanup_storage(data_dir);
}

}  // namespace external_recorder::copies

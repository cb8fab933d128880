/*
 * Writes what a batch run knows about an item's transfer into the recorder's live job. Preparing
 * installs a new job under the item's id, and the later calls address it by that same id, so they
 * have to follow it. None of this goes through the management document.
 */
#include "external_recorder/batches/item_job.h"

#include <functional>
#include <string>

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

void publish_item_job_preparing(RecorderService& service, std::string_view batch_id, std::string_view session_id,
                                std::string_view item_id, const transport::DeviceFile& file) {
  service.update_and_publish([&](Value& live) {
    // The whole object is assigned, so members a previous item's job gained when it was saved,
    // such as `copy` and `source_copy`, do not carry over.
    live["job"] = Value{{"batch_id", std::string(batch_id)},
                        {"error", nullptr},
                        {"file_id", file.id},
                        {"id", std::string(item_id)},
                        {"name", file.name},
                        {"path", nullptr},
                        {"phase", "preparing"},
                        {"received_bytes", 0},
                        {"session_id", std::string(session_id)},
                        {"total_bytes", file.size_bytes ? Value(*file.size_bytes) : Value(nullptr)},
                        {"warning", nullptr}};
  });
}

void publish_item_job_saved(RecorderService& service, std::string_view item_id, const Value& copy) {
  // The counts are the original's: a converted copy is another size.
  const Value& received = json::member(json::member(copy, "source_copy"), "size_bytes");
  service.update_job(item_id, [&](Value& job) {
    job["phase"] = "saved";
    job["path"] = json::member(copy, "path");
    // Both counts get the same value, so the job reads as complete. An original of 1000 bytes
    // converted to a copy of 900 shows 1000 of 1000.
    job["received_bytes"] = received;
    job["total_bytes"] = received;
    job["copy"] = copy;
    job["source_copy"] = json::member(copy, "source_copy");
  });
}

void publish_item_job_warning(RecorderService& service, std::string_view item_id, std::string_view warning) {
  // The phase is left alone, so a job already "saved" stays so with the warning beside it.
  service.update_job(item_id, [&](Value& job) { job["warning"] = std::string(warning); });
}

}  // namespace external_recorder::batches

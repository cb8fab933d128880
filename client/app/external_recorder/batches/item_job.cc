#include "external_recorder/batches/item_job.h"

#include <cmath>
#include <functional>
#include <string>

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

void change_item_job(RecorderService& service, std::string_view item_id, const std::function<void(Value&)>& change) {
  service.update_and_publish([&](Value& live) {
    Value& job = live["job"];
    if (job.is_object() && json::text_is(json::member(job, "id"), item_id)) change(job);
  });
}

}  // namespace

void publish_item_job_preparing(RecorderService& service, std::string_view batch_id, std::string_view session_id,
                                std::string_view item_id, const transport::DeviceFile& file) {
  service.update_and_publish([&](Value& live) {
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

void publish_item_job_downloading(RecorderService& service, std::string_view item_id) {
  change_item_job(service, item_id, [](Value& job) { job["phase"] = "downloading"; });
}

void set_saved_audio(Value& job, const service::ValidatedAudio& audio) {
  job["duration_sec"] = std::isfinite(audio.duration_seconds) ? Value(audio.duration_seconds) : Value(nullptr);
  job["sample_rate"] = audio.sample_rate;
  job["channels"] = audio.channels;
  job["codec"] = audio.codec;
}

void publish_item_job_saved(RecorderService& service, std::string_view item_id, const Value& copy,
                            const std::optional<service::ValidatedAudio>& audio) {
  change_item_job(service, item_id, [&](Value& job) {
    if (audio) set_saved_audio(job, *audio);
    job["phase"] = "saved";
    job["path"] = json::member(copy, "path");
    job["received_bytes"] = json::member(copy, "size_bytes");
    job["total_bytes"] = json::member(copy, "size_bytes");
    job["copy"] = copy;
    job["source_copy"] = json::member(copy, "source_copy");
  });
}

void publish_item_job_warning(RecorderService& service, std::string_view item_id, std::string_view warning) {
  change_item_job(service, item_id, [&](Value& job) { job["warning"] = std::string(warning); });
}

}  // namespace external_recorder::batches

/*
 * Connects the finishing task's file operations to one ReceiveJob and to the caller's ports. File
 * work goes to the job functions, while validation, events and job state go through ports that may
 * be left empty. publish_received_file keeps its outcome here because record_saved_copy hands over
 * the receipts later, so publishing has to come first.
 */
#include "external_recorder/files/receive_file_ops.h"

namespace external_recorder::files {

namespace fs = std::filesystem;

core::Status ReceiveJobFileOps::flush_received_audio() { return files::flush_received_audio(job_); }

fs::path ReceiveJobFileOps::received_audio_path() { return files::received_audio_path(job_); }

// This is the wanted name; the published file can carry a number, as in "memo (1).m4a", and its
// real path comes from publish_received_file.
fs::path ReceiveJobFileOps::recording_file_path() { return job_.manifest.destination / job_.publication_name; }

core::Result<service::ValidatedAudio> ReceiveJobFileOps::validate(const fs::path& input,
                                                                  const std::optional<fs::path>& output,
                                                                  const std::atomic<uint32_t>& cancel) {
  // An empty port is an error here and not skipped, since audio must not pass as validated when
  // nothing checked it.
  if (!ports_.validate) return core::fail("Recorder audio validation is not available");
  return ports_.validate(input, output, cancel);
}

core::Result<fs::path> ReceiveJobFileOps::converted_audio_path() { return conversion_path(job_); }

void ReceiveJobFileOps::append_event(std::string_view event, const core::json::Value& fields) {
  if (ports_.append_event) ports_.append_event(event, fields);
}

void ReceiveJobFileOps::record_validation_failure() {
  if (ports_.record_validation_failure) ports_.record_validation_failure();
}

std::optional<std::string> ReceiveJobFileOps::cancel_reason() {
  return ports_.cancel_reason ? ports_.cancel_reason() : std::nullopt;
}

// Without a port the answer is true, so saving goes ahead.
bool ReceiveJobFileOps::mark_job_saving() { return !ports_.mark_job_saving || ports_.mark_job_saving(); }

core::Result<service::PublishedFile> ReceiveJobFileOps::publish_received_file(bool converted) {
  outcome_ = TRY(publish_received_audio(job_, converted));
  return service::PublishedFile{outcome_->audio_path, outcome_->original_path};
}

void ReceiveJobFileOps::record_saved_copy(const service::SavedCopy& copy) {
  // Nothing is forwarded until a publication has succeeded, as there are no receipts before that.
  if (ports_.record_saved_copy && outcome_) ports_.record_saved_copy(copy, *outcome_);
}

std::vector<std::string> ReceiveJobFileOps::close_receive_files() { return files::close_receive_files(job_); }

void ReceiveJobFileOps::publish_processing_job_warning(const std::vector<std::string>& warnings) {
  if (ports_.publish_warnings) ports_.publish_warnings(warnings);
}

}  // namespace external_recorder::files

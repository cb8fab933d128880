#pragma once
// The recorder files of one download as the pipeline's finishing task uses them: a receive job
// behind the task's file operations. Validation, the job's state and its events belong to the
// caller (the recorder service), handed in as ports.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "pipeline/stages/recorder_file.h"

namespace external_recorder::files {

struct ReceiveFilePorts {
  std::function<core::Result<service::ValidatedAudio>(const std::filesystem::path& input,
                                                      const std::optional<std::filesystem::path>& output,
                                                      const std::atomic<uint32_t>& cancel)>
      validate;
  std::function<void(std::string_view event, const core::json::Value& fields)> append_event;
  std::function<void()> record_validation_failure;
  std::function<std::optional<std::string>()> cancel_reason;
  std::function<bool()> mark_job_saving;
  // The copy and the publication's receipts; the caller records them, then acknowledges the job.
  std::function<void(const service::SavedCopy& copy, const PublicationOutcome& outcome)> record_saved_copy;
  std::function<void(const std::vector<std::string>& warnings)> publish_warnings;
};

class ReceiveJobFileOps final : public service::RecorderFileOps {
 public:
  ReceiveJobFileOps(ReceiveJob& job, ReceiveFilePorts ports) : job_(job), ports_(std::move(ports)) {}

  core::Status flush_received_audio() override;
  std::filesystem::path received_audio_path() override;
  std::filesystem::path recording_file_path() override;
  core::Result<service::ValidatedAudio> validate(const std::filesystem::path& input,
                                                 const std::optional<std::filesystem::path>& output,
                                                 const std::atomic<uint32_t>& cancel) override;
  core::Result<std::filesystem::path> converted_audio_path() override;
  void append_event(std::string_view event, const core::json::Value& fields) override;
  void record_validation_failure() override;
  std::optional<std::string> cancel_reason() override;
  bool mark_job_saving() override;
  // The publication's own clean-up problems stay in its outcome, for the caller to show once the
  // copy is recorded.
  core::Result<service::PublishedFile> publish_received_file(bool converted) override;
  void record_saved_copy(const service::SavedCopy& copy) override;
  std::vector<std::string> close_receive_files() override;
  void publish_processing_job_warning(const std::vector<std::string>& warnings) override;

  const std::optional<PublicationOutcome>& outcome() const { return outcome_; }

 private:
  ReceiveJob& job_;
  ReceiveFilePorts ports_;
  std::optional<PublicationOutcome> outcome_;
};

}  // namespace external_recorder::files

/*
 * Builds the callbacks through which an import batch lists, receives, reads back and deletes files
 * on the connected recorder. Each of them takes the connection lock and only then asks for the
 * current link, so the link pointer is never used outside the lock. In a transfer, bytes flow from
 * the link through ReceiveJobSink into the caller's receive job. The lock is then let go, the file
 * is validated and published through the job's file operations, and their outcome becomes the copy
 * record returned to the batch.
 */
#include "external_recorder/batches/recorder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/digest.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_file_ops.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/service/bluetooth_download.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/protocol.h"
#include "media_core_binding/media_ops.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

// Counted once from the moment the delete command is written, so replies skipped while waiting do
// not extend it.
constexpr std::chrono::seconds kDeleteReplyLimit{8};
// By the time this is reported the command has already gone out, so the original may or may not
// still exist; it is therefore an error, and not a DeleteAnswer::Refused.
constexpr const char* kUnexpectedDeleteReplyText =
    "Unexpected recorder response during deletion; reconnect to check the result";

// A view of the same memory without a copy, valid only as long as the buffer behind `bytes`.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Over Bluetooth the three steps depend on each other: the file is requested only on a link that
// is ready for a command, and the receive starts only after the request went through. The first
// step that fails ends the function with its error.
core::Status receive_into(transport::RecorderLink& link, wifi::ReceiveSink& sink, const transport::DeviceFile& file,
                          bool wifi_path, const wifi::Endpoint& endpoint, const TransferReports& reports,
                          const std::atomic<uint32_t>& cancel) {
  if (wifi_path) return wifi::download_file(link, sink, file, cancel, reports.wifi, endpoint);
  TRY(transport::ensure_command_ready(link, cancel));
  TRY(transport::request_bluetooth_file(link, file.directory, file.name));
  return service::receive_bluetooth_file(link, sink, file.size_bytes, cancel, reports.bluetooth);
}

// A failed transfer's last published count is a throttled one: what did arrive goes out now.
void publish_arrived_count(const TransferReports& reports, bool wifi_path, const transport::DeviceFile& file,
                           uint64_t received) {
  if (!wifi_path) {
    if (reports.bluetooth.received) reports.bluetooth.received(received);
  } else if (reports.wifi.progress && file.size_bytes) {
    // Progress needs a total, so a size that is missing or 0 falls through to the plain count.
    // With 4096 bytes in, a listed size of 10000 reports (4096, 10000), and no listed size reports
    // 4096 through `transferred`.
    reports.wifi.progress(received, *file.size_bytes);
  } else if (reports.wifi.transferred) {
    reports.wifi.transferred(received);
  }
}

// The finishing task's view of one received file: the validation and the live job `job_id` on the
// service. Warnings of a failed finish go to that job, and a file that is not audio is the job's
// fault alone.
files::ReceiveFilePorts finishing_ports(const FileFinishing& finishing, const std::string& job_id,
                                        const std::atomic<uint32_t>& cancel) {
  // The callbacks keep this raw pointer and a reference to `cancel`, but their own copy of
  // `job_id`. The ports must therefore not outlive `finishing`, whose shared pointer keeps the
  // service alive.
  RecorderService* service = finishing.service.get();
  files::ReceiveFilePorts ports;
  ports.validate = finishing.validate;
  ports.append_event = [service](std::string_view event, const Value& fields) { service->journal_event(event, fields); };
  ports.record_validation_failure = [service, job_id] {
    service->update_job(job_id, [](Value& job) { job["failure_scope"] = "file"; });
  };
  ports.cancel_reason = [&cancel] { return service::cancel_reason(cancel); };
  ports.mark_job_saving = [service, job_id, &cancel] { return service->mark_job_saving(job_id, cancel); };
  ports.record_saved_copy = [service, job_id](const service::SavedCopy& copy, const files::PublicationOutcome&) {
    service->record_saved_copy(job_id, copy);
  };
  ports.publish_warnings = [service, job_id](const std::vector<std::string>& warnings) {
    service->publish_processing_job_warning(job_id, warnings);
  };
  return ports;
}

// The copy record of a publication, as the start-up recovery builds it from the receipt: the saved
// file's receipt (the conversion's, when one was published) and the original's as `source_copy`,
// whose digest and size are what the recorder holds, read again before its original is deleted.
// The receipts carry the files' and their folder's identities: without them a copy can never be
// proven unchanged, and so its original never deleted.
Value copy_record_of(const files::PublicationOutcome& published) {
  Value copy = published.audio_receipt;
  copy["source_copy"] = published.original_receipt;
  return copy;
}

// The verification of a received file runs as its own task and is waited for: a throw inside it, or
// a task that cannot start, fails this file with its reason instead of ending the transfer's thread.
core::Status verify_as_own_task(const std::function<core::Status()>& step) {
  try {
    // The async launch policy forces a separate thread, and get() both waits for it and rethrows
    // what it threw. Because of that wait, `step` may refer to the caller's locals. A thread that
    // cannot start throws std::system_error, which the first handler takes.
    return std::async(std::launch::async, step).get();
  } catch (const std::exception& e) {
    return core::fail(std::string(kVerificationCrashedText) + e.what());
  } catch (...) {
    return core::fail(std::string(kVerificationCrashedText) + "unknown exception");
  }
}

// `link_lock` holds the connection lock; it is let go once the bytes are in, while the file is finished.
std::expected<ReceivedCopy, TransferFailure> transfer_file(std::unique_lock<std::mutex>& link_lock,
                                                           transport::RecorderLink& link, const wifi::Endpoint& endpoint,
                                                           const TransferReports& reports,
                                                           const FileFinishing& finishing,
                                                           const transport::DeviceFile& file, const std::string& job_id,
                                                           files::ReceiveJob& job, bool wifi_path,
                                                           const std::atomic<uint32_t>& cancel) {
  // Leaves `received_whole` false, as fits the failures that come before the bytes are in.
  auto fail = [](std::string text) {
    return std::unexpected(TransferFailure{std::move(text)});
  };
  // Tested before the recorder is asked for anything, so no bytes are fetched that could not be
  // checked; finishing_ports and the steps below also use the service without testing it again.
  if (!finishing.service || !finishing.validate) return fail(kNoAudioValidationText);
  ReceiveJobSink sink(job);
  if (auto got = receive_into(link, sink, file, wifi_path, endpoint, reports, cancel); !got) {
    // The count is read from the job after the failure, so it includes the chunks that came in
    // since the last throttled report.
    publish_arrived_count(reports, wifi_path, file, sink.received_bytes());
    return fail(got.error().message);
  }
  // Validating and converting a long recording takes seconds; the link is not needed for it.
  link_lock.unlock();
  // From here on `link` must not be touched: with the lock released, another exchange may use it
  // or the session may replace it.
  finishing.service->publish_job_verifying(job_id);
  files::ReceiveJobFileOps ops(job, finishing_ports(finishing, job_id, cancel));
  // Capturing by reference is sound because verify_as_own_task returns only after the task has
  // ended, so `ops`, `job_id` and `cancel` outlive it.
  if (auto done = verify_as_own_task([&] {
        return service::finish_downloaded_file({.ops = &ops, .job_id = job_id, .cancel = cancel});
      });
      !done) {
    TransferFailure failure{done.error().message};
    failure.received_whole = true;
    return std::unexpected(std::move(failure));
  }
  if (!ops.outcome()) return fail("Recorder publication left no receipt");
  // Clean-up errors travel with the successful result, since the file is already published and a
  // failure here would make the batch treat it as not received.
  return ReceivedCopy{copy_record_of(*ops.outcome()), ops.outcome()->cleanup_errors};
}

// Both arguments are checked before anything is written, so a name the protocol cannot carry fails
// without a command reaching the recorder. A refusal by the recorder is a normal result, while
// errors cover a link that failed, a deadline that passed or a reply that fits no deletion.
core::Result<DeleteAnswer> delete_file(transport::RecorderLink& link, const transport::DeviceFile& file) {
  // Stays 0 for the whole call: a deletion takes no cancel from the batch.
  const std::atomic<uint32_t> no_cancel{0};
  const std::string directory = TRY(transport::RecorderCommand::check_argument(file.directory));
  const std::string name = TRY(transport::RecorderCommand::check_argument(file.name));
  TRY(transport::ensure_command_ready(link, no_cancel));
  TRY(transport::write_command(link, transport::ble_d_command(directory, name)));
  const auto deadline = link.clock.mono_now() + kDeleteReplyLimit;
  while (true) {
    transport::RecorderReply reply = TRY(transport::await_reply(link, deadline));
    // These two replies alone settle the deletion. The function clears `response_boundary` only
    // for them; on an error from await_reply or an unexpected reply it returns without changing
    // the flag.
    if (reply.is<transport::reply::DeleteDone>() || reply.is<transport::reply::DeleteFailed>()) {
      link.response_boundary.store(false, std::memory_order_release);
      return reply.is<transport::reply::DeleteDone>() ? DeleteAnswer::Acknowledged : DeleteAnswer::Refused;
    }
    // A state report that says nothing is being captured does not answer the command, so the wait
    // goes on. One that reports capturing falls through to the error below. For example, an idle
    // state, then an unrecognised reply, then DeleteDone gives Acknowledged.
    if (const auto* state = reply.get<transport::reply::RecordingState>(); state && !state->capturing) continue;
    if (reply.is<transport::reply::Unrecognised>()) continue;
    return core::fail(kUnexpectedDeleteReplyText);
  }
}

}  // namespace

core::Result<service::ValidatedAudio> validate_with_media_core(const std::filesystem::path& input,
                                                               const std::optional<std::filesystem::path>& output,
                                                               const std::atomic<uint32_t>& cancel) {
  // The media core takes a plain path, so an empty one stands for "no conversion wanted".
  const media_core::ValidatedRecorderAudio decoded =
      TRY(media_core::validate_recorder_audio(input, output.value_or(std::filesystem::path()), cancel));
  return service::ValidatedAudio{decoded.codec, decoded.duration_seconds, static_cast<uint32_t>(decoded.sample_rate),
                                 static_cast<uint32_t>(decoded.channels)};
}

core::Status ReceiveJobSink::write_chunk(std::span<const uint8_t> bytes) {
  return files::write_received_chunk(job_, as_chars(bytes));
}
// Writes without hashing, as the counterpart of digest_chunk. Since digests_apart() answers true,
// a download that splits the work has to pass each chunk to both, or the job's digest would not
// match its file.
core::Status ReceiveJobSink::store_chunk(std::span<const uint8_t> bytes) {
  return files::store_received_chunk(job_, as_chars(bytes));
}
void ReceiveJobSink::digest_chunk(std::span<const uint8_t> bytes) { files::digest_received_chunk(job_, as_chars(bytes)); }
// The sink keeps no counter of its own; the job's manifest is the single source of the count.
uint64_t ReceiveJobSink::received_bytes() const { return job_.manifest.received; }

core::Result<std::string> safe_recording_name(std::string_view name) {
  auto checked = transport::RecorderCommand::check_argument(name);
  // The name must pass as a command argument and also stay one path component: "a/b.wav",
  // "a\b.wav" and ".." are refused. The backslash is refused even though it is an ordinary
  // character in a POSIX file name.
  if (!checked || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return core::fail(kUnsafeRecordingNameText);
  return std::string(name);
}

RecorderAccess link_recorder_access(transport::RecorderLink& link, std::mutex& link_mu, wifi::Endpoint endpoint,
                                    std::filesystem::path receive_root, TransferReports reports,
                                    FileFinishing finishing) {
  // The pointer is captured by value, so the lambda does not depend on this function's parameter.
  // It never gives null, so the gone text passed along is never reported.
  transport::RecorderLink* l = &link;
  return current_link_recorder_access([l] { return l; }, link_mu, std::string(), std::move(endpoint),
                                      std::move(receive_root), std::move(reports), std::move(finishing));
}

RecorderAccess current_link_recorder_access(std::function<transport::RecorderLink*()> current, std::mutex& link_mu,
                                            std::string gone_text, wifi::Endpoint endpoint,
                                            std::filesystem::path receive_root, TransferReports reports,
                                            FileFinishing finishing) {
  RecorderAccess access;
  access.receive_root = receive_root;
  // Copied out before `finishing` is moved into the transfer callback below; after that move it
  // would be left unspecified.
  access.open_library = finishing.open_library;
  // Held through shared pointers so that the callbacks, and copies of the access, use one and the
  // same function and text.
  auto link_of = std::make_shared<const std::function<transport::RecorderLink*()>>(std::move(current));
  auto gone = std::make_shared<const std::string>(std::move(gone_text));
  std::mutex* mu = &link_mu;
  access.list_files = [link_of, gone, mu](const std::atomic<uint32_t>& cancel) -> core::Result<transport::FileListing> {
    std::lock_guard lock(*mu);
    transport::RecorderLink* l = (*link_of)();
    if (l == nullptr) return core::fail(*gone);
    return transport::list_files(*l, cancel);
  };
  auto shared_reports = std::make_shared<const TransferReports>(std::move(reports));
  access.transfer = [link_of, gone, mu, endpoint, reports = shared_reports, finishing = std::move(finishing)](
                        const transport::DeviceFile& file, std::string_view job_id, files::ReceiveJob& job,
                        bool wifi_path,
                        const std::atomic<uint32_t>& cancel) -> std::expected<ReceivedCopy, TransferFailure> {
    // A unique_lock, unlike the lock_guard of the other callbacks, because transfer_file releases
    // it early; on a failure before that point it is released on return.
    std::unique_lock lock(*mu);
    transport::RecorderLink* l = (*link_of)();
    if (l == nullptr) return std::unexpected(TransferFailure{*gone});
    return transfer_file(lock, *l, endpoint, *reports, finishing, file, std::string(job_id), job, wifi_path, cancel);
  };
  // Waits for the lock like the others, so during a long receive the answer comes only once the
  // bytes are in.
  access.connected = [link_of, mu] {
    std::lock_guard lock(*mu);
    return (*link_of)() != nullptr;
  };
  access.read_back = [link_of, gone, mu, progress = shared_reports](const transport::DeviceFile& file,
                                                                    wifi::ReceiveSink& sink,
                                                                    const std::atomic<uint32_t>& cancel) -> core::Status {
    std::lock_guard lock(*mu);
    transport::RecorderLink* l = (*link_of)();
    if (l == nullptr) return core::fail(*gone);
    // The listing just answered on this link; a cancel from here on is the receive's to honour,
    // after it has stopped the stream.
    TRY(transport::request_bluetooth_file(*l, file.directory, file.name));
    // The check takes a listed size of 0 as none declared.
    const std::optional<uint64_t> declared =
        file.size_bytes && *file.size_bytes != 0 ? file.size_bytes : std::optional<uint64_t>();
    TRY(service::receive_bluetooth_file(*l, sink, declared, cancel, progress->integrity));
    // A stream that was received completely still counts as failed when the link reports a failure
    // afterwards.
    return transport::link_failure(*l);
  };
  access.recording = [link_of, gone, mu](const std::atomic<uint32_t>& cancel) -> core::Result<bool> {
    std::lock_guard lock(*mu);
    transport::RecorderLink* l = (*link_of)();
    if (l == nullptr) return core::fail(*gone);
    return transport::check_recording_state(*l, cancel);
  };
  access.delete_original = [link_of, gone, mu](const transport::DeviceFile& file) -> core::Result<DeleteAnswer> {
    std::lock_guard lock(*mu);
    transport::RecorderLink* l = (*link_of)();
    if (l == nullptr) return core::fail(*gone);
    return delete_file(*l, file);
  };
  return access;
}

}  // namespace external_recorder::batches

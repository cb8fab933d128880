#pragma once
// State the SDK handle shares with its writer and delivery threads, and the functions of its
// parts. Lock order: the queue lock and the content lock are never held together; last_error's
// lock is only ever tried, never waited for.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/fs.h"
#include "core/oneshot.h"
#include "core/poison_mutex.h"
#include "diagnostic_sdk/contract.h"
#include "diagnostic_sdk/sdk.h"
#include "diagnostic_sdk/store.h"
#include "channel.h"

namespace diagnostic_sdk {

inline constexpr size_t kChannelCapacity = 2048;
inline constexpr size_t kRecordLimit = 8192;
inline constexpr size_t kAttachmentBudget = 8'388'608;
inline constexpr uint64_t kPlansInFlightLimit = 4;
inline constexpr size_t kSessionRetentionLimit = 64;

struct SdkStats {
  std::atomic<uint64_t> events_written{0}, events_dropped{0}, events_queue_full{0}, events_after_shutdown{0},
      events_invalid{0}, reports_dropped{0}, plans_in_flight{0}, write_failures{0}, fields_dropped{0},
      reports_created{0}, reports_uploaded{0}, reports_failed{0}, reports_skipped{0}, local_exports{0},
      recovered_sessions{0};
  std::atomic<bool> writer_healthy{false};
  mutable core::PoisonableMutex last_error_mu;
  std::string last_error;  // guarded by last_error_mu
};
void set_last_error(SdkStats& stats, std::string_view text);

// An event record as text; its "seq" member goes in at `seq_at`.
struct EventMessage {
  std::string text;
  size_t seq_at = 0;
  std::optional<ReportPlan> plan;
};
struct ReportMessage {
  ReportPlan plan;
};
struct FlushMessage {
  core::OneShotSender<std::optional<std::string>> reply;
};
struct ShutdownMessage {
  core::OneShotSender<bool> reply;
};
using WriterMessage = std::variant<EventMessage, ReportMessage, FlushMessage, ShutdownMessage>;

struct SdkShared {
  std::filesystem::path root;
  std::shared_ptr<Channel<WriterMessage>> channel;
  Contract contract;
  std::string session_id;
  std::filesystem::path session_dir;
  DeviceInfo device;
  mutable core::PoisonableMutex build_mu;
  BuildInfo build;  // guarded by build_mu
  std::optional<Json> previous_identity;
  std::shared_ptr<SdkStats> stats;
  std::shared_ptr<DiagnosticSink> local_sink;
  std::shared_ptr<DiagnosticSink> remote_sink;
  std::shared_ptr<LineageProvider> lineage_provider;
  mutable core::PoisonableMutex queue_mu;
  store::Queue queue;  // guarded by queue_mu
  mutable core::PoisonableMutex content_mu;
  store::ContentMap content;  // guarded by content_mu
  std::atomic<uint64_t> seq{0};
  std::atomic<int64_t> admission_gate{0};
  core::fs::UniqueFd owner_lock;
  bool auto_report = false;
  bool crash_identified = false;
  std::atomic<bool> session_active{false};
  const core::Clock* clock = nullptr;
  std::function<void()> writer_hook;
  // Called by report assembly between its steps (tests stop a report half-way with it).
  std::function<void(std::string_view step)> assembly_hook;
  // Set at shutdown so the delivery thread's pause ends at once.
  core::CancelFlag delivery_wake;

  const core::Clock& clk() const { return clock ? *clock : core::real_clock(); }
};

struct PreparedEvent {
  std::string text;
  size_t seq_at = 0;
  Correlation ids;  // filled only when asked for (a report may be planned)
};
// Takes the input's fields over.
std::optional<PreparedEvent> prepare_event(SdkShared& shared, EventInput& input, bool want_ids = true);
std::optional<ReportPlan> admit_plan(SdkShared& shared, ReportPlan plan);
void record_internal(SdkShared& shared, EventInput input);
Correlation clean_correlation(const Correlation& c);
bool send_with_deadline(SdkShared& shared, WriterMessage message, std::chrono::nanoseconds timeout);
bool delivery_due(const SdkShared& shared, const store::QueueEntry& entry, int64_t now);

void run_writer(store::SessionWriter writer, std::shared_ptr<SdkShared> shared);
bool write_health_checkpoint(SdkShared& shared, const store::SessionWriter& writer);
void run_delivery(std::shared_ptr<SdkShared> shared);
void deliver_due_reports(SdkShared& shared);

std::vector<ReportPlan> recover_unclean_sessions(const SdkOptions& options);
void requeue_finished_reports(SdkShared& shared);
std::optional<std::string> assemble_report(SdkShared& shared, ReportPlan plan);
core::Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
Json redact_value(const SdkShared& shared, const Json& value);
std::string compact_timestamp(const std::optional<std::string>& text);
std::string version_segment(std::string_view text);
bool keys_within(const Json& value, std::initializer_list<std::string_view> names);
std::string object_prefix_for(const DeviceInfo& device, const Json& covered_start, const Json& covered_end,
                              std::string_view app_version, std::string_view report_id);
Json file_integrity_of(const std::filesystem::path& dir);
std::variant<AudioAttachment, std::string> copy_audio_attachment(const std::filesystem::path& source,
                                                                 const std::filesystem::path& report_dir);
Json audio_attachment_json(const AudioAttachment& a);

// Verification of a queued report against its manifest and the contract.
std::variant<VerifiedReport, DeliveryError> verify_report(const SdkShared& shared, const std::filesystem::path& dir,
                                                          const Json& manifest);
std::optional<DeliveryError> check_event_file(const std::filesystem::path& path, std::string_view session_id);
uint64_t backoff_seconds(uint32_t attempts);

}  // namespace diagnostic_sdk

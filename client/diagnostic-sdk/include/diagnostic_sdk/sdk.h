#pragma once
// The diagnostic SDK handle. One SDK per root directory (the profile), held open through an
// exclusive lock on owner.lock. States:
//   closed profile --open_with--> open (session active, writer and delivery threads running)
//   open --shutdown--> closing (admission closed, in-flight admissions finish, flush)
//        --> shut down (writer told to stop; health keeps working, admissions only count)
//   released: the last reference to the shared state goes, which unlocks owner.lock.
// Every method may be called from any thread; none blocks on the writer except flush and
// shutdown, which wait within their deadlines.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "diagnostic_sdk/model.h"
#include "diagnostic_sdk/sink.h"

namespace diagnostic_sdk {

struct SdkShared;

// Supplies lineage attachments (audio, transcript, ...) for a plan tied to a recording.
class LineageProvider {
 public:
  virtual ~LineageProvider() = default;
  virtual std::optional<ReportPlan> lineage(const Correlation& ids, const ReportPlan& plan) = 0;
};

struct SdkOptions {
  std::filesystem::path root;
  DeviceInfo device;
  BuildInfo build;
  std::optional<CosCredentials> static_credentials;
  std::optional<Json> process_identity;
  std::optional<Json> crash_details;
  std::optional<Json> previous_identity;
  std::shared_ptr<LineageProvider> lineage_provider;
  // Reports with transcripts and audio, planned and delivered by the SDK itself. Only test builds
  // or a user's explicit consent turn it on.
  bool auto_report = false;
  bool crash_identified = false;
  bool require_static_credentials = false;
  // The clock every wait of the SDK runs on (the real one when unset).
  const core::Clock* clock = nullptr;
  // Called on the writer thread before it handles each message (tests hold the writer with it).
  std::function<void()> writer_hook;
  // Called by report assembly between its steps ("manifest_written": the first manifest is on
  // disk, snapshot_ready false); tests kill or stop a report there.
  std::function<void(std::string_view step)> assembly_hook;
};

class Sdk {
 public:
  static core::Result<std::shared_ptr<Sdk>> open(SdkOptions options);
  static core::Result<std::shared_ptr<Sdk>> open_with(SdkOptions options, std::shared_ptr<DiagnosticSink> local,
                                                      std::shared_ptr<DiagnosticSink> remote);

  void record(EventInput event);
  void record_event(EventInput event, std::optional<ReportPlan> plan);
  void report(ReportPlan plan);
  bool flush(std::chrono::nanoseconds timeout);
  void shutdown(std::chrono::nanoseconds timeout);
  Json health() const;
  void set_binary_sha256(std::string sha256);
  // Adds what was dropped before the SDK was open (the start-up buffer's counts) to the health
  // counters `events_dropped` and `reports_dropped`.
  void add_dropped(uint64_t events, uint64_t reports);

  const std::string& session_id() const;
  const std::filesystem::path& session_dir() const;

  explicit Sdk(std::shared_ptr<SdkShared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<SdkShared> shared_;
};

// 1 to 96 bytes of a-z and "_" that do not look like a credential; anything else becomes
// "diagnostic_io_failure", so no path or system message reaches the health snapshot.
std::string safe_error_code(std::string_view text);

}  // namespace diagnostic_sdk

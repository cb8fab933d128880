// Opening the SDK, flush, health and shutdown.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "core/unicode.h"
#include "diagnostic_sdk/cos_sink.h"
#include "diagnostic_sdk/local_zip_sink.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

// Control characters out, then at most 128 characters.
std::string normalise_text(std::string_view text) {
  std::u32string kept;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
    if (kept.size() == 128) break;
  }
  return core::unicode::encode_utf8(kept);
}

core::Result<DeviceInfo> normalise(const DeviceInfo& d) {
  auto scrubbed = device_from_json(model::scrub_json(to_json(d)));
  if (!scrubbed) return core::fail("invalid_device_metadata", "invalid_device_metadata");
  for (auto* t : {&scrubbed->name, &scrubbed->model, &scrubbed->os, &scrubbed->os_version, &scrubbed->arch})
    *t = normalise_text(*t);
  return scrubbed;
}
core::Result<BuildInfo> normalise(const BuildInfo& b) {
  auto scrubbed = build_from_json(model::scrub_json(to_json(b)));
  if (!scrubbed) return core::fail("invalid_build_metadata", "invalid_build_metadata");
  for (auto* t : {&scrubbed->app_version, &scrubbed->build_id, &scrubbed->source_commit, &scrubbed->source_dirty,
                  &scrubbed->binary_sha256})
    *t = normalise_text(*t);
  return scrubbed;
}

core::Error code(const char* c) { return core::Error(c, c); }

// Only with automatic reports on; a sink that cannot be made opens the SDK without one.
core::Result<std::shared_ptr<DiagnosticSink>> make_cos_sink(const SdkOptions& options) {
  std::shared_ptr<CredentialProvider> provider;
  if (options.static_credentials)
    provider = std::make_shared<StaticCredentialProvider>(options.static_credentials, SinkAvailable{});
  else if (options.require_static_credentials)
    provider = std::make_shared<StaticCredentialProvider>(std::nullopt, SinkBlocked{"credentials_incomplete"});
  else
    provider = std::make_shared<EnvFileCredentialProvider>(options.root / "upload.json");
  return TRY(CosSink::create(std::move(provider)));
}

}  // namespace

core::Result<std::shared_ptr<Sdk>> Sdk::open(SdkOptions options) {
  std::shared_ptr<DiagnosticSink> local = std::make_shared<LocalZipSink>(options.root / "outbox");
  std::shared_ptr<DiagnosticSink> remote;
  if (options.auto_report) {
    if (auto cos = make_cos_sink(options)) remote = std::move(*cos);
  }
  return open_with(std::move(options), std::move(local), std::move(remote));
}

core::Result<std::shared_ptr<Sdk>> Sdk::open_with(SdkOptions options, std::shared_ptr<DiagnosticSink> local,
                                                  std::shared_ptr<DiagnosticSink> remote) {
  const DeviceInfo device = TRY(normalise(options.device));
  const BuildInfo build = TRY(normalise(options.build));
  const auto& root = options.root;
  TRY(store::private_dir(root));
  const auto lock_path = root / "owner.lock";
  TRY(store::reject_symlink_components(lock_path));
  core::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(code("owner_lock_open_failed"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(code("profile_in_use"));
  for (const char* dir : {"launches", "reports", "outbox"}) TRY(store::private_dir(root / dir));
  Contract contract = TRY(Contract::embedded());
  auto stats = std::make_shared<SdkStats>();
  auto [queue, repaired] = store::Queue::load(root);
  store::prune_reports(root, queue);
  if (store::session_dirs(root).size() >= kSessionRetentionLimit)
    return std::unexpected(code("session_retention_pressure"));
  if (repaired) set_last_error(*stats, "queue_corrupt_moved_aside");
  store::ContentMap content = store::load_content(root);
  std::vector<ReportPlan> recovered;
  if (options.auto_report) recovered = recover_unclean_sessions(options);
  store::SessionWriter writer = TRY(store::SessionWriter::create(root, device, build));
  if (options.process_identity) {
    if (auto session = store::read_json(writer.dir() / "session.json"); session && session->is_object()) {
      (*session)["process_identity"] = model::scrub_json(*options.process_identity);
      TRY(store::write_json_atomic(writer.dir() / "session.json", *session));
    }
  }

  auto shared = std::make_shared<SdkShared>();
  shared->root = root;
  shared->channel = std::make_shared<Channel<WriterMessage>>(kChannelCapacity);
  shared->contract = std::move(contract);
  shared->session_id = writer.session_id();
  shared->session_dir = writer.dir();
  shared->device = device;
  shared->build = build;
  shared->previous_identity = options.previous_identity;
  shared->stats = stats;
  shared->local_sink = std::move(local);
  shared->remote_sink = std::move(remote);
  shared->lineage_provider = options.lineage_provider;
  shared->queue = std::move(queue);
  shared->content = std::move(content);
  shared->owner_lock = std::move(lock);
  shared->auto_report = options.auto_report;
  shared->crash_identified = options.crash_identified;
  shared->session_active.store(true);
  shared->clock = options.clock;
  shared->writer_hook = std::move(options.writer_hook);
  shared->assembly_hook = std::move(options.assembly_hook);

  requeue_finished_reports(*shared);

  try {
    std::thread(run_writer, std::move(writer), shared).detach();
  } catch (...) {
    return std::unexpected(code("writer_thread_failed"));
  }
  try {
    std::thread(run_delivery, shared).detach();
  } catch (...) {
    // The writer keeps its share until it is told to stop: closing the channel ends it.
    shared->session_active.store(false);
    shared->channel->close();
    return std::unexpected(code("delivery_thread_failed"));
  }
  stats->writer_healthy.store(true, std::memory_order_release);
  if (auto guard = shared->build_mu.lock(); guard) {
    if (shared->build.binary_sha256.empty()) shared->build.binary_sha256 = "pending";
  }
  stats->recovered_sessions.store(recovered.size());
  auto sdk = std::make_shared<Sdk>(shared);
  sdk->record_event(EventInput::make("info", "sdk", "initialized")
                        .fields(Json{{"recovered_sessions", recovered.size()}, {"session_id", shared->session_id}}),
                    std::nullopt);
  for (auto& plan : recovered) sdk->report(std::move(plan));
  return sdk;
}

const std::string& Sdk::session_id() const { return shared_->session_id; }
const std::filesystem::path& Sdk::session_dir() const { return shared_->session_dir; }

void Sdk::set_binary_sha256(std::string sha256) {
  if (sha256.size() != 64) return;
  for (char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return;
  auto guard = shared_->build_mu.lock();
  if (!guard) return;
  shared_->build.binary_sha256 = std::move(sha256);
  const auto path = shared_->session_dir / "session.json";
  if (auto session = store::read_json(path); session && session->is_object()) {
    (*session)["build"] = to_json(shared_->build);
    (void)store::write_json_atomic(path, *session);
  }
}

bool Sdk::flush(std::chrono::nanoseconds timeout) {
  auto [sender, receiver] = core::make_oneshot<std::optional<std::string>>();
  if (!send_with_deadline(*shared_, FlushMessage{std::move(sender)}, timeout)) return false;
  auto reply = receiver.wait(timeout, shared_->clk());
  return reply && !reply->has_value();
}

void Sdk::shutdown(std::chrono::nanoseconds timeout) {
  SdkShared& s = *shared_;
  const core::Clock& clock = s.clk();
  const auto start = clock.mono_now();
  auto remaining = [&] {
    const auto spent = clock.mono_now() - start;
    return spent >= timeout ? std::chrono::nanoseconds(0)
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - spent);
  };
  if (!s.session_active.load()) return;
  record_event(EventInput::make("info", "app", "exit").outcome("observed"), std::nullopt);
  if (s.admission_gate.fetch_or(INT64_MIN) < 0) return;
  s.session_active.store(false);
  s.delivery_wake.cancel();
  while (s.admission_gate.load() != INT64_MIN) {
    if (remaining() == std::chrono::nanoseconds(0)) {
      set_last_error(*s.stats, "shutdown_admission_incomplete");
      return;
    }
    clock.sleep_for(std::chrono::milliseconds(1));
  }
  if (!flush(remaining())) {
    set_last_error(*s.stats, "shutdown_flush_incomplete");
    return;
  }
  auto [sender, receiver] = core::make_oneshot<bool>();
  if (send_with_deadline(s, ShutdownMessage{std::move(sender)}, remaining())) (void)receiver.wait(remaining(), clock);
}

void Sdk::add_dropped(uint64_t events, uint64_t reports) {
  shared_->stats->events_dropped.fetch_add(events);
  shared_->stats->reports_dropped.fetch_add(reports);
}

Json Sdk::health() const {
  const SdkShared& s = *shared_;
  const SdkStats& st = *s.stats;
  uint64_t pending = 0, confirmed = 0, failed = 0, blocked = 0, reports = 0;
  std::optional<std::string> last_upload;
  if (auto guard = s.queue_mu.lock(); guard) {
    for (const auto& e : s.queue.reports) {
      ++reports;
      if (e.cos_state == "pending" || e.cos_state == "retry_pending") ++pending;
      if (e.cos_state == "confirmed") ++confirmed;
      if (e.cos_state == "failed") ++failed;
      if (e.cos_state == "blocked") ++blocked;
      if (e.uploaded_at && (!last_upload || *e.uploaded_at > *last_upload)) last_upload = e.uploaded_at;
    }
  }
  std::string credentials = "disabled";
  Json gap = nullptr;
  if (s.remote_sink) {
    const auto availability = s.remote_sink->availability();
    if (std::holds_alternative<SinkAvailable>(availability)) {
      credentials = "available";
    } else if (const auto* b = std::get_if<SinkBlocked>(&availability)) {
      credentials = "missing";
      gap = b->reason;
    }
  }
  std::string local_export = "unavailable";
  if (auto guard = s.queue_mu.lock(); guard)
    local_export = s.queue.reports.empty() ? "idle" : s.queue.reports.back().local_state;
  std::string last_error;
  if (auto guard = st.last_error_mu.lock(); guard) last_error = st.last_error;

  Json h = Json::object();
  h["contract"] = 1;
  h["initialized"] = true;
  h["session_id"] = s.session_id;
  h["session_active"] = s.session_active.load();
  h["auto_report"] = s.auto_report;
  h["events_written"] = st.events_written.load();
  h["events_dropped"] = st.events_dropped.load();
  h["events_queue_full"] = st.events_queue_full.load();
  h["events_after_shutdown"] = st.events_after_shutdown.load();
  h["events_invalid"] = st.events_invalid.load();
  h["fields_dropped"] = st.fields_dropped.load();
  h["reports_created"] = st.reports_created.load();
  h["reports_dropped"] = st.reports_dropped.load();
  h["plans_in_flight"] = st.plans_in_flight.load();
  h["write_failures"] = st.write_failures.load();
  h["reports_uploaded"] = st.reports_uploaded.load();
  h["reports_failed"] = st.reports_failed.load();
  h["reports_skipped"] = st.reports_skipped.load();
  h["recovered_sessions"] = st.recovered_sessions.load();
  h["queue"] = Json{{"reports", reports}, {"pending", pending}, {"confirmed", confirmed}, {"failed", failed}, {"blocked", blocked}};
  h["credentials"] = credentials;
  h["credential_gap"] = gap;
  h["remote"] = s.remote_sink ? "cos" : "disabled";
  h["local_export"] = local_export;
  h["local_exports"] = st.local_exports.load();
  h["last_upload_at"] = last_upload ? Json(*last_upload) : Json(nullptr);
  h["crash_identified"] = s.crash_identified;
  h["previous_identity_available"] = s.previous_identity.has_value();
  h["timezone"] = "UTC";
  h["retention_reports"] = 64;
  h["last_error"] = last_error;
  h["content_boundary"] =
      "ordinary events carry bounded metadata only; user content exists only in separately authorized report "
      "attachments";
  return h;
}

}  // namespace diagnostic_sdk

// Report assembly, verification and the delivery pass on an SDK state built by hand: the writer
// and delivery threads do not run, so each step happens when the test calls it, on a manual clock.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk_test_files.h"

#include "core/clock.h"
#include "core/digest.h"
#include "diagnostic_sdk/local_zip_sink.h"
#include "diagnostic_sdk/store.h"
#include "sdk_shared.h"
#include "testing/temp_dir.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;
using test_files::put;
using test_files::slurp;
using namespace std::chrono_literals;


class FakeLocalSink final : public DiagnosticSink {
 public:
  std::string name() const override { return "local"; }
  SinkAvailability availability() const override { return SinkAvailable{}; }
  std::variant<DeliveryReceipt, DeliveryError> deliver(const VerifiedReport& r) override {
    ++calls;
    return DeliveryReceipt{"outbox/device_" + r.report_dir->filename().string() + ".zip", std::nullopt, std::nullopt};
  }
  std::string redact_credentials(std::string text) const override { return text; }
  int calls = 0;
};

class ScriptedRemoteSink final : public DiagnosticSink {
 public:
  std::string name() const override { return "cos"; }
  SinkAvailability availability() const override {
    if (blocked) return SinkBlocked{"credentials_missing"};
    return SinkAvailable{};
  }
  std::variant<DeliveryReceipt, DeliveryError> deliver(const VerifiedReport& r) override {
    ++calls;
    if (fail) return DeliveryError{"http_failed", retryable};
    return DeliveryReceipt{r.object_prefix, std::nullopt, "2026-01-02T03:04:05.000Z"};
  }
  std::string redact_credentials(std::string text) const override { return text; }
  bool blocked = false;
  bool fail = true;
  bool retryable = true;
  int calls = 0;
};

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto contract = Contract::embedded();
    ASSERT_TRUE(contract);
    auto created = store::SessionWriter::create(tmp.path(), DeviceInfo{"box", "m", "linux", "12", "x86_64"},
                                               BuildInfo{"1.2.3", "unavailable", "unavailable", "false", "pending"});
    ASSERT_TRUE(created);
    for (const char* d : {"reports", "outbox"}) fs::create_directories(tmp.path() / d);
    shared.root = tmp.path();
    shared.channel = std::make_shared<Channel<WriterMessage>>(kChannelCapacity);
    shared.contract = std::move(*contract);
    shared.session_id = created->session_id();
    shared.session_dir = created->dir();
    shared.stats = std::make_shared<SdkStats>();
    shared.local_sink = local;
    shared.remote_sink = remote;
    shared.auto_report = true;
    shared.clock = &clock;
    for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(created->write_event(event(seq)));
    ASSERT_TRUE(created->sync());
    writer.emplace(std::move(*created));
    ASSERT_TRUE(write_health_checkpoint_for(3));
  }

  bool write_health_checkpoint_for(uint64_t last) {
    shared.seq.store(last);
    return write_health_checkpoint(shared, *writer);
  }

  Json event(uint64_t seq) const {
    return Json{{"contract", 1}, {"session_id", shared.session_id}, {"seq", seq},
                {"at", fmt::format("2025-03-01T08:15:3{}.000Z", seq)}, {"timezone", "UTC"}, {"level", "info"},
                {"action", "app"}, {"stage", "start"}, {"outcome", nullptr}, {"reason_code", nullptr},
                {"operation_id", nullptr}, {"task_id", nullptr}, {"attempt_id", nullptr}, {"memo_id", nullptr},
                {"generation_id", nullptr}, {"fields", Json::object()}};
  }

  std::string assemble(ReportPlan plan = ReportPlan::make(ReportTrigger::Error)) {
    auto id = assemble_report(shared, std::move(plan));
    EXPECT_TRUE(id) << shared.stats->last_error;
    return id.value_or("");
  }
  std::string only_report() const {
    std::string id;
    for (const auto& e : fs::directory_iterator(tmp.path() / "reports")) id = e.path().filename();
    return id;
  }
  fs::path dir_of(const std::string& id) const { return tmp.path() / "reports" / id; }
  Json manifest_of(const std::string& id) const { return Json::parse(slurp(dir_of(id) / "manifest.json")); }
  store::QueueEntry entry_of(const std::string& id) {
    auto* e = shared.queue.find_mut(id);
    EXPECT_NE(e, nullptr);
    return e ? *e : store::QueueEntry{};
  }
  std::optional<std::string> verify_failure(const std::string& id) {
    const fs::path dir = dir_of(id);
    const Json m = manifest_of(id);
    auto r = verify_report(shared, dir, m);
    if (auto* e = std::get_if<DeliveryError>(&r)) return e->reason;
    return std::nullopt;
  }
  // Rewrites a report file and the manifest's record of it, so only the deeper checks can tell.
  void rewrite_file(const std::string& id, const char* name, const std::string& bytes) {
    put(dir_of(id) / name, bytes);
    Json m = manifest_of(id);
    m["file_integrity"] = file_integrity_of(dir_of(id));
    ASSERT_TRUE(store::write_json_atomic(dir_of(id) / "manifest.json", m));
  }
  int64_t now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count(); }

  vtest::TempDir tmp;
  core::ManualClock clock;
  std::shared_ptr<FakeLocalSink> local = std::make_shared<FakeLocalSink>();
  std::shared_ptr<ScriptedRemoteSink> remote = std::make_shared<ScriptedRemoteSink>();
  SdkShared shared;
  std::optional<store::SessionWriter> writer;
};

// Only the contract's gap codes reach the manifest, from the first 32 the assembly gathered.
TEST_F(ReportsTest, TheManifestKeepsOnlyKnownGapCodesFromTheFirst32) {
  auto plan = ReportPlan::make(ReportTrigger::Error);
  plan.gaps = {"not_a_gap_code", "model_call_failed"};
  for (int i = 0; i < 30; ++i) plan.gaps.emplace_back("export_failed");
  plan.gaps.emplace_back("terminal_failure");  // the 33rd: never examined
  const Json m = manifest_of(assemble(plan));
  std::vector<std::string> gaps;
  for (const Json& g : m["gaps"]) gaps.push_back(g.get<std::string>());
  ASSERT_GE(gaps.size(), 31u);
  EXPECT_EQ(gaps[0], "model_call_failed");
  EXPECT_EQ(std::count(gaps.begin(), gaps.end(), "export_failed"), 30);
  EXPECT_EQ(std::count(gaps.begin(), gaps.end(), "not_a_gap_code"), 0);
  EXPECT_EQ(std::count(gaps.begin(), gaps.end(), "terminal_failure"), 0);
}

TEST_F(ReportsTest, ManifestIsWrittenNotReadyThenReady) {
  std::optional<Json> first;
  shared.assembly_hook = [&](std::string_view step) {
    if (step == "manifest_written") first = Json::parse(slurp(tmp.path() / "reports" / only_report() / "manifest.json"));
  };
  const std::string id = assemble();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["snapshot_ready"], false);
  EXPECT_TRUE((*first)["audio"].is_null());
  const Json m = manifest_of(id);
  EXPECT_EQ(m["snapshot_ready"], true);
  EXPECT_EQ(m["gaps"].back(), "audio_unavailable");
  EXPECT_EQ(m["coverage"]["events"], 3u);
  EXPECT_EQ(m["coverage"]["complete"], true);
  EXPECT_EQ(m["covered_start"], "2025-03-01T08:15:31.000Z");
  EXPECT_EQ(m["object_prefix"], fmt::format("diagnostics/v1/{}/20250301T081531Z_20250301T081533Z/v1.2.3/{}",
                                            m["device_slug"].get<std::string>(), id));
  EXPECT_EQ(m.size(), 31u);
  const std::string window = slurp(dir_of(id) / "events.jsonl");
  EXPECT_EQ(std::count(window.begin(), window.end(), '\n'), 2);  // no newline after the last line
  const auto e = entry_of(id);
  EXPECT_EQ(e.last_seq, 3u);
  EXPECT_TRUE(e.chain_complete);
  EXPECT_EQ(e.cos_state, "pending");
  EXPECT_FALSE(verify_failure(id)) << *verify_failure(id);
}

TEST_F(ReportsTest, AReportCutOffAfterItsFirstManifestIsRepairedAndQueuedAtTheNextStart) {
  shared.assembly_hook = [](std::string_view step) {
    if (step == "manifest_written") throw std::runtime_error("killed");
  };
  EXPECT_THROW(assemble_report(shared, ReportPlan::make(ReportTrigger::Error)), std::runtime_error);
  ASSERT_TRUE(shared.queue.reports.empty());
  const std::string id = only_report();
  EXPECT_EQ(manifest_of(id)["snapshot_ready"], false);

  shared.remote_sink.reset();  // the next start opens without a remote sink
  requeue_finished_reports(shared);
  const Json m = manifest_of(id);
  EXPECT_EQ(m["snapshot_ready"], true);
  EXPECT_EQ(m["gaps"].back(), "audio_snapshot_interrupted");
  EXPECT_EQ(m["coverage"]["complete"], false);
  EXPECT_EQ(m["log_window"]["reconstructable_with_prior_reports"], false);
  const auto e = entry_of(id);
  EXPECT_EQ(e.cos_state, "disabled");
  EXPECT_EQ(e.last_seq, 3u);
  requeue_finished_reports(shared);
  EXPECT_EQ(shared.queue.reports.size(), 1u);
  EXPECT_FALSE(verify_failure(id)) << *verify_failure(id);
}

TEST_F(ReportsTest, VerificationRejectsEditedReports) {
  const std::string id = assemble();
  ASSERT_FALSE(verify_failure(id));
  const std::string events = slurp(dir_of(id) / "events.jsonl");
  const Json manifest = manifest_of(id);

  Json extra = manifest;
  extra["note"] = "hi";
  ASSERT_TRUE(store::write_json_atomic(dir_of(id) / "manifest.json", extra));
  EXPECT_EQ(verify_failure(id), "report_integrity_invalid");
  ASSERT_TRUE(store::write_json_atomic(dir_of(id) / "manifest.json", manifest));

  std::string edited = events;
  edited.replace(edited.find("\"stage\":\"start\""), 15, "\"stage\":\"exit\"");
  put(dir_of(id) / "events.jsonl", edited);
  EXPECT_EQ(verify_failure(id), "report_integrity_invalid");  // no longer the file the manifest names

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < events.size();) {
    size_t nl = events.find('\n', pos);
    if (nl == std::string::npos) nl = events.size();
    lines.push_back(events.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  rewrite_file(id, "events.jsonl", lines[0] + "\n" + lines[2] + "\n" + lines[1]);
  EXPECT_EQ(verify_failure(id), "events_integrity_invalid");
  Json planted = Json::parse(lines[0]);
  planted["fields"] = Json{{"stage", "Bearer abc"}};
  rewrite_file(id, "events.jsonl", core::json::write_compact(planted));
  EXPECT_EQ(verify_failure(id), "events_integrity_invalid");
  rewrite_file(id, "events.jsonl", "{broken");
  EXPECT_EQ(verify_failure(id), "events_invalid");
}

TEST_F(ReportsTest, VerificationHoldsTheAudioToItsManifestEntry) {
  const fs::path audio = tmp.path() / "take.M4A";
  put(audio, std::string(1000, 'a'));
  const std::string id = assemble(ReportPlan::make(ReportTrigger::TranscriptionSucceeded).audio(audio));
  const Json m = manifest_of(id);
  ASSERT_TRUE(m["audio"].is_object()) << m.dump();
  EXPECT_EQ(m["audio"]["extension"], "m4a");
  EXPECT_EQ(m["audio"]["sha256"], core::sha256_hex(std::string(1000, 'a')));
  EXPECT_FALSE(verify_failure(id));
  put(dir_of(id) / "audio.m4a", std::string(999, 'a'));
  EXPECT_EQ(verify_failure(id), "report_integrity_invalid");
}

TEST_F(ReportsTest, UploadRetriesBackOffOnTheClockAndTheEighthAttemptIsFinal) {
  const std::string id = assemble();
  const uint64_t expected_delays[] = {10, 20, 40, 80, 160, 320, 600};
  for (uint32_t attempt = 1; attempt <= 7; ++attempt) {
    deliver_due_reports(shared);
    const auto e = entry_of(id);
    ASSERT_EQ(e.attempts, attempt);
    EXPECT_EQ(e.cos_state, "retry_pending");
    EXPECT_EQ(e.local_state, "confirmed");
    EXPECT_EQ(e.next_retry_at - now(), static_cast<int64_t>(expected_delays[attempt - 1])) << attempt;
    deliver_due_reports(shared);  // not due yet: nothing happens
    EXPECT_EQ(entry_of(id).attempts, attempt);
    clock.advance(std::chrono::seconds(e.next_retry_at - now()));
  }
  deliver_due_reports(shared);
  const auto e = entry_of(id);
  EXPECT_EQ(e.attempts, 8u);
  EXPECT_EQ(e.cos_state, "failed");
  EXPECT_EQ(e.next_retry_at, 0);
  EXPECT_EQ(shared.stats->reports_failed.load(), 1u);
  EXPECT_EQ(remote->calls, 8);
  EXPECT_EQ(local->calls, 1);
  clock.advance(1h);
  deliver_due_reports(shared);
  EXPECT_EQ(remote->calls, 8);
  // The queue on disk says the same.
  auto [saved, repaired] = store::Queue::load(tmp.path());
  EXPECT_FALSE(repaired);
  ASSERT_EQ(saved.reports.size(), 1u);
  EXPECT_EQ(saved.reports[0].cos_state, "failed");
}

TEST_F(ReportsTest, ANonRetryableErrorIsFinalAndABlockedSinkIsSkippedOnce) {
  remote->retryable = false;
  const std::string a = assemble();
  deliver_due_reports(shared);
  EXPECT_EQ(entry_of(a).cos_state, "failed");
  EXPECT_EQ(entry_of(a).attempts, 1u);

  remote->blocked = true;
  const std::string b = assemble();
  deliver_due_reports(shared);
  EXPECT_EQ(entry_of(b).cos_state, "blocked");
  EXPECT_EQ(entry_of(b).attempts, 0u);
  EXPECT_EQ(entry_of(b).last_error, "credentials_missing");
  clock.advance(1h);
  deliver_due_reports(shared);
  EXPECT_EQ(entry_of(b).attempts, 0u);
  size_t skipped = 0;
  while (auto m = shared.channel->receive(0s, clock, 0s)) {
    if (auto* ev = std::get_if<EventMessage>(&*m)) skipped += ev->text.find("\"stage\":\"upload_skipped\"") != std::string::npos;
  }
  EXPECT_EQ(skipped, 1u);
}

TEST_F(ReportsTest, AnUploadIsRecordedInTheQueueAndTheManifest) {
  remote->fail = false;
  const std::string id = assemble();
  deliver_due_reports(shared);
  const auto e = entry_of(id);
  EXPECT_EQ(e.cos_state, "confirmed");
  EXPECT_EQ(e.uploaded_at, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(manifest_of(id)["uploaded_at"], "2026-01-02T03:04:05.000Z");
  EXPECT_FALSE(verify_failure(id));  // still a sound report after the stamp
  EXPECT_EQ(shared.stats->reports_uploaded.load(), 1u);
}

TEST_F(ReportsTest, AManifestNamingAnotherTriggerFailsWithoutASink) {
  const std::string id = assemble();
  Json m = manifest_of(id);
  m["trigger"] = "summary_succeeded";
  ASSERT_TRUE(store::write_json_atomic(dir_of(id) / "manifest.json", m));
  deliver_due_reports(shared);
  EXPECT_EQ(entry_of(id).local_state, "failed");
  EXPECT_EQ(entry_of(id).last_error, "queue_manifest_identity_mismatch");
  EXPECT_EQ(local->calls + remote->calls, 0);
}

}  // namespace
}  // namespace diagnostic_sdk

namespace diagnostic_sdk {
namespace {

struct ZipListing {
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
  std::vector<mode_t> perms;
};
ZipListing read_zip(const fs::path& file) {
  ZipListing out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    out.names.push_back(name);
    out.perms.push_back(archive_entry_perm(e));
    std::string bytes;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    out.data[name] = bytes;
  }
  archive_read_free(a);
  return out;
}

TEST_F(ReportsTest, TheLocalExportIsOneZipWithTheWholeSessionLog) {
  shared.local_sink = std::make_shared<LocalZipSink>(tmp.path() / "outbox");
  const fs::path audio = tmp.path() / "take.wav";
  put(audio, std::string(5000, 'w'));
  const std::string id = assemble(ReportPlan::make(ReportTrigger::TranscriptionSucceeded).audio(audio));
  deliver_due_reports(shared);
  const auto e = entry_of(id);
  ASSERT_EQ(e.local_state, "confirmed") << e.last_error.value_or("");
  ASSERT_TRUE(e.local_file);
  EXPECT_TRUE(e.local_file->starts_with("outbox/"));
  EXPECT_TRUE(e.local_file->ends_with("_v1.2.3_" + id + ".zip"));
  EXPECT_NE(e.local_file->find("_20250301T081531Z_20250301T081533Z_"), std::string::npos);
  const auto zip = read_zip(tmp.path() / *e.local_file);
  const std::vector<std::string> names = {"manifest.json", "events.jsonl", "attachments.json", "audio.wav"};
  EXPECT_EQ(zip.names, names);
  for (mode_t perm : zip.perms) EXPECT_EQ(perm, 0600u);
  EXPECT_EQ(zip.data.at("events.jsonl"), slurp(dir_of(id) / "events-full.jsonl"));
  EXPECT_EQ(zip.data.at("audio.wav"), std::string(5000, 'w'));
  const Json archived = Json::parse(zip.data.at("manifest.json"));
  EXPECT_EQ(archived["log_window"]["mode"], "full_available_session");
  EXPECT_EQ(archived["coverage"]["events"], 3u);
  EXPECT_FALSE(archived["file_integrity"].contains("events-full.jsonl"));
  EXPECT_EQ(archived["file_integrity"]["events.jsonl"], manifest_of(id)["file_integrity"]["events-full.jsonl"]);
  // Nothing is left under a temporary name.
  for (const auto& f : fs::directory_iterator(tmp.path() / "outbox")) EXPECT_FALSE(f.path().filename().string().starts_with("."));
}

}  // namespace
}  // namespace diagnostic_sdk

// Recordings and cloud receipts of the diagnostics ZIP, read from a real workspace database.
#include "diagnostics/workspace_evidence.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/time.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/evidence.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"

namespace diagnostics::workspace_evidence_test {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kMemo = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTask = "22222222-2222-4222-8222-222222222222";

std::string at(int64_t seconds) { return core::format_rfc3339(core::SysNanos(std::chrono::seconds(seconds))); }
bool any_field(std::string_view, const Value& v) { return !v.is_null(); }

DiagnosticExportOptions scope(std::optional<std::string> task = std::nullopt) {
  DiagnosticExportOptions o;
  if (task) {
    o.scope = "task";
    o.task_id = task;
  }
  return o;
}

class WorkspaceEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    c.field_ok = any_field;
  }
  void sql(const std::string& text) {
    auto locked = workspace_database::lock_writer(writer());
    auto done = locked.guard.connection().exec(text);
    ASSERT_TRUE(done) << done.error().message;
  }
  void save_memo(const Value& memo) {
    auto locked = workspace_database::lock_writer(writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }
  void receipts_table(const std::string& table, const std::string& key) {
    sql(fmt::format("CREATE TABLE {}(id TEXT PRIMARY KEY, {} TEXT, payload TEXT, created_at TEXT)", table, key));
  }
  void receipt(const std::string& table, const std::string& id, const std::string& key, const std::string& payload,
               const std::string& created) {
    sql(fmt::format("INSERT INTO {} VALUES('{}','{}','{}','{}')", table, id, key, payload, created));
  }
  std::vector<Value> section(const std::string& name) const {
    std::vector<Value> out;
    for (const auto& e : c.entries)
      if (e.name.starts_with(name + "/")) out.push_back(Value::parse(e.bytes));
    return out;
  }
  workspace_database::WorkspaceWriter& writer() { return state_->writer(); }
  workspace_database::ReadPool& pool() { return state_->read_pool(); }
  // The export over this workspace, on the given clock, every journal field allowed.
  ExportContext export_context(const core::Clock& clock) {
    ExportContext context;
    context.data_dir = dir_.path();
    context.writer = &writer();
    context.pool = &pool();
    context.clock = &clock;
    context.field_ok = any_field;
    return context;
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  DiagnosticCollection c;
};

TEST_F(WorkspaceEvidenceTest, RecordingsOfTheScopeAreAddedOnceAndMetadataOnly) {
  save_memo(Value{{"id", kMemo},
                  {"title", "Board meeting with Alice"},
                  {"updated_at", at(kNow - 60)},
                  {"status", "ready"},
                  {"segments", Value::array({Value{{"text", "the secret plan"}}})}});
  save_memo(Value{{"id", "33333333-3333-4333-8333-333333333333"}, {"updated_at", at(kNow - 3 * 86400)}});
  ASSERT_TRUE(collect_recordings(c, pool(), writer(), dir_.path(), scope(), kNow));
  EXPECT_EQ(c.recording_ids, (std::set<std::string>{kMemo}));
  EXPECT_EQ(c.selectable, (std::set<std::string>{kMemo}));
  const auto records = section("recordings");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["memo_id"], kMemo);
  EXPECT_EQ(records[0]["status"], "ready");
  for (const auto& e : c.entries)
    for (const char* secret : {"secret plan", "Alice"}) EXPECT_EQ(e.bytes.find(secret), std::string::npos);

  EXPECT_EQ(add_recording(c, writer(), dir_.path(), kMemo, scope()), true);
  EXPECT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(add_recording(c, writer(), dir_.path(), "44444444-4444-4444-8444-444444444444", scope()), false);
  EXPECT_EQ(c.entries.size(), 1u);

  // A metadata row over the read limit is only a notice, whether or not the scope would take it.
  sql("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.pad', printf('%.*c', 8388608, 'x')) "
      "WHERE id = '33333333-3333-4333-8333-333333333333'");
  DiagnosticCollection oversized;
  oversized.field_ok = any_field;
  ASSERT_TRUE(collect_recordings(oversized, pool(), writer(), dir_.path(), scope(), kNow));
  EXPECT_TRUE(oversized.warnings.contains("A recording snapshot exceeded the 8 MiB read limit and was omitted"));
  EXPECT_EQ(oversized.recording_ids, (std::set<std::string>{kMemo}));

  // In a task scope the recording is found by its id and offered to the journal filter.
  DiagnosticCollection task;
  task.field_ok = any_field;
  ASSERT_TRUE(collect_recordings(task, pool(), writer(), dir_.path(), scope(kMemo), kNow));
  EXPECT_TRUE(task.selected_found);
  EXPECT_EQ(task.filter.recording_ids, (std::set<std::string>{kMemo}));
}

TEST(SourceMedia, OnlyALocalImportableFileInsideTheRecordingsOwnFolder) {
  vtest::TempDir data, elsewhere;
  const fs::path folder = data.path() / "uploads" / kMemo;
  fs::create_directories(folder);
  std::ofstream(folder / "Interview.WAV") << "RIFF";
  std::ofstream(folder / "noext") << "x";
  std::ofstream(folder / "notes.txt") << "x";
  std::ofstream(elsewhere.path() / "outside.wav") << "RIFF";
  std::ofstream(data.path() / "other.wav") << "RIFF";
  fs::create_symlink(elsewhere.path() / "outside.wav", folder / "link.wav");
  auto view = [&](Value path, Value kind = "local", Value id = kMemo) {
    return Value{{"id", id}, {"source_path", path}, {"source_kind", kind}};
  };
  auto ok = resolve_source_media(data.path(), view((folder / "Interview.WAV").string()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, fs::canonical(folder / "Interview.WAV"));
  struct Case {
    Value view;
    const char* text;
  } cases[] = {
      {view("x", "local", nullptr), "Missing recording identity"},
      {view("x", "local", "nope"), "Invalid recording identity"},
      {view(nullptr), "Source media is unavailable"},
      {view((folder / "Interview.WAV").string(), "cloud"), "Source media is not stored locally"},
      {view("relative.wav"), "Source media is not stored locally"},
      {view((data.path() / "other.wav").string()), "Source media does not belong to this recording"},
      {view((folder / "link.wav").string()), "Diagnostic paths cannot use symbolic links"},
      {view((folder / "noext").string()), "Source media has an unsupported file type"},
      {view((folder / "notes.txt").string()), "Source media has an unsupported file type"},
      {view((folder / "missing.wav").string()), "Source media is unavailable"},
      {view((folder / ".." / kMemo / "Interview.WAV").string()), "Diagnostic paths cannot contain traversal components"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(resolve_source_media(data.path(), k.view).error().message, k.text) << k.view.dump();
}

TEST_F(WorkspaceEvidenceTest, SourceMediaGoesIntoTheZipOnlyWhenChosen) {
  const fs::path folder = dir_.path() / "uploads" / kMemo;
  fs::create_directories(folder);
  std::ofstream(folder / "Interview.WAV") << "RIFF-the-audio";
  fs::create_directories(dir_.path() / "uploads" / "33333333-3333-4333-8333-333333333333");
  save_memo(Value{{"id", kMemo},
                  {"updated_at", at(kNow - 60)},
                  {"source_path", (folder / "Interview.WAV").string()},
                  {"source_kind", "local"}});
  save_memo(Value{{"id", "33333333-3333-4333-8333-333333333333"},
                  {"updated_at", at(kNow - 60)},
                  {"source_path", "/etc/hostname"},
                  {"source_kind", "local"}});
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  ExportContext context = export_context(clock);
  auto without = plan_export(context, Value::object());
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ((*without)["recording_count"], 2);
  EXPECT_EQ((*without)["media_count"], 0);
  auto with = plan_export(context, Value{{"include_media", true}});
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ((*with)["media_count"], 1);
  EXPECT_NE((*with)["missing"].dump().find(
                "Source media omitted for a selected recording: Source media does not belong to this recording"),
            std::string::npos);
  const fs::path staged =
      dir_.path() / "diagnostic-staging" / ((*with)["preview_token"].get<std::string>() + ".zip");
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_filename(a, staged.c_str(), 65536), ARCHIVE_OK);
  std::map<std::string, std::string> entries;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    entries[archive_entry_pathname(e)] = bytes;
  }
  archive_read_free(a);
  EXPECT_EQ(entries["media/source-1.wav"], "RIFF-the-audio");
  EXPECT_FALSE(entries.contains("media/source-2.wav"));
}

// What the preview stages is what it estimated: a source that changes after it was counted, or a
// recording replaced meanwhile, fails the preview and stages nothing; a whole preview hands its
// receipt on with the media count.
TEST_F(WorkspaceEvidenceTest, SourceMediaThatChangedAfterTheEstimateFailsThePreview) {
  const fs::path folder = dir_.path() / "uploads" / kMemo;
  fs::create_directories(folder);
  const fs::path audio = folder / "Interview.wav";
  std::ofstream(audio) << "RIFF-the-audio";
  save_memo(Value{{"id", kMemo}, {"updated_at", at(kNow - 60)}, {"source_path", audio.string()}, {"source_kind", "local"}});
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  ExportContext context = export_context(clock);
  Value receipt;
  uint64_t counted = 99;
  context.preview_built = [&](uint64_t, uint64_t media, const Value& r) {
    counted = media;
    receipt = r;
  };
  std::function<void()> meanwhile;
  // Asked while the manifest is made: after the collection, before the archive.
  context.binary_sha256 = [&]() -> std::optional<std::string> {
    if (meanwhile) meanwhile();
    return std::nullopt;
  };
  const auto staged_files = [&] {
    size_t n = 0;
    if (fs::exists(dir_.path() / "diagnostic-staging"))
      for (const auto& e : fs::directory_iterator(dir_.path() / "diagnostic-staging")) n += e.is_regular_file();
    return n;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string text;
  } cases[] = {
      {"a byte more", [&] { std::ofstream(audio, std::ios::app) << "x"; },
       "Source media changed. Refresh the diagnostic estimate."},
      {"the recording points elsewhere",
       [&] {
         std::ofstream(folder / "other.wav") << "RIFF-the-audio";
         save_memo(Value{{"id", kMemo}, {"source_path", (folder / "other.wav").string()}, {"source_kind", "local"}});
       },
       std::string(kStaleText)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    save_memo(Value{{"id", kMemo}, {"updated_at", at(kNow - 60)}, {"source_path", audio.string()}, {"source_kind", "local"}});
    meanwhile = k.change;
    auto r = plan_export(context, Value{{"include_media", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.text);
    EXPECT_EQ(staged_files(), 0u);
  }
  meanwhile = nullptr;
  save_memo(Value{{"id", kMemo}, {"updated_at", at(kNow - 60)}, {"source_path", audio.string()}, {"source_kind", "local"}});
  auto ok = plan_export(context, Value{{"include_media", true}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(receipt["receipt_media"], 1);
  EXPECT_EQ(receipt["receipt_expected_digest"], core::sha256_hex((*ok)["preview_token"].get<std::string>()));
  EXPECT_EQ(receipt["receipt_kind"], "missing");
  EXPECT_GE(receipt["receipt_entries"].get<uint64_t>(), 2u) << "the manifest is counted";
  EXPECT_EQ(receipt["receipt_env_app_version_digest"].get<std::string>().size(), 64u);
}

// A task scope on a recording takes, through the lineage pre-pass, the events of every task that
// worked on it, also those listed before the event that names the recording.
TEST_F(WorkspaceEvidenceTest, ATaskScopeOnARecordingTakesItsTasksOtherEvents) {
  save_memo(Value{{"id", kMemo}, {"updated_at", at(kNow - 60)}});
  const fs::path folder = dir_.path() / "task-diagnostics-metadata";
  fs::create_directories(folder);
  const std::string worker = "33333333-3333-4333-8333-333333333333";
  const std::string other = "44444444-4444-4444-8444-444444444444";
  auto event = [&](const std::string& file, const std::string& task, Value data) {
    std::ofstream(folder / (file + ".json"))
        << Value{{"version", 1}, {"task_id", task}, {"captured_at", at(kNow - 30 * 86400)}, {"event_type", "task"},
                 {"data", std::move(data)}}
               .dump();
  };
  event("aaaaaaaa-0000-4000-8000-000000000001", worker, Value{{"stage", "queued"}});  // no recording named
  event("bbbbbbbb-0000-4000-8000-000000000002", worker, Value{{"memo_id", kMemo}});
  event("cccccccc-0000-4000-8000-000000000003", other, Value{{"stage", "queued"}});
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  ExportContext context = export_context(clock);
  auto preview = plan_export(context, Value{{"scope", "task"}, {"task_id", kMemo}});
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ((*preview)["task_options"], Value::array({Value{{"id", kMemo}, {"label", kMemo}},
                                                      Value{{"id", worker}, {"label", worker}}}));
  const fs::path staged =
      dir_.path() / "diagnostic-staging" / ((*preview)["preview_token"].get<std::string>() + ".zip");
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_filename(a, staged.c_str(), 65536), ARCHIVE_OK);
  int task_entries = 0;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK)
    if (std::string_view(archive_entry_pathname(e)).starts_with("tasks/")) ++task_entries;
  archive_read_free(a);
  EXPECT_EQ(task_entries, 2);
}

TEST_F(WorkspaceEvidenceTest, MissingReceiptTablesAreSaidAndProveNothing) {
  ASSERT_TRUE(collect_cloud_receipts(c, writer(), scope(), kNow));
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.warnings, (std::set<std::string>{
                            "Cloud receipt table cloud_audio_runs is unavailable in this workspace",
                            "Cloud receipt table cloud_runs is unavailable in this workspace",
                            "No cloud business receipts matched this scope (0 rows inspected); absent receipts do not "
                            "establish that no provider request occurred"}));
}

TEST_F(WorkspaceEvidenceTest, ReceiptsOfTheScopeAreDigestsAndCounts) {
  receipts_table("cloud_runs", "memo_id");
  receipt("cloud_runs", "r1", kMemo,
          fmt::format(R"({{"run_id":"provider-run-1","status":"done","created_at":"{}","updated_at":"{}",)"
                      R"("local_result_saved":"true","provider_request_id":"req-123","prompt":"secret prompt"}})",
                      at(kNow - 2 * 86400), at(kNow - 3600)),
          "2023-01-02");
  receipt("cloud_runs", "r2", kMemo, R"({"status":"done"})", "2023-01-01");
  receipt("cloud_runs", "r3", kMemo, "{broken", "2023-01-03");
  ASSERT_TRUE(collect_cloud_receipts(c, writer(), scope(), kNow));
  const auto receipts = section("cloud-receipts");
  ASSERT_EQ(receipts.size(), 1u);
  const Value& r = receipts[0];
  EXPECT_EQ(r["kind"], "cloud_run");
  EXPECT_EQ(r["memo_id"], kMemo);
  EXPECT_EQ(r["task_id"], "r1");
  EXPECT_EQ(r["committed"], false);  // "true" as text is not a commit
  EXPECT_EQ(r["provider_ref"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["digest"], core::sha256_hex("req-123"));
  for (const auto& e : c.entries)
    for (const char* secret : {"provider-run-1", "req-123", "secret prompt"})
      EXPECT_EQ(e.bytes.find(secret), std::string::npos) << e.bytes;
  const auto coverage = section("cloud-receipt-coverage");
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_EQ(coverage[0], (Value{{"kind", "cloud_run"}, {"selected", 1}, {"inspected_limit", 5000}, {"total", 3},
                                {"metadata_only", true}}));
  EXPECT_TRUE(c.warnings.contains("A cloud receipt row could not be parsed and was omitted"));
  // Entries: the audio table's absence first, then this table's receipt and its coverage.
  EXPECT_EQ(c.entries[0].name, "cloud-receipts/1.json");
  EXPECT_EQ(c.entries[1].name, "cloud-receipt-coverage/2.json");
}

TEST_F(WorkspaceEvidenceTest, ATaskScopeTakesReceiptsOfItsRecordingsAndTheRowLimitIsSaid) {
  receipts_table("cloud_audio_runs", "owner_id");
  sql("BEGIN");
  for (int i = 0; i < 5001; ++i)
    receipt("cloud_audio_runs", fmt::format("a{}", i), "55555555-5555-4555-8555-555555555555",
            R"({"task_id":"other"})", fmt::format("2023-01-01T00:00:{:05}", i));
  sql("COMMIT");
  receipt("cloud_audio_runs", "mine", kMemo, R"({"task_id":"someone-else"})", "2024-01-01");
  c.filter.add_recording_id(kMemo);
  ASSERT_TRUE(collect_cloud_receipts(c, writer(), scope(kTask), kNow));
  const auto receipts = section("cloud-receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["memo_id"], kMemo);
  EXPECT_EQ(section("cloud-receipt-coverage")[0]["total"], 5002);
  EXPECT_TRUE(c.warnings.contains(
      "Cloud receipt table cloud_audio_runs exceeded the 5000 row limit; older rows were not inspected"));
}

}  // namespace
}  // namespace diagnostics::workspace_evidence_test

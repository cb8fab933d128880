// The evidence collectors of the diagnostics ZIP over real folders that the tests write.
#include "diagnostics/evidence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crash_metadata/stack_check.h"

#include "core/clock.h"
#include "core/time.h"
#include "testing/temp_dir.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
void sparse(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}
void set_mtime(const fs::path& p, int64_t at) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))));
}
std::string local_stamp(int64_t at, std::string_view format = "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.123") {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format(fmt::runtime(format), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}
std::string day_file(int64_t at) { return "local-ai-" + local_stamp(at, "{:04}-{:02}-{:02}") + ".log"; }
// Every journal field is accepted: the tests below look at the collectors, not the field rules.
bool any_field(std::string_view, const Value& v) { return !v.is_null(); }

DiagnosticExportOptions options(std::string scope = "24h") {
  DiagnosticExportOptions o;
  o.scope = scope;
  if (scope == "task") o.task_id = kUuid;
  return o;
}

TEST(EvidenceScope, WindowsAndTasks) {
  struct Case {
    const char* scope;
    std::string_view task;
    std::optional<int64_t> at;
    bool in;
  } cases[] = {{"7d", "", kNow - 604800, true},   {"7d", "", kNow - 604801, false},
               {"24h", "", kNow + 60, true},      {"24h", "", kNow + 61, false},
               {"24h", "", kNow - 86400, true},   {"24h", "", kNow - 86401, false},
               {"24h", "", std::nullopt, false},  {"task", kUuid, std::nullopt, true},
               {"task", kUuid, kNow - 9'000'000, true}, {"task", "", kNow, false}};
  for (const auto& c : cases)
    EXPECT_EQ(in_scope(options(c.scope), c.task, c.at, kNow), c.in) << c.scope << " " << c.at.value_or(-1);
}

TEST(EvidenceProjection, TaskEventsKeepOnlyCheckedMetadata) {
  const FieldCheck only_ids = [](std::string_view key, const Value&) { return key == "task_id" || key == "stage"; };
  const Value event{{"task_id", kUuid},
                    {"captured_at", "2024-05-01T09:30:12.500+02:00"},
                    {"event_type", "Task"},
                    {"data", {{"stage", "asr"}, {"prompt", "what the user said"}}}};
  const Value p = metadata_projection("tasks", event, only_ids);
  EXPECT_EQ(p["version"], 1);
  EXPECT_EQ(p["task_id"], kUuid);
  EXPECT_EQ(p["captured_at"], "2024-05-01T09:30:12.500+02:00");
  EXPECT_EQ(p["event_type"], "unknown");
  EXPECT_EQ(p["data"], (Value{{"stage", "asr"}}));
  EXPECT_EQ(p["dropped_fields"], 1);
  EXPECT_EQ(p["metadata_only"], true);
  const Value odd = metadata_projection("tasks", Value{{"data", Value::array({1})}, {"event_type", "model_call"}}, only_ids);
  EXPECT_EQ(odd["data"], Value::object());
  EXPECT_EQ(odd["dropped_fields"], 0);
  EXPECT_TRUE(odd["captured_at"].is_null());
  EXPECT_EQ(odd["event_type"], "model_call");
  EXPECT_EQ(metadata_projection("tasks", Value{{"captured_at", "2024-05-01T09:30:12Z"}}, only_ids)["captured_at"],
            "2024-05-01T09:30:12+00:00");
  // Without a field check nothing of the data survives.
  EXPECT_EQ(metadata_projection("tasks", event, nullptr)["data"], Value::object());

  const Value memo{{"id", kUuid},
                   {"segments", Value::array({1, 2, 3})},
                   {"transcript", "secret words"},
                   {"processing_progress", {{"version", 2}, {"stage", "asr"}}}};
  const Value r = metadata_projection("recordings", memo, any_field);
  EXPECT_EQ(r["memo_id"], kUuid);
  EXPECT_EQ(r["segment_count"], 3);
  EXPECT_FALSE(r.contains("progress_stage"));  // a version-2 progress reads as none
  EXPECT_FALSE(r.contains("transcript"));
  EXPECT_EQ(metadata_projection("runtime-logs", memo, nullptr), memo);
}

TEST(EvidenceSectionRecord, MetadataSectionsSkipRedactionOthersPassIt) {
  DiagnosticCollection c;
  c.field_ok = any_field;
  ASSERT_TRUE(add_section_record(c, "runtime-logs", Value{{"note", "Authorization: Bearer sk-live-planted-01234567"}}, false));
  EXPECT_EQ(c.entries[0].bytes.find("sk-live-planted"), std::string::npos);
  ASSERT_TRUE(add_section_record(c, "ask-ai-traces", Value{{"run_id", kUuid}, {"calls", Value::array({1, 2})},
                                                           {"question", "private"}},
                                 false));
  EXPECT_EQ(c.entries[1].name, "ask-ai-traces/2.json");
  const Value trace = Value::parse(c.entries[1].bytes);
  EXPECT_EQ(trace, (Value{{"task_id", kUuid}, {"count", 2}, {"metadata_only", true}}));
}

TEST(HistoryFiles, ListingTakesOnlyUuidNamedRegularJsonFiles) {
  vtest::TempDir tmp;
  EXPECT_TRUE(list_history_files(tmp.file("missing"))->empty());
  write(tmp.file("plain"), "x");
  EXPECT_EQ(list_history_files(tmp.file("plain")).error().message, "Cannot read diagnostic history");
  const fs::path dir = tmp.file("h");
  write(dir / "B4E28BA2-2FA1-41D2-883F-0016D3CCA427.json", "{}");
  write(dir / "{0b4e28ba-2fa1-41d2-883f-0016d3cca427}.json", "{}");
  write(dir / "notes.json", "{}");
  write(dir / "1b4e28ba-2fa1-41d2-883f-0016d3cca428.JSON", "{}");
  fs::create_directory(dir / "2b4e28ba-2fa1-41d2-883f-0016d3cca427.json");
  fs::create_symlink(dir / "notes.json", dir / "3b4e28ba-2fa1-41d2-883f-0016d3cca427.json");
  const auto files = list_history_files(dir);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].filename(), "B4E28BA2-2FA1-41D2-883F-0016D3CCA427.json");
  EXPECT_EQ(list_history_files(tmp.path() / "a/../h").error().message,
            "Diagnostic paths cannot contain traversal components");
}

TEST(HistoryFiles, TheTenThousandAndFirstFileEndsTheListing) {
  vtest::TempDir tmp;
  for (int i = 0; i <= 10000; ++i) write(tmp.file(fmt::format("00000000-0000-4000-8000-{:012}.json", i)), "");
  EXPECT_EQ(list_history_files(tmp.path()).error().message,
            "Diagnostic history contains too many files; narrow the scope");
}

TEST(HistoryFiles, ReadsChargeTheSharedBudget) {
  vtest::TempDir tmp;
  std::string big(8'388'608, ' ');
  big[0] = '1';
  write(tmp.file("big.json"), big);
  uint64_t budget = 20 * 1'048'576;
  auto value = read_history_file(tmp.file("big.json"), budget);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, 1);
  EXPECT_EQ(budget, 12'582'912u);
  write(tmp.file("bigger.json"), big + " ");
  EXPECT_EQ(read_history_file(tmp.file("bigger.json"), budget).error().message,
            "Diagnostic history exceeds its read budget");
  EXPECT_EQ(budget, 12'582'912u);
  uint64_t none = 0;
  write(tmp.file("empty.json"), "");
  EXPECT_EQ(read_history_file(tmp.file("empty.json"), none).error().message, "Diagnostic history could not be parsed");
  write(tmp.file("one.json"), "1");
  EXPECT_EQ(read_history_file(tmp.file("one.json"), none).error().message, "Diagnostic history exceeds its read budget");
  EXPECT_EQ(read_history_file(tmp.file("gone.json"), budget).error().message, "Diagnostic history is unavailable");
}

TEST(HistoryFiles, RetentionKeepsTheNewestWithinCountAgeAndSize) {
  vtest::TempDir tmp;
  auto name = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012}.json", i); };
  for (int i = 0; i < 2001; ++i) {
    write(tmp.file(name(i)), "{}");
    set_mtime(tmp.file(name(i)), kNow - 10 - i);
  }
  ASSERT_TRUE(prune_task_history(tmp.path(), kNow));
  EXPECT_FALSE(fs::exists(tmp.file(name(2000))));
  EXPECT_TRUE(fs::exists(tmp.file(name(1999))));

  vtest::TempDir aged;
  write(aged.file(name(1)), "{}");
  set_mtime(aged.file(name(1)), kNow - 604800);
  write(aged.file(name(2)), "{}");
  set_mtime(aged.file(name(2)), kNow - 604801);
  ASSERT_TRUE(prune_task_history(aged.path(), kNow));
  EXPECT_TRUE(fs::exists(aged.file(name(1))));
  EXPECT_FALSE(fs::exists(aged.file(name(2))));

  vtest::TempDir sized;
  const uint64_t mib = 1'048'576;
  for (auto [i, size] : {std::pair{1, 100 * mib}, {2, 50 * mib}, {3, 10 * mib}}) {
    sparse(sized.file(name(i)), size);
    set_mtime(sized.file(name(i)), kNow - i);
  }
  ASSERT_TRUE(prune_task_history(sized.path(), kNow));
  EXPECT_TRUE(fs::exists(sized.file(name(1))));
  EXPECT_FALSE(fs::exists(sized.file(name(2))));
  EXPECT_TRUE(fs::exists(sized.file(name(3))));
}

TEST(RuntimeLogs, OnlyTheTimeStampsOfTheScopeRemain) {
  vtest::TempDir root;
  const fs::path dir = root.file("local-ai");
  DiagnosticCollection missing;
  ASSERT_TRUE(collect_runtime_logs(missing, root.path(), options(), kNow));
  EXPECT_TRUE(missing.warnings.contains("Runtime stdout/stderr history is unavailable"));

  const int64_t hour_ago = kNow - 3600, day_ago = kNow - 23 * 3600, old = kNow - 26 * 3600;
  std::map<std::string, std::string> files;
  files[day_file(hour_ago)] += local_stamp(hour_ago) + " model loaded api_key=sk-live-planted-0123456789\r\n";
  files[day_file(hour_ago)] += "no stamp here\n";
  files[day_file(hour_ago)] += local_stamp(hour_ago, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}") + " no millis\n";
  files[day_file(day_ago)] += local_stamp(day_ago) + " yesterday\n";
  files[day_file(old)] += local_stamp(old) + " too old\n";
  files[day_file(kNow + 30)] += local_stamp(kNow + 30);  // no line feed at the end
  for (const auto& [name, text] : files) write(dir / name, text);
  DiagnosticCollection c;
  ASSERT_TRUE(collect_runtime_logs(c, root.path(), options(), kNow));
  std::vector<std::string> lines;
  for (const auto& e : c.entries) {
    EXPECT_TRUE(e.name.starts_with("runtime-logs/")) << e.name;
    EXPECT_EQ(e.bytes.find("sk-live-planted"), std::string::npos);
    const Value record = Value::parse(e.bytes);
    for (const auto& l : record["lines"]) lines.push_back(l.get<std::string>());
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{local_stamp(day_ago) + " [runtime text removed]",
                                    local_stamp(hour_ago) + " [runtime text removed]",
                                    local_stamp(kNow + 30) + " [runtime text removed]"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(c.warnings.empty()) << *c.warnings.begin();
}

TEST(RuntimeLogs, LinkedOversizedAndEmptyDayFilesBecomeWarnings) {
  vtest::TempDir root, elsewhere;
  const fs::path dir = root.file("local-ai");
  fs::create_directories(dir);
  DiagnosticCollection empty;
  ASSERT_TRUE(collect_runtime_logs(empty, root.path(), options(), kNow));
  EXPECT_EQ(empty.warnings, (std::set<std::string>{"No readable runtime stdout/stderr lines were retained for this time scope"}));

  write(elsewhere.file("real.log"), local_stamp(kNow) + " x\n");
  fs::create_symlink(elsewhere.file("real.log"), dir / day_file(kNow));
  sparse(dir / day_file(kNow - 86400), 8'388'609);
  DiagnosticCollection c;
  ASSERT_TRUE(collect_runtime_logs(c, root.path(), options(), kNow));
  EXPECT_TRUE(c.entries.empty());
  EXPECT_TRUE(c.warnings.contains("A linked runtime log was excluded"));
  EXPECT_TRUE(c.warnings.contains("A runtime log exceeded the 8 MiB read limit and was omitted"));
}

std::string recorder_row(std::string_view event, std::string_view run_id, int64_t at) {
  return fmt::format(R"({{"event":"{}","run_id":"{}","at":"{}","serial":"KVB-PRIVATE"}})", event, run_id,
                     core::format_rfc3339(core::SysNanos(std::chrono::seconds(at))));
}

struct RecorderCounts {
  std::string warning;
  size_t entries;
};

RecorderCounts recorder_pass(const fs::path& root, const DiagnosticExportOptions& o, bool reducer = true) {
  ExportContext context;
  if (reducer)
    context.reduce_recorder_row = [](const Value& row) -> std::optional<Value> {
      return Value{{"run_id", row["run_id"]}, {"at", row["at"]}, {"event", row["event"]}};
    };
  DiagnosticCollection c;
  EXPECT_TRUE(collect_recorder_journal(c, context, root, o, kNow));
  std::string warning;
  for (const auto& w : c.warnings)
    if (w.starts_with("Recorder journal coverage")) warning = w;
  for (const auto& e : c.entries) EXPECT_EQ(e.bytes.find("KVB-PRIVATE"), std::string::npos);
  return {warning, c.entries.size()};
}

std::string coverage(int fw, int perm, int invalid, int oversized, int truncated) {
  return fmt::format(
      "Recorder journal coverage: {} firmware USB rows and {} permission rows selected; {} invalid/linked entries, {} "
      "oversized entries, {} truncated/limit entries omitted. At most five 2 MiB files, 20,000 rows and 16 KiB per row "
      "are inspected; absent history does not establish no operation.",
      fw, perm, invalid, oversized, truncated);
}

TEST(RecorderJournal, SelectsFirmwareAndPermissionRowsWithinItsLimits) {
  vtest::TempDir root, elsewhere;
  EXPECT_EQ(recorder_pass(root.path(), options()).warning, coverage(0, 0, 0, 0, 0));
  const fs::path dir = root.file("recorder-diagnostics/journal");
  std::string rows;
  rows += recorder_row("firmware_usb_write_started", kUuid, kNow - 60) + "\n";
  rows += recorder_row("trusted_reconnect_waiting_authorization", "other", kNow - 60) + "\n";
  rows += recorder_row("transfer_progress", kUuid, kNow - 60) + "\n";          // not selected, not counted
  rows += recorder_row("firmware_usb_write_finished", kUuid, kNow - 90000) + "\n";  // outside 24 h
  rows += "not json\n\n";
  rows += std::string(16385, ' ') + "\n";
  std::string exact = recorder_row("firmware_usb_done", kUuid, kNow);
  exact.insert(exact.size() - 1, std::string(16384 - exact.size(), ' '));
  rows += exact + "\n";
  rows += recorder_row("firmware_usb_cut", kUuid, kNow);  // no line feed
  write(dir / "recorder.jsonl", rows);
  sparse(dir / "recorder.1.jsonl", 3 * 1'048'576);
  write(elsewhere.file("x.jsonl"), recorder_row("firmware_usb_x", kUuid, kNow) + "\n");
  fs::create_symlink(elsewhere.file("x.jsonl"), dir / "recorder.2.jsonl");
  auto r = recorder_pass(root.path(), options());
  EXPECT_EQ(r.warning, coverage(2, 1, 2, 2, 1));
  EXPECT_EQ(r.entries, 3u);
  // In a task scope only the task's runs are selected, whatever their time.
  EXPECT_EQ(recorder_pass(root.path(), options("task")).warning, coverage(3, 0, 2, 2, 1));
  // Rows that do not reduce to the recorder's export form are counted, never exported raw.
  auto unreduced = recorder_pass(root.path(), options(), false);
  EXPECT_EQ(unreduced.entries, 0u);
  EXPECT_EQ(unreduced.warning, coverage(0, 0, 6, 2, 1));
}

TEST(RecorderJournal, TheRowLimitSpansTheFiles) {
  vtest::TempDir root;
  const fs::path dir = root.file("recorder-diagnostics/journal");
  std::string rows;
  for (int i = 0; i < 20000; ++i) rows += "{\"event\":\"transfer_progress\"}\n";
  write(dir / "recorder.jsonl", rows);
  write(dir / "recorder.1.jsonl", recorder_row("firmware_usb_x", kUuid, kNow) + "\n");
  EXPECT_EQ(recorder_pass(root.path(), options()).warning, coverage(0, 0, 0, 0, 1));
}

TEST(RecorderJournal, ALinkedFolderIsExcluded) {
  vtest::TempDir root, elsewhere;
  fs::create_directories(elsewhere.file("journal"));
  fs::create_directory_symlink(elsewhere.path(), root.file("recorder-diagnostics"));
  ExportContext context;
  DiagnosticCollection c;
  ASSERT_TRUE(collect_recorder_journal(c, context, root.path(), options(), kNow));
  EXPECT_EQ(c.warnings, (std::set<std::string>{"Linked recorder journal was excluded"}));
}

class RuntimeJournalTest : public ::testing::Test {
 protected:
  ExportContext context() {
    ExportContext c;
    c.journal_events = [this](const std::optional<std::string>& task, const JournalScopeFilter&, int64_t start,
                              int64_t end) {
      asked_task = task;
      asked_start = start;
      asked_end = end;
      ExportContext::JournalExport out;
      for (int i = 0; i < events; ++i) out.events.push_back(Value{{"seq", i}});
      out.malformed = 1;
      out.coverage = Value{{"health", {{"writable", true}}}, {"sources", 2}};
      return out;
    };
    c.os_crash_evidence = [this](int64_t, int64_t) { return evidence; };
    c.check_stack = [](const Value& stack) -> std::optional<Value> {
      if (core::json::member(stack, "ok") == Value(true)) return stack;
      return std::nullopt;
    };
    return c;
  }
  int events = 1234;
  Value evidence = Value{{"available", true}, {"report", {{"faulting_stack", {{"ok", true}}}}}};
  std::optional<std::string> asked_task;
  int64_t asked_start = -1, asked_end = -1;
};

TEST_F(RuntimeJournalTest, EventsComeInChunksBeforeTheCrashEvidence) {
  DiagnosticCollection c;
  ASSERT_TRUE(collect_runtime_journal(c, context(), "/unused", options("7d"), kNow));
  EXPECT_EQ(asked_start, kNow - 604800);
  EXPECT_EQ(asked_end, kNow);
  ASSERT_EQ(c.entries.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Value::parse(c.entries[i].bytes)["kind"], "events");
  EXPECT_EQ(Value::parse(c.entries[0].bytes)["events"].size(), 500u);
  EXPECT_EQ(Value::parse(c.entries[2].bytes)["events"].size(), 234u);
  EXPECT_EQ(Value::parse(c.entries[2].bytes)["events"][0]["seq"], 1000);
  EXPECT_EQ(Value::parse(c.entries[3].bytes), evidence);
  EXPECT_EQ(c.os_crash, evidence);
  EXPECT_EQ(c.journal["sources"], 2);
  EXPECT_TRUE(c.warnings.contains(
      "Some runtime journal lines were malformed and omitted; they are not interpreted as absent events."));
  EXPECT_FALSE(c.warnings.contains("No matched app-specific OS crash metadata is available for this scope; absence is "
                                   "not evidence of a normal exit."));
}

TEST_F(RuntimeJournalTest, AStackThatDoesNotCheckOutIsReplacedByTheMarker) {
  struct Case {
    Value report;
    uint64_t examined;
  } cases[] = {{Value{{"faulting_stack", {{"frames", Value::array({1, 2})}}}}, 2}, {Value::object(), 0}};
  for (const auto& k : cases) {
    evidence = Value{{"available", "true"}, {"report", k.report}};
    DiagnosticCollection c;
    ASSERT_TRUE(collect_runtime_journal(c, context(), "/unused", options(), kNow));
    EXPECT_EQ(c.os_crash["report"]["faulting_stack"], invalid_stack_marker(k.examined));
    EXPECT_EQ(invalid_stack_marker(k.examined)["export_frames_invalid"], k.examined);
    // The marker has the stack summary's own form: its optional index written as null, and a
    // summary that reads back as one.
    const Value marker = invalid_stack_marker(k.examined);
    ASSERT_TRUE(marker.contains("thread_index")) << marker.dump();
    EXPECT_TRUE(marker["thread_index"].is_null());
    EXPECT_EQ(crash_metadata::check_native_stack(invalid_stack_marker(0)), std::optional<Value>(invalid_stack_marker(0)));
    // "true" as text is no evidence.
    EXPECT_TRUE(c.warnings.contains("No matched app-specific OS crash metadata is available for this scope; absence "
                                    "is not evidence of a normal exit."));
  }
}

TEST_F(RuntimeJournalTest, ATaskScopeLeavesTheAppGlobalEvidenceOut) {
  events = 0;
  DiagnosticCollection c;
  ASSERT_TRUE(collect_runtime_journal(c, context(), "/unused", options("task"), kNow));
  EXPECT_EQ(asked_task, kUuid);
  EXPECT_EQ(asked_start, 0);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.os_crash["gap"], "app_global_os_evidence_excluded_from_task_scope");
  EXPECT_EQ(c.journal["health"], (Value{{"gap", "app_global_health_excluded_from_task_scope"}}));
  EXPECT_TRUE(c.warnings.contains(
      "No runtime journal events matched this scope. Missing journal evidence does not prove a normal exit or absence "
      "of failure."));
}

TEST(EvidenceCollection, APreviewOverARealDataFolderCarriesItsEvidence) {
  vtest::TempDir data;
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  ExportContext context;
  context.data_dir = data.path();
  context.clock = &clock;
  context.field_ok = any_field;
  write(data.file(fmt::format("task-diagnostics/{}.json", kUuid)),
        fmt::format(R"({{"task_id":"{}","captured_at":"{}","event_type":"model_call","data":{{"stage":"asr"}}}})",
                    kUuid, core::format_rfc3339(core::SysNanos(std::chrono::seconds(kNow - 60)))));
  write(data.file("task-diagnostics-metadata/2b4e28ba-2fa1-41d2-883f-0016d3cca427.json"), "{broken");
  write(data.file("local-ai") / day_file(kNow), local_stamp(kNow - 5) + " hello\n");
  auto result = plan_export(context, Value::object());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["task_count"], 1);
  EXPECT_EQ((*result)["task_options"][0]["id"], kUuid);
  const std::string missing = (*result)["missing"].dump();
  EXPECT_NE(missing.find("Diagnostic history could not be parsed"), std::string::npos);
  EXPECT_EQ(missing.find("No retained model-call records"), std::string::npos);

  // The task scope never reads the runtime logs.
  auto task = plan_export(context, Value{{"scope", "task"}, {"task_id", kUuid}});
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_NE((*task)["missing"].dump().find("Unattributed runtime logs are excluded from task exports"),
            std::string::npos);
  auto none = plan_export(context, Value{{"scope", "task"}, {"task_id", "3b4e28ba-2fa1-41d2-883f-0016d3cca427"}});
  EXPECT_EQ(none.error().message, "This task has no available diagnostic history");

  // The writer holds the lock on its own thread: the export does not wait for it.
  std::promise<void> locked, release;
  std::thread writer([&] {
    std::lock_guard hold(task_diagnostics_lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto busy = plan_export(context, Value::object());
  release.set_value();
  writer.join();
  ASSERT_TRUE(busy);
  EXPECT_NE((*busy)["missing"].dump().find("Task diagnostic history is busy or unavailable"), std::string::npos);
  EXPECT_EQ((*busy)["task_count"], 0);
}

}  // namespace
}  // namespace diagnostics

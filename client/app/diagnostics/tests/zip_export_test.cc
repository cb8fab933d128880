#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fault.h"
#include "core/fs.h"
#include "core/zip_writer.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/zip_export.h"
#include "testing/temp_dir.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

const std::string kStale(kStaleText);

class ZipExportTest : public ::testing::Test {
 protected:
  ExportContext context() const {
    ExportContext c;
    c.data_dir = data.path();
    c.app_version = "0.2.1";
    c.sdk_status = [this] { return sdk; };
    c.binary_sha256 = [] { return std::optional<std::string>(std::string(64, 'b')); };
    return c;
  }
  std::string preview(const Value& options = Value::object()) {
    auto r = plan_export(context(), options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? (*r)["preview_token"].get<std::string>() : std::string();
  }
  core::Result<Value> export_to(const std::string& token, const fs::path& dest) {
    std::string stage;
    return export_zip(context(), Value{{"preview_token", token}}, dest.string(), stage);
  }
  std::map<std::string, std::string> entries(const fs::path& zip) const {
    std::map<std::string, std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 65536), ARCHIVE_OK);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string bytes;
      char buf[65536];
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
      out[archive_entry_pathname(e)] = bytes;
    }
    archive_read_free(a);
    return out;
  }

  vtest::TempDir data;
  vtest::TempDir outside;
  Value sdk = Value{{"initialized", false}, {"note", "diagnostic SDK not initialized"}};
};

TEST(ExportOptions, ScopeAndPrivacyChoices) {
  auto empty = parse_export_options(Value::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scope, "24h");
  EXPECT_FALSE(empty->redact_personal || empty->include_media);
  auto task = parse_export_options(Value{{"scope", "task"}, {"task_id", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"}});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->task_id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  struct Bad {
    Value options;
    const char* text;
  } bad[] = {{Value{{"scope", "task"}}, "Choose a task"},
             {Value{{"scope", "task"}, {"task_id", "x"}}, "Choose a valid task"},
             {Value{{"scope", "30d"}}, "Choose a diagnostic scope"},
             {Value{{"include_media", "yes"}}, "Diagnostic privacy choices must be boolean"}};
  for (const auto& b : bad) EXPECT_EQ(parse_export_options(b.options).error().message, b.text) << b.options.dump();
}

TEST(ExportBudget, TheLimitIsInclusive) {
  DiagnosticCollection c;
  EXPECT_EQ(estimated_bytes(c), 18432u);
  ASSERT_TRUE(add_json_entry(c, "tasks", Value{{"a", std::string(88, 'x')}}));
  c.entries.back().bytes.resize(100);
  EXPECT_EQ(estimated_bytes(c), 19556u);
  c.media.push_back({"id", "media/source-1.wav", "/x", kZipLimitBytes - estimated_bytes(c) - 1024});
  EXPECT_EQ(estimated_bytes(c), kZipLimitBytes);  // 268,435,456 bytes pass
  EXPECT_TRUE(check_size_budget(c));
  c.media.back().size += 1;
  EXPECT_EQ(check_size_budget(c).error().message, kBudgetText);
  DiagnosticCollection numbered;
  ASSERT_TRUE(add_json_entry(numbered, "tasks", Value::object()));
  ASSERT_TRUE(add_json_entry(numbered, "tasks", Value::object()));
  ASSERT_TRUE(add_json_entry(numbered, "recordings", Value::object()));
  EXPECT_EQ(numbered.entries[2].name, "recordings/3.json");
}

TEST(ExportRedaction, PlantedSecretsNeverReachAnEntry) {
  DiagnosticCollection c;
  const Value record = {{"note", "Authorization: Bearer sk-live-planted-0123456789"},
                        {"nested", Value::array({"api_key=AKIAPLANTED0123456789"})},
                        {"password", "hunter2-planted"}};
  for (bool personal : {false, true}) ASSERT_TRUE(add_section_record(c, "runtime-logs", record, personal));
  for (const auto& e : c.entries)
    for (const char* secret : {"sk-live-planted", "AKIAPLANTED", "hunter2-planted"})
      EXPECT_EQ(e.bytes.find(secret), std::string::npos) << secret << " in " << e.bytes;
}

TEST(DiagnosticPaths, TraversalAndLinksAreRefused) {
  vtest::TempDir tmp;
  EXPECT_EQ(check_diagnostic_path("./a/b").error().message, "Diagnostic paths cannot contain traversal components");
  EXPECT_EQ(check_diagnostic_path(tmp.path() / "a/../b").error().message,
            "Diagnostic paths cannot contain traversal components");
  EXPECT_TRUE(check_diagnostic_path(tmp.path() / "a/./b/missing"));
  fs::create_directory_symlink(tmp.path(), tmp.file("link"));
  EXPECT_EQ(check_diagnostic_path(tmp.file("link")).error().message, "Diagnostic paths cannot use symbolic links");
}

TEST_F(ZipExportTest, PreviewStagesAVerifiedZipNamedByItsToken) {
  sdk = Value{{"initialized", true}, {"last_error", "Bearer sk-live-planted-0123456789"}};
  auto result = plan_export(context(), Value{{"scope", "7d"}});
  ASSERT_TRUE(result) << result.error().message;
  const std::string token = (*result)["preview_token"].get<std::string>();
  const fs::path staged = data.path() / "diagnostic-staging" / (token + ".zip");
  ASSERT_TRUE(fs::is_regular_file(staged));
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "diagnostic-staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*result)["limit_bytes"], kZipLimitBytes);
  EXPECT_FALSE((*result)["missing"].empty());
  const auto zip = entries(staged);
  ASSERT_TRUE(zip.contains("manifest.json"));
  // An empty data folder: the writer's health, the crash evidence, the environment.
  ASSERT_TRUE(zip.contains("task-diagnostics-health/1.json"));
  ASSERT_TRUE(zip.contains("runtime-journal/2.json"));
  ASSERT_TRUE(zip.contains("environment/3.json"));
  EXPECT_EQ(zip.size(), 4u);
  const Value manifest = Value::parse(zip.at("manifest.json"));
  EXPECT_EQ(manifest["scope"], "7d");
  EXPECT_EQ(manifest["credentials"], "Removed from all diagnostic text in both modes");
  for (const auto& [name, bytes] : zip) EXPECT_EQ(bytes.find("sk-live-planted"), std::string::npos) << name;
  EXPECT_TRUE(verify_staged_zip(staged, 4));
  EXPECT_FALSE(verify_staged_zip(staged, 5));
}

// The ZIP takes only the folders it names: the workspace's voiceprint key (and its database)
// never reach it, with or without personal data kept.
// Queued task events are waited for (on the injected clock) for 5 s, then the export goes on and
// says so; the health entry shows the count still pending.
TEST_F(ZipExportTest, QueuedTaskWritesAreAwaitedForFiveSeconds) {
  core::ManualClock clock;
  ExportContext c = context();
  c.clock = &clock;
  task_events_pending().fetch_add(3);
  const auto start = clock.mono_now();
  auto result = plan_export(c, Value::object());
  task_events_pending().fetch_sub(3);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_GE(clock.mono_now() - start, std::chrono::seconds(5));
  EXPECT_NE((*result)["missing"].dump().find("Queued task diagnostics did not finish writing within the export timeout"),
            std::string::npos);
  const auto zip = entries(data.path() / "diagnostic-staging" / ((*result)["preview_token"].get<std::string>() + ".zip"));
  EXPECT_EQ(Value::parse(zip.at("task-diagnostics-health/1.json"))["pending"], 3);

  const auto again = clock.mono_now();
  auto idle = plan_export(c, Value::object());
  ASSERT_TRUE(idle);
  EXPECT_EQ(clock.mono_now(), again);
  EXPECT_EQ((*idle)["missing"].dump().find("Queued task diagnostics"), std::string::npos);
}

TEST_F(ZipExportTest, TheVoiceprintKeyNeverReachesTheZip) {
  const std::string key(32, '\x5a');
  { std::ofstream(data.path() / "voiceprints.key", std::ios::binary) << key; }
  { std::ofstream(data.path() / "voice.sqlite3", std::ios::binary) << "SQLite format 3 planted-database"; }
  for (const bool redact : {true, false}) {
    auto result = plan_export(context(), Value{{"scope", "7d"}, {"redact_personal", redact}});
    ASSERT_TRUE(result) << result.error().message;
    const auto zip = entries(data.path() / "diagnostic-staging" / ((*result)["preview_token"].get<std::string>() + ".zip"));
    for (const auto& [name, bytes] : zip) {
      EXPECT_EQ(name.find("voiceprints"), std::string::npos) << name;
      EXPECT_EQ(bytes.find(key), std::string::npos) << name;
      EXPECT_EQ(bytes.find("planted-database"), std::string::npos) << name;
    }
  }
}

TEST_F(ZipExportTest, ExportMovesTheStagedZipOnceAndNeverOverwrites) {
  const std::string token = preview();
  const fs::path dest = outside.path() / "Report.ZIP";
  auto first = export_to(token, dest);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["path"], (fs::canonical(outside.path()) / "Report.ZIP").string());
  EXPECT_EQ((*first)["size_bytes"], fs::file_size(dest));
  EXPECT_FALSE((*first)["warnings"].empty());
  // The token is spent.
  EXPECT_EQ(export_to(token, outside.path() / "again.zip").error().message, kStale);

  // An existing file is refused, and keeps its bytes.
  const std::string second = preview();
  std::ofstream(outside.path() / "taken.zip") << "mine";
  EXPECT_EQ(export_to(second, outside.path() / "taken.zip").error().message,
            "That file already exists. Choose a new diagnostic ZIP filename.");
  std::ifstream in(outside.path() / "taken.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  // The failed export left the token usable.
  EXPECT_TRUE(export_to(second, outside.path() / "free.zip"));
}

TEST_F(ZipExportTest, TheRenameItselfRefusesToReplaceAFileThatAppearedLate) {
  // The check before the rename can be raced; the rename must still not replace what is there.
  std::ofstream(outside.path() / "late.zip") << "late";
  std::ofstream(outside.path() / "new.zip") << "new";
  auto moved = core::fs::rename_noreplace(outside.path() / "new.zip", outside.path() / "late.zip");
  EXPECT_FALSE(moved);
  std::ifstream in(outside.path() / "late.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "late");
}

// Across volumes the staged ZIP is copied: a write that fails keeps its class, so a full disk says
// so, and the partial copy is gone while the staged ZIP (and its token) stays for a retry.
TEST_F(ZipExportTest, ACopyOntoAFullDiskSaysTheDiskIsFull) {
  const std::string token = preview();
  const struct {
    int err;
    std::string_view text;
  } cases[] = {{ENOSPC, "The destination disk is full. Free space and retry."},
               {EDQUOT, "The destination disk is full. Free space and retry."},
               {EIO, kZipNotWrittenText}};
  for (const auto& c : cases) {
    core::fault::arm("diagnostics_export.rename", EXDEV);
    core::fault::arm("diagnostics_export.copy_write", c.err);
    auto r = export_to(token, outside.path() / "full.zip");
    core::fault::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text) << c.err;
    EXPECT_TRUE(fs::is_empty(outside.path())) << "no partial copy is left";
  }
  // The copy's size that cannot be read is a write failure of its class, not a failed check.
  for (const auto& c : cases) {
    core::fault::arm("diagnostics_export.rename", EXDEV);
    core::fault::arm("diagnostics_export.copy_stat", c.err);
    auto r = export_to(token, outside.path() / "unread.zip");
    core::fault::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text) << c.err;
    EXPECT_TRUE(fs::is_empty(outside.path())) << "no partial copy is left";
  }
  core::fault::arm("diagnostics_export.rename", EXDEV);
  auto copied = export_to(token, outside.path() / "copied.zip");
  core::fault::disarm_all();
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_FALSE(entries(outside.path() / "copied.zip").empty());
}

// The writer's own failures: one over a full disk is the full-disk text, others the generic one.
TEST(ZipErrorText, AWriterOverAFullDiskSaysTheDiskIsFull) {
  core::fs::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto zip = core::ZipWriter::over_fd(full.get());
  ASSERT_TRUE(zip);
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const bool written = zip->add_bytes("a.bin", bytes, core::ZipWriter::Method::Store) && zip->finish();
  ASSERT_FALSE(written);
  EXPECT_EQ(zip_error_text(*zip), "The destination disk is full. Free space and retry.");
}

TEST_F(ZipExportTest, DestinationsAreCheckedBeforeTheToken) {
  const std::string token = preview();
  EXPECT_EQ(export_to(token, "relative.zip").error().message, "Choose an absolute .zip destination");
  EXPECT_EQ(export_to(token, outside.path() / "report.zip.txt").error().message, "Choose an absolute .zip destination");
  fs::create_directories(data.path() / "deep" / "er");
  EXPECT_EQ(export_to(token, data.path() / "deep" / "er" / "d.zip").error().message,
            "Save diagnostics outside Vesperlyn's application data folder");
  EXPECT_EQ(export_to(token, data.path() / "d.zip").error().message,
            "Save diagnostics outside Vesperlyn's application data folder");
  EXPECT_EQ(export_to("not-a-token", outside.path() / "x.zip").error().message, kStale);
  // A destination below a file is not a missing folder: its path cannot be inspected.
  { std::ofstream(outside.path() / "file.txt") << "x"; }
  EXPECT_EQ(export_to(token, outside.path() / "file.txt" / "out.zip").error().message,
            "Cannot inspect a diagnostic path");
  EXPECT_TRUE(export_to(token, outside.path() / "ok.zip"));
}

TEST_F(ZipExportTest, PruningKeepsTheFourNewestStagedZips) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(preview());
    const auto staged = data.path() / "diagnostic-staging" / (tokens.back() + ".zip");
    fs::last_write_time(staged, fs::file_time_type::clock::now() - std::chrono::seconds(50 - i));
  }
  EXPECT_EQ(export_to(tokens[0], outside.path() / "first.zip").error().message, kStale);
  EXPECT_TRUE(export_to(tokens[4], outside.path() / "last.zip"));
  const auto old = data.path() / "diagnostic-staging" / (tokens[1] + ".zip");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::seconds(3601));
  EXPECT_EQ(export_to(tokens[1], outside.path() / "old.zip").error().message, kStale);
}

}  // namespace
}  // namespace diagnostics

// Task history records: built from checked fields, bounded to 64 KiB, written one file each.
#include "diagnostics/task_history.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "diagnostics/evidence.h"
#include "testing/temp_dir.h"

namespace diagnostics::task_history_test {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr const char* kTask = "22222222-2222-4222-8222-222222222222";
const FieldCheck kKnown = [](std::string_view key, const Value&) { return key == "stage" || key == "note"; };

TEST(TaskRecord, KeepsCheckedFieldsAndCountsTheRest) {
  core::ManualClock clock;
  EXPECT_FALSE(build_task_record("not-a-task", "task", Value::object(), kKnown, clock));
  auto r = build_task_record(kTask, "task", Value{{"stage", "asr"}, {"prompt", "the words"}}, kKnown, clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped_fields, 1u);
  EXPECT_EQ(r->record, (Value{{"version", 1},
                              {"task_id", kTask},
                              {"captured_at", "2023-11-14T22:13:20+00:00"},
                              {"event_type", "task"},
                              {"data", {{"stage", "asr"}}},
                              {"capture", {{"metadata_only", true}, {"dropped_fields", 1}}}}));
  for (const Value& odd : {Value::array({1}), Value("text")}) {
    auto o = build_task_record(kTask, "model_call", odd, kKnown, clock);
    EXPECT_EQ(o->record["data"], Value::object());
    EXPECT_EQ(o->dropped_fields, 0u);
  }
  auto secret = build_task_record(kTask, "task", Value{{"note", "Authorization: Bearer sk-live-planted-0123456789"}},
                                  kKnown, clock);
  EXPECT_EQ(core::json::write_compact(secret->record).find("sk-live-planted"), std::string::npos);
}

TEST(TaskRecord, SixtyFourKibIsKeptOneByteMoreIsOmitted) {
  core::ManualClock clock;
  const size_t base = core::json::write_compact(build_task_record(kTask, "task", Value{{"note", ""}}, kKnown, clock)->record).size();
  auto exact = build_task_record(kTask, "task", Value{{"note", std::string(kTaskEventLimit - base, 'x')}}, kKnown, clock);
  EXPECT_EQ(core::json::write_compact(exact->record).size(), kTaskEventLimit);
  EXPECT_EQ(exact->record["data"]["note"].get<std::string>().size(), kTaskEventLimit - base);
  auto over = build_task_record(kTask, "task", Value{{"note", std::string(kTaskEventLimit - base + 1, 'x')}}, kKnown, clock);
  EXPECT_EQ(over->record["data"],
            (Value{{"omitted", true}, {"reason_code", "metadata_write_limit_exceeded"}, {"original_bytes", 65537}}));
}

TEST(TaskRecord, EachWriteIsANewPrivateFileAndTheExportReadsIt) {
  vtest::TempDir data;
  core::ManualClock clock;
  const int64_t now = 1'700'000'000;
  auto r = build_task_record(kTask, "task", Value{{"stage", "asr"}}, kKnown, clock);
  ASSERT_TRUE(write_task_record(data.path(), r->record, now));
  ASSERT_TRUE(write_task_record(data.path(), r->record, now));
  auto files = list_history_files(data.file("task-diagnostics-metadata"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((*files)[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*core::fs::read_file((*files)[0]), core::json::write_compact(r->record));

  vtest::TempDir linked, target;
  fs::create_directory_symlink(target.path(), linked.file("data"));
  EXPECT_EQ(write_task_record(linked.file("data"), r->record, now).error().message,
            "Diagnostic paths cannot use symbolic links");
  EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace diagnostics::task_history_test

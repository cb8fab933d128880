#pragma once
// A real workspace in a temporary folder with one memo, and a job of the processing service that
// owns it (task "t1", attempt "a1"), for the tests of the job's memo edits.
#include <gtest/gtest.h>

#include <optional>

#include "core/clock.h"
#include "pipeline/processing_job.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace pipeline::test {

inline constexpr const char* kMemoId = "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";

class MemoFixture {
 public:
  MemoFixture() {
    auto ws = workspace::Workspace::open(dir_.path(), {.clock = &clock});
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      return;
    }
    ws_.emplace(std::move(*ws));
    job = make_job("t1", "a1");
  }

  workspace_database::WorkspaceWriter& writer() { return ws_->writer(); }

  void save(const core::json::Value& memo) {
    auto g = workspace_database::lock_writer_checked(writer());
    ASSERT_TRUE(g);
    auto r = workspace_database::save_record(g->connection(), "memo", memo);
    ASSERT_TRUE(r) << r.error().message;
  }
  core::json::Value load() {
    auto g = workspace_database::lock_writer_checked(writer());
    return workspace_database::load_record(g->connection(), "memo", kMemoId).value();
  }
  // A memo owned by task "t1" with these members added.
  void save_owned(core::json::Value extra = core::json::Value::object()) {
    core::json::Value memo{{"id", kMemoId}, {"title", "Standup"}, {"status", "transcribing"},
                           {"generation", {{"id", "t1"}, {"log_attempt_id", "a1"}}}};
    memo.update(extra, true);
    save(memo);
  }
  // `light`: the light path is allowed (the memo has no integrity record).
  std::shared_ptr<ProcessingJob> make_job(std::string task, std::string attempt, bool light = true) {
    auto j = std::make_shared<ProcessingJob>();
    j->memo_id = kMemoId;
    j->mode = "generate";
    j->request = {{"task_id", std::move(task)}, {"attempt_id", std::move(attempt)}};
    if (light) j->has_integrity_record = [](storage::Connection&, std::string_view) -> core::Result<bool> { return false; };
    return j;
  }

  core::ManualClock clock;
  std::shared_ptr<ProcessingJob> job;

 private:
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
};

}  // namespace pipeline::test

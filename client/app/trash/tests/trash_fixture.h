#pragma once
// A real workspace in a temporary folder with the Trash's open steps registered, a manual clock and
// the journal captured.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/fault.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"
#include "trash/retention.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace trash_test {

using core::json::Value;
using namespace std::chrono_literals;

class TrashFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = workspace::open_steps();
    trash::install_open_steps();
    clock_.set_wall(core::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
    reopen();
  }
  void TearDown() override {
    core::fault::disarm_all();
    state_.reset();
    workspace::set_open_steps(*saved_);
  }
  void reopen() {
    state_.reset();
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  }
  workspace::WorkspaceState& ws() { return *state_; }

  template <class F>
  auto with_writer(F&& f) {
    auto locked = workspace_database::lock_writer(ws().writer());
    return f(locked.guard.connection());
  }
  void save_memo(const Value& memo) {
    with_writer([&](storage::Connection& c) {
      auto st = storage::save_memo(c, memo);
      EXPECT_TRUE(st) << st.error().message;
      return 0;
    });
  }
  std::optional<Value> stored_memo(const std::string& id) {
    return with_writer([&](storage::Connection& c) -> std::optional<Value> {
      auto m = storage::load_memo(c, id);
      return m ? *m : std::nullopt;
    });
  }
  int64_t query(const std::string& sql) {
    return with_writer([&](storage::Connection& c) {
      auto v = c.query_int64(sql);
      EXPECT_TRUE(v) << sql;
      return v ? *v : -1;
    });
  }
  // Sets the retention period as of the clock's now.
  void set_days(int64_t days) {
    with_writer([&](storage::Connection& c) {
      auto prefs = workspace_database::find_record(c, "preferences", "preferences");
      Value p = prefs && *prefs ? **prefs : Value{{"id", "preferences"}};
      auto st = trash::set_retention(c, p, Value(days), clock_);
      EXPECT_TRUE(st) << st.error().message;
      return 0;
    });
  }
  std::string at(std::chrono::seconds offset) {
    return core::format_rfc3339(core::SysNanos(clock_.wall_now() + offset));
  }
  // A trashed memo with its audio folder.
  std::string trashed_memo(const std::string& deleted_at, Value extra = Value::object()) {
    std::string id = core::new_uuid_v4();
    Value memo = {{"id", id}, {"title", "t"}, {"deleted_at", deleted_at}, {"status", "draft"}};
    memo.update(extra);
    save_memo(memo);
    std::filesystem::create_directories(dir_.path() / "uploads" / id);
    std::ofstream(dir_.path() / "uploads" / id / "audio.wav") << "RIFF";
    return id;
  }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture journal_;
  std::shared_ptr<const workspace::OpenSteps> saved_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

}  // namespace trash_test

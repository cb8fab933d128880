// The recorder service as the program starts it, over an open workspace: what the page learns
// first about a stored recorder state that cannot be restored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "../../external_recorder/transport/tests/fake_bridge_support.h"
#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/router_wiring.h"
#include "core/json.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/recorder_service.h"
#include "shell/headless/headless_shell.h"
#include "testing/model_storage_root.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"
#include "recorder_data_root.h"

namespace {

namespace tr = external_recorder::transport;
using core::json::Value;
using namespace std::chrono_literals;

class RecorderStart : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    (void)vtest::model_storage_root();
    library_ = vtest::fresh_recorder_library();
    shell::WindowConfig main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    ASSERT_TRUE(shell_.create_window(main));
    app_ = std::make_unique<app::App>(shell_, data_.path());
    auto opened = workspace::Workspace::open(data_.path() / "workspace");
    ASSERT_TRUE(opened);
    state_ = workspace::router::manage_workspace(*app_, std::move(*opened));
  }
  void TearDown() override {
    if (app_) app_->tasks.shutdown();
    app_.reset();
  }
  void store_document(const std::string& payload) {
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    ASSERT_TRUE(guard);
    auto st = guard->connection().prepare(
        "INSERT INTO records(id,kind,payload) VALUES('recorder-management','recorder_management',?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, payload));
    ASSERT_TRUE(st->execute());
  }
  // The recorder snapshots the page received, in order.
  std::vector<Value> snapshots() const {
    std::vector<Value> out;
    for (const auto& entry : shell_.log("emit"))
      if (entry.detail["event"] == external_recorder::kRecorderStateEvent) out.push_back(entry.detail["payload"]);
    return out;
  }

  vtest::ScopedDataDir data_;
  std::filesystem::path library_;
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
};

TEST_F(RecorderStart, AStateThatCannotBeRestoredIsTheFirstSnapshotAndTheLibraryTheNext) {
  store_document(R"({"id":"recorder-management","version":99,"batches":[],"copies":{}})");
  ASSERT_TRUE(app_setup::start_recorder_service(*app_));
  for (int i = 0; i < 1000 && snapshots().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto seen = snapshots();
  ASSERT_GE(seen.size(), 2u);
  using core::json::member;
  EXPECT_EQ(member(seen[0], "revision"), 1);
  EXPECT_EQ(member(seen[0], "management_error"), external_recorder::batches::kUnsupportedFormatText) << seen[0].dump();
  EXPECT_TRUE(member(seen[0], "destination").is_null()) << "the library opens after the restore";
  EXPECT_EQ(member(seen[1], "revision"), 2);
  EXPECT_EQ(member(seen[1], "destination"), library_.string()) << seen[1].dump();
  EXPECT_TRUE(member(seen[1], "managed_storage_error").is_null()) << seen[1].dump();
  EXPECT_EQ(member(seen[1], "management_error"), external_recorder::batches::kUnsupportedFormatText);
}

// A workspace moved away from the application data folder takes the recorder library along: it
// is made under the data root the workspace decides, and nothing under the data folder.
TEST_F(RecorderStart, TheLibraryLiesUnderTheDataRootOfAMovedWorkspace) {
  ASSERT_NE(library_.parent_path(), data_.path());
  ASSERT_TRUE(app_setup::start_recorder_service(*app_));
  auto service = app_->state.get<external_recorder::RecorderController>()->service();
  for (int i = 0; i < 1000 && snapshots().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(snapshots().empty());
  const Value last = snapshots().back();
  EXPECT_TRUE(core::json::member(last, "managed_storage_error").is_null()) << last.dump();
  EXPECT_EQ(core::json::member(last, "destination"), library_.string()) << last.dump();
  EXPECT_EQ(core::json::member(service->library_record(), "path"), library_.string());
  EXPECT_TRUE(std::filesystem::is_directory(library_));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "recorder-library"));
}

// A command that needs the library, sent while the start task still restores the stored state,
// waits for the library instead of being told there is none.
TEST_F(RecorderStart, ACommandThatNeedsTheLibraryWaitsForTheStart) {
  // The restore waits for the workspace writer, held here until the command has been sent.
  auto held = std::make_optional(workspace_database::lock_writer_checked(state_->writer()));
  ASSERT_TRUE(*held);
  ASSERT_TRUE(app_setup::start_recorder_service(*app_));
  auto service = app_->state.get<external_recorder::RecorderController>()->service();
  std::optional<std::string> error;
  Value library_at_answer;
  std::thread command([&] {
    auto revealed = app_setup::run_recorder_command(*app_, "destination/reveal", Value::object());
    library_at_answer = service->library_record();
    error = revealed ? std::string() : revealed.error().message;
  });
  std::this_thread::sleep_for(200ms);
  held.reset();
  command.join();
  ASSERT_TRUE(error);
  EXPECT_NE(*error, external_recorder::files::kLibraryUnavailableText);
  EXPECT_EQ(core::json::member(library_at_answer, "path"), library_.string()) << "answered before the library opened";
}

}  // namespace

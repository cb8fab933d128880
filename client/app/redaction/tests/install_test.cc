#include "redaction/install.h"

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "core/written_json.h"
#include "local_ai_models/storage.h"
#include "mcp_audit/mcp_audit.h"
#include "redaction/plan.h"
#include "shell/headless/headless_shell.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "trash/purge_services.h"
#include "trash/retention.h"
#include "workspace/open_steps.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/summaries_routes/summary_routes.h"
#include "workspace_database/record_store.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

// A real workspace behind the real voice_api router, with redaction installed as the program does.
class RedactionRoutes : public ::testing::Test {
 protected:
  RedactionRoutes() : app_(shell_, dir_.path()) {
    saved_steps_ = workspace::open_steps();
    saved_purge_ = trash::purge_services();
    saved_routes_ = workspace::summary_route_services();
    trash::install_open_steps();
    mcp_audit::install_open_steps();
    install_services();
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    EXPECT_TRUE(workspace_database::save_record(guard->connection(), "memo", json(R"({"id":"m","title":"t"})")));
  }
  ~RedactionRoutes() override {
    app_.tasks.shutdown();
    workspace::set_open_steps(*saved_steps_);
    trash::set_purge_services(*saved_purge_);
    workspace::set_summary_route_services(*saved_routes_);
  }
  workspace::Answer request(const std::string& method, const std::string& path, Value body = Value()) {
    auto answer = workspace::route_voice_api_request(app_, *ws_, {method, path, std::move(body)});
    if (!answer) return answer;
    return core::json::expand_written(*answer);
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
  std::shared_ptr<const trash::PurgeServices> saved_purge_;
  std::shared_ptr<const workspace::SummaryRouteServices> saved_routes_;
};

TEST_F(RedactionRoutes, PlanRoundTripsThroughTheRouter) {
  auto empty = request("GET", "memos/m/redaction/plan");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, default_plan("m"));
  auto saved = request("PUT", "memos/m/redaction/plan",
                       json(R"({"custom_terms":["Falcon"],"entities":[{"id":"e1","category":"person","values":["Ann"],
                                "action":"pseudonym","scope":"values"}]})"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["entities"][0]["pseudonym"], "Person 1");
  auto read = request("GET", "memos/m/redaction/plan");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *saved);
  auto refused = request("PUT", "memos/m/redaction/plan", json(R"({"entities":[{"category":"nope","values":["x"]}]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown redaction category");
  EXPECT_EQ(request("GET", "memos/m/redaction/plan").value(), *saved);
}

TEST_F(RedactionRoutes, PurgeDeletesThePlan) {
  ASSERT_TRUE(request("PUT", "memos/m/redaction/plan", json(R"({"custom_terms":["x"]})")));
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  auto& conn = guard->connection();
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM redaction_plans").value(), 1);
  ASSERT_TRUE(trash::purge_services()->delete_redactions(conn, "m"));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM redaction_plans").value(), 0);
}

TEST_F(RedactionRoutes, ModelReadinessAnswersWithoutASelection) {
  if (!local_ai_models::model_storage_root()) {
    auto unset = request("GET", "memos/m/redaction/model");
    ASSERT_FALSE(unset);  // the runtime lookup's own error ends the route
    EXPECT_EQ(unset.error().message, "Local model storage is not initialized");
  }
  local_ai_models::set_model_storage_root(dir_.file("models"));
  auto readiness = request("GET", "memos/m/redaction/model");
  ASSERT_TRUE(readiness) << readiness.error().message;
  EXPECT_TRUE((*readiness)["selected"].is_null());
  EXPECT_EQ((*readiness)["ready"], false);
  EXPECT_EQ((*readiness)["reason"], "No privacy detection model is selected. Rules and manual review only.");
  auto cleared = request("PUT", "memos/m/redaction/model", json(R"({"model":"   "})"));
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, json(R"({"ok":true,"selected":null})"));
  auto unknown = request("PUT", "memos/m/redaction/model", json(R"({"model":"no-such-model"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown local Ask AI model");
}

TEST_F(RedactionRoutes, UnbuiltRoutesKeepTheirPlaceholders) {
  auto editor = request("POST", "memos/m/redaction/editor", Value::object());
  ASSERT_FALSE(editor);
  EXPECT_NE(editor.error().message.find("subsystem 31"), std::string::npos);
}

}  // namespace
}  // namespace redaction

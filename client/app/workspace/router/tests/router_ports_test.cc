// The router over its ports: an owner left out answers what its placeholder answers through the
// whole application, the owners get the route's values, and the commands it serves are filled.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_setup/router_wiring.h"
#include "commands/handlers.h"
#include "core/oneshot.h"
#include "service_fixture.h"
#include "workspace/router/router_ports.h"
#include "workspace/router/voice_api_router.h"

namespace wstest {
namespace {

using workspace::router::RouterPorts;

class RouterPortsTest : public ServiceFixture {
 protected:
  // Ports with only the runtime: every owner is absent.
  std::shared_ptr<const RouterPorts> bare_ports() {
    auto ports = std::make_shared<RouterPorts>();
    ports->blocking = &app_.tasks.blocking();
    return ports;
  }
  static std::string text_of(const workspace::Answer& a) { return a ? a->dump() : "error: " + a.error().message; }
};

TEST_F(RouterPortsTest, AnAbsentOwnerAnswersAsTheApplicationsPlaceholderDoes) {
  write_memo(memo("m1"));
  struct Case {
    std::string method, path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"POST", "updates/check", Json()},
      {"POST", "updates/notice", Json{{"version", "1.0.0"}}},
      {"POST", "updates/prompt", Json::object()},
      {"POST", "updates/install", Json::object()},
      {"GET", "translation/capabilities", Json()},
      {"GET", "memos/m1/translations", Json()},
      {"POST", "memory/ask", Json::object()},
      {"POST", "models/refresh", Json()},
      {"POST", "memos/m1/transcribe", Json{{"confirm", true}}},
      {"POST", "memos/m1/pause", Json::object()},
      {"POST", "memos/m1/cancel", Json::object()},
      {"POST", "memos/merge", Json::object()},
      {"GET", "memos/m1/merge", Json()},
      {"POST", "memos/m1/diarize", Json::object()},
  };
  const auto bare = bare_ports();
  for (const Case& c : cases) {
    const std::string wired = text_of(request(c.method, c.path, c.body));
    const std::string absent = text_of(workspace::route_voice_api_request(bare, *ws_, {c.method, c.path, c.body}));
    EXPECT_EQ(absent, wired) << c.method << " " << c.path;
  }
  // The owners the wiring serves itself answer what the application answered before its built
  // services were set up; the workspace service's own, as an unknown name.
  const std::pair<Case, std::string> own[] = {
      {{"POST", "memos/m1/redaction/scan", Json::object()}, "Redaction services are not installed"},
      {{"GET", "cloud/indexes", Json()}, "Cloud index is unavailable"},
      {{"GET", "cloud/keys", Json()}, "no service operation cloud_ai::handle_cloud_command"},
      {{"POST", "cloud/models/whisper-1/verify-audio", Json::object()},
       "no service operation cloud_asr::verify_model_audio"},
      {{"POST", "trash/check", Json()}, "no service operation trash::check_trash"},
      {{"POST", "memos/batch", Json{{"action", "stop"}}}, "no service operation workspace::run_batch_action"},
  };
  for (const auto& [c, text] : own)
    EXPECT_EQ(text_of(workspace::route_voice_api_request(bare, *ws_, {c.method, c.path, c.body})), "error: " + text)
        << c.method << " " << c.path;
}

TEST_F(RouterPortsTest, OwnersGetTheRouteValuesAndTheWiringServesTheCommands) {
  auto ports = std::make_shared<RouterPorts>(app_setup::make_router_ports(app_));
  std::vector<Json> seen;
  ports->merge_status = [&seen](Json values) -> workspace::Answer {
    seen.push_back(values);
    return Json{{"merged", false}};
  };
  app_setup::install_router_ports(app_, ports);
  ASSERT_EQ(app_setup::router_ports(app_).get(), ports.get());

  // The page's voice_api command reaches the router through its handler.
  app_setup::install_router_commands(app_);
  commands::CommandHandlers& handlers = commands::handlers(app_);
  ASSERT_TRUE(handlers.voice_api);
  EXPECT_TRUE(handlers.voice_reveal_export && handlers.voice_change_workspace_location &&
              handlers.voice_library_response_invalid && handlers.voice_mcp_audit_export);
  auto [tx, rx] = core::make_oneshot<Json>();
  app::CallArgs args;
  args.values = Json{{"method", "GET"}, {"path", "memos/m9/merge"}, {"body", nullptr}};
  handlers.voice_api(app_, args, [tx = std::move(tx)](core::Result<Json> a) mutable { tx.send(std::move(a)); });
  auto answer = rx.wait();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["merged"], false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Json{{"memo_id", "m9"}}));

  // A window other than the main one cannot move the workspace.
  app::CallArgs elsewhere;
  elsewhere.window = "settings";
  std::optional<core::Result<Json>> moved;
  handlers.voice_change_workspace_location(app_, elsewhere, [&moved](core::Result<Json> a) { moved = std::move(a); });
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
}

}  // namespace
}  // namespace wstest

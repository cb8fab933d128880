// The router over its ports: an owner left out answers what its placeholder answers through the
// whole application, the owners get the route's values, and the commands it serves are filled.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_setup/memory_install.h"
#include "app_setup/recording_merge_install.h"
#include "app_setup/router_wiring.h"
#include "app_setup/translation_install.h"
#include "commands/handlers.h"
#include "core/oneshot.h"
#include "service_fixture.h"
#include "updates/updates.h"
#include "workspace/router/register.h"
#include "workspace/router/router_ports.h"
#include "workspace/router/voice_api_router.h"
#include "workspace_database/writer.h"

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
  // Owners whose service the wiring looks up at each call (processing) or that answer by
  // themselves before set-up as their placeholders do: wired in an application without those
  // services, they answer what an absent owner answers.
  const std::vector<Case> cases = {
      {"POST", "updates/notice", Json{{"version", "1.0.0"}}},
      {"POST", "updates/prompt", Json::object()},
      {"POST", "updates/install", Json::object()},
      {"POST", "models/refresh", Json()},
      {"POST", "memos/m1/transcribe", Json{{"confirm", true}}},
      {"POST", "memos/m1/pause", Json::object()},
      {"POST", "memos/m1/cancel", Json::object()},
      {"POST", "memos/m1/diarize", Json::object()},
  };
  const auto bare = bare_ports();
  for (const Case& c : cases) {
    const std::string wired = text_of(request(c.method, c.path, c.body));
    const std::string absent = text_of(workspace::route_voice_api_request(bare, *ws_, {c.method, c.path, c.body}));
    EXPECT_EQ(absent, wired) << c.method << " " << c.path;
  }
  // Owners without a placeholder answer the unknown operation's text when left out.
  const std::pair<Case, std::string> unplaced[] = {
      {{"POST", "updates/check", Json()}, "no service operation updates::start_update_check"},
      {{"GET", "translation/capabilities", Json()}, "no service operation translation::translation_capabilities"},
      {{"GET", "memos/m1/translations", Json()}, "no service operation translation::list_memo_translations"},
      {{"POST", "memory/ask", Json::object()}, "no service operation memory::handle_memory_request"},
      {{"POST", "memos/merge", Json::object()}, "no service operation recording_merge::execute_merge"},
      {{"GET", "memos/m1/merge", Json()}, "no service operation recording_merge::merge_status"},
  };
  for (const auto& [c, text] : unplaced)
    EXPECT_EQ(text_of(workspace::route_voice_api_request(bare, *ws_, {c.method, c.path, c.body})), "error: " + text)
        << c.method << " " << c.path;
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
              handlers.voice_library_response_invalid && handlers.voice_mcp_audit_export && handlers.voice_export);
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
  auto [moved_tx, moved_rx] = core::make_oneshot<Json>();
  handlers.voice_change_workspace_location(
      app_, elsewhere, [tx = std::move(moved_tx)](core::Result<Json> a) mutable { tx.send(std::move(a)); });
  auto moved = moved_rx.wait(std::chrono::seconds(30));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message, core::kReplyTimedOutText);

  // An export without a recording is refused by the export itself, not by a missing handler.
  app::CallArgs unnamed;
  unnamed.values = Json{{"id", ""}, {"format", "md"}, {"destination", ""}};
  auto [export_tx, export_rx] = core::make_oneshot<Json>();
  handlers.voice_export(app_, unnamed, [tx = std::move(export_tx)](core::Result<Json> a) mutable { tx.send(std::move(a)); });
  auto exported = export_rx.wait(std::chrono::seconds(30));
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().message, core::kReplyTimedOutText);
  EXPECT_EQ(exported.error().message.find("no service operation"), std::string::npos) << exported.error().message;
}

// The wiring reaches the other subsystems through their own typed calls, each as the routes
// hand it their values; before their services are set up each answers what it answers then.
TEST_F(RouterPortsTest, TheWiredOwnersAnswerAsTheirSubsystemsDo) {
  write_memo(memo("m1"));
  const std::pair<std::string, workspace::Answer> cases[] = {
      {"POST updates/check", updates::start_update_check()},
      {"GET translation/capabilities", app_setup::translation_capabilities()},
      {"GET memos/m1/translations", app_setup::list_memo_translations(app_, "m1")},
      {"POST memory/ask", app_setup::handle_memory_request(app_, "POST", "memory/ask", Json::object(), "")},
      {"POST memos/merge", app_setup::merge_execute(app_, Json::object())},
      {"GET memos/m1/merge", app_setup::merge_status(app_, "m1")},
  };
  for (const auto& [route, direct] : cases) {
    const auto space = route.find(' ');
    const std::string method = route.substr(0, space), path = route.substr(space + 1);
    const Json body = method == "POST" ? Json::object() : Json();
    const std::string wired = text_of(request(method, path, body));
    EXPECT_EQ(wired, text_of(direct)) << route;
    EXPECT_EQ(wired.find("no service operation"), std::string::npos) << route;
  }
  // Until the processing service runs, the batch run is the workspace service's own.
  const Json batch{{"action", "stop"}, {"memo_ids", Json::array({"m1"})}};
  EXPECT_EQ(text_of(request("POST", "memos/batch", batch)),
            text_of(workspace::router::run_batch(*ws_, batch)));
  EXPECT_EQ(text_of(request("POST", "models/refresh", Json())), text_of(workspace::Answer(Json{{"ok", true}})));
}

// The translation listing is a read: it answers while another task holds the writer.
TEST_F(RouterPortsTest, TheTranslationListingAnswersWhileTheWriterIsHeld) {
  write_memo(memo("m1"));
  std::future<workspace::Answer> listed;
  {
    auto held = workspace_database::lock_writer(ws_->writer());
    listed = std::async(std::launch::async, [this] { return request("GET", "memos/m1/translations"); });
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const workspace::Answer answer = listed.get();
  ASSERT_TRUE(answer) << answer.error().message;
  // The member `items` of an object, as the page reads it.
  EXPECT_EQ(*answer, (Json{{"items", Json::array()}}));
}

}  // namespace
}  // namespace wstest

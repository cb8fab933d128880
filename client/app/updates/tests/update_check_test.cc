/*
 * Tests the update check from the backend's reply to the service's state, and the sending of a
 * release's events. Reply rules are tested on plain strings through read_check_reply. The flow
 * tests run UpdateService against a loopback TLS backend: the service hands its install id to a
 * callable, which builds the request and returns the parsed reply. The events test instead applies
 * an offer directly and waits until the event file shows that the backend accepted it.
 */
#include "updates/update_check.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "helper_fixture.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace updates {
namespace {

using core::json::Value;

// Builds a valid offer and lays the given members over it, so a test names only what differs. A
// key the base lacks, such as force, is added, and a null value is sent as null, not removed.
std::string offer_body(Value changes = Value::object()) {
  Value v{{"status", "optional_update"}, {"version", "0.3.0"}, {"download_url", "https://dl.example.invalid/v.tar"},
          {"sha256", std::string(64, 'A')}, {"size_bytes", 100}, {"release_id", "rel-1"}, {"notes", "n"}};
  for (auto& [k, x] : changes.items()) v[k] = x;
  return v.dump();
}

TEST(UpdateCheckReply, OffersAndTheirRules) {
  // "garbage" would be refused in an offer, but with no_update the version does not matter: the
  // read succeeds with an empty optional.
  auto none = read_check_reply(R"({"status":"no_update","version":"garbage"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto offer = read_check_reply(offer_body());
  ASSERT_TRUE(offer && offer->has_value());
  EXPECT_EQ((*offer)->artifact.sha256, std::string(64, 'a')) << "stored in lower case";
  EXPECT_FALSE((*offer)->forced);
  EXPECT_TRUE((*read_check_reply(offer_body({{"force", true}})))->forced);
  EXPECT_TRUE((*read_check_reply(offer_body({{"status", "force_update"}})))->forced);
  // Each row spoils one member of a valid offer. 0.2.1 is the running version, so it is not newer,
  // and 0.02.3 has a leading zero. The hash needs 64 hex digits, so 63 digits or a "g" fail. The
  // size row is 8,589,934,593, one above 2^33; the shift starts from uint64_t because shifting a
  // 32-bit int that far is undefined. An absent force is accepted, a null one is not.
  for (const Value& bad : {Value{{"status", "maybe"}}, Value{{"version", "0.2.1"}}, Value{{"version", "0.02.3"}},
                           Value{{"download_url", "http://dl.example.invalid/v.tar"}},
                           Value{{"download_url", "https://user@dl.example.invalid/v.tar"}},
                           Value{{"download_url", "https://dl.example.invalid/v.tar#x"}},
                           Value{{"sha256", std::string(63, 'a')}}, Value{{"sha256", std::string(64, 'g')}},
                           Value{{"size_bytes", 0}}, Value{{"size_bytes", (uint64_t{1} << 33) + 1}},
                           Value{{"release_id", "has space"}}, Value{{"force", "yes"}}, Value{{"force", nullptr}},
                           Value{{"notes", std::string(8193, 'x')}}}) {
    auto r = read_check_reply(offer_body(bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().message, "update_response_invalid") << bad.dump();
  }
  EXPECT_FALSE(read_check_reply("[]"));
}

class UpdateCheckFlow : public ::testing::Test, public test::HelperFixture {
 protected:
  // The certificate authority is declared before the backend, which is constructed from it;
  // requests carry its file so that the client accepts the backend's certificate.
  vtest::TestCa ca;
  vtest::LoopbackServer backend{ca};
  CheckRequest request(const std::string& id) {
    return {.base_url = backend.url("/quarrix/"), .app_id = "com.example.app", .install_id = id, .ca_file = ca.ca_file()};
  }
};

// Check, offer and the automatic preparation: with automatic updates on, the helper takes over.
TEST_F(UpdateCheckFlow, CheckOffersAndPreparesWhenAutomaticUpdatesAreOn) {
  install_helper();
  scenario("lock\nstate downloading 0 100 0\nhang\n");
  backend.reply("GET", "/quarrix/api/client/apps/com.example.app/updates/check", {.status = 200, .body = offer_body()});
  auto svc = UpdateService::create({.app_data_dir = data_dir, .executable = executable, .main_pid = 1});
  // The preference has to be set before the check, since the check itself starts the preparation.
  // The "downloading" expected below is the state scripted for the helper.
  ASSERT_TRUE(svc->set_update_preferences(Value{{"auto_update_enabled", true}}));
  auto st = svc->run_update_check([&](const std::string& id) { return check_for_update(request(id)); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ((*st)["state"], "downloading");
  const auto log = backend.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/quarrix/api/client/apps/com.example.app/updates/check?current_version=0.2.1&platform=linux"
                           "&architecture=x86_64&install_id=" + svc->install_id() + "&channel=prod");
  EXPECT_EQ(svc->stop_update_handoff(), (Value{{"stopped", true}}));
}

// A refused status is a failed check whatever its body's size; only a 2xx body is bounded.
TEST_F(UpdateCheckFlow, UnreachableBackendIsAFailedCheck) {
  struct Case {
    int status;
    std::string body;
    const char* code;
  };
  // A failed check is still a successful call: st holds a status whose state is "failed" and whose
  // error_code gives the reason. The 302 row also shows that a redirect is not followed.
  for (const Case& c : {Case{302, "", "update_service_unavailable"},
                        Case{503, std::string(70'000, 'x'), "update_service_unavailable"},
                        Case{200, std::string(70'000, ' '), "update_response_invalid"}}) {
    backend.reply("GET", "/quarrix/api/client/apps/com.example.app/updates/check", {.status = c.status, .body = c.body});
    auto svc = UpdateService::create({.app_data_dir = data_dir, .executable = executable, .main_pid = 1});
    auto st = svc->run_update_check([&](const std::string& id) { return check_for_update(request(id)); });
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["state"], "failed") << c.status;
    EXPECT_EQ((*st)["error_code"], c.code) << c.status;
  }
  // A body that breaks off after the status could not be read.
  backend.reset("GET", "/quarrix/api/client/apps/com.example.app/updates/check",
                {.status = 200, .body = R"({"status":"no_update"})"}, 4);
  // The reply that breaks off would be a valid no_update if it arrived whole, so the error comes
  // from the break alone.
  auto svc = UpdateService::create({.app_data_dir = data_dir, .executable = executable, .main_pid = 1});
  auto st = svc->run_update_check([&](const std::string& id) { return check_for_update(request(id)); });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["error_code"], "update_response_invalid");
}

}  // namespace
}  // namespace updates

namespace updates {
namespace {

// Each event of a release goes to the backend once; an accepted one leaves the pending list and
// sets its flag, so a restart does not send it again.
TEST_F(UpdateCheckFlow, AcceptedEventsAreSentOnceAndMarked) {
  // The backend's handler runs on another thread than the test body, so both lock mu before they
  // touch received.
  std::mutex mu;
  std::vector<Value> received;
  backend.handle("POST", "/quarrix/api/client/apps/com.example.app/updates/events",
                 [&](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu);
                   received.push_back(*core::json::parse(req.body));
                   res.status = 202;
                   res.set_content(R"({"accepted":true})", "application/json");
                 });
  UpdatePorts ports;
  // The id in the request stays empty because an event carries install_id in its JSON body.
  ports.send_event = [&](const Value& body) { return send_update_event(request(""), body); };
  auto svc = UpdateService::create({.app_data_dir = data_dir, .executable = executable, .main_pid = 1, .ports = ports});
  svc->start_supervision();
  ASSERT_TRUE(svc->apply_check_result(UpdateOffer{.artifact = {.version = "0.3.0", .url = "https://d.invalid/v",
                                                               .sha256 = std::string(64, 'a')},
                                                  .release_id = "rel-1"}));
  // Waits for the stored state, not for the request: the backend has the event before the service
  // has read the reply and saved the flag and the emptied list.
  ASSERT_TRUE(eventually([&] {
    auto state = core::fs::read_file(data_dir / "updates" / "quarrix-event-v1.json");
    return state && state->find(R"("offered":true)") != std::string::npos && state->find(R"("pending":[])") != std::string::npos;
  }));
  // Locked only after the wait; holding mu during it would block the handler, and the event could
  // never be accepted.
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (Value{{"architecture", "x86_64"}, {"error_code", nullptr}, {"event", "offered"},
                                {"from_version", "0.2.1"}, {"install_id", svc->install_id()}, {"platform", "linux"},
                                {"release_id", "rel-1"}, {"to_version", "0.3.0"}}));
}

}  // namespace
}  // namespace updates

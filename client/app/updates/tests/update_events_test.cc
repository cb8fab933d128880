// The lifecycle events of a release: queued once per release, kept in their file until the backend
// accepts them, sent by the sender thread with its retries, and acknowledged against the release
// they were queued for. The backend is a loopback peer with the test CA.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/journal.h"
#include "helper_fixture.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"
#include "updates/event_state_record.h"
#include "updates/helper_files.h"
#include "updates/update_check.h"
#include "updates/update_service.h"

namespace updates {
namespace {

using core::json::Value;
namespace fs = std::filesystem;

class UpdateEvents : public ::testing::Test, public test::HelperFixture {
 protected:
  vtest::TestCa ca;
  vtest::LoopbackServer backend{ca};
  runtime_journal::ScopedCapture journal;
  std::mutex mu;
  std::vector<Value> received;
  const std::string events_path = "/quarrix/api/client/apps/com.example.app/updates/events";

  fs::path event_file() const { return data_dir / "updates" / "quarrix-event-v1.json"; }
  // The backend answers every event with `status` and `body`, and keeps what it got.
  void answer(int status, std::string body) {
    backend.handle("POST", events_path, [this, status, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      received.push_back(core::json::parse(req.body).value_or(Value()));
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  size_t received_count() {
    std::lock_guard lock(mu);
    return received.size();
  }
  std::unique_ptr<UpdateService> make(bool send = true) {
    UpdatePorts ports;
    if (send) {
      const CheckRequest endpoint{.base_url = backend.url("/quarrix/"), .app_id = "com.example.app", .ca_file = ca.ca_file()};
      ports.send_event = [endpoint](const Value& body) { return send_update_event(endpoint, body); };
    }
    return UpdateService::create({.app_data_dir = data_dir, .executable = executable, .main_pid = 1, .ports = ports});
  }
  static UpdateOffer offer(const std::string& version = "0.3.0", const std::string& release = "rel-1") {
    return {.artifact = {.version = version, .url = "https://d.example.invalid/v.tar", .sha256 = std::string(64, 'a')},
            .release_id = release};
  }
  EventState stored() const {
    auto text = core::fs::read_file(event_file());
    if (!text) return {};
    auto e = EventState::from_json(*text);
    return e ? *e : EventState{};
  }
  void store(const std::string& text) const {
    fs::create_directories(event_file().parent_path());
    write(event_file(), text);
  }
  static std::string pending_names(const EventState& e) {
    std::string out;
    for (const auto& p : e.pending) out += (out.empty() ? "" : ",") + p.event;
    return out;
  }
};

TEST(UpdateVersions, OnlyThreePlainDecimalPartsParse) {
  ASSERT_TRUE(parse_version("0.0.0"));
  auto v = parse_version("10.20.30");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "+1.2.3", "1..2", "18446744073709551616.0.0", "1.2.-3", "", "1.2.3 ",
                          "a.b.c"}) {
    auto r = parse_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "update_response_invalid") << bad;
  }
}

// "offered" is queued once per release: a second check of the same release while it waits adds
// nothing, and once the backend accepted it a later check sends nothing either.
TEST_F(UpdateEvents, OfferedIsQueuedOncePerReleaseAndNotAgainOnceAccepted) {
  {
    auto svc = make(false);
    ASSERT_TRUE(svc->apply_check_result(offer()));
    ASSERT_TRUE(svc->apply_check_result(offer()));
    EXPECT_EQ(pending_names(stored()), "offered");
    ASSERT_TRUE(svc->acknowledge_update_event(svc->outgoing_update_event(stored().pending.front())));
    EXPECT_TRUE(stored().pending.empty());
    EXPECT_TRUE(stored().events.offered);
    ASSERT_TRUE(svc->apply_check_result(offer()));
    EXPECT_TRUE(stored().pending.empty()) << "the flag survives later checks of the same release";
  }
  // A new release starts with its flags cleared.
  auto svc = make(false);
  ASSERT_TRUE(svc->apply_check_result(offer("0.4.0", "rel-2")));
  EXPECT_EQ(pending_names(stored()), "offered");
  EXPECT_FALSE(stored().events.offered);
}

// The backend accepts an event of the earlier release after a new one was offered: the event goes,
// the new release's flags stay as they were.
TEST_F(UpdateEvents, AnAcceptedEventOfAnEarlierReleaseLeavesTheNewReleasesFlags) {
  store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0",)"
        R"("pending":[{"event":"offered","error_code":null}]})");
  auto svc = make(false);
  ASSERT_TRUE(svc->apply_check_result(offer("0.4.0", "rel-2")));
  EventState e = stored();
  ASSERT_EQ(pending_names(e), "offered,offered");
  ASSERT_TRUE(e.pending[0].association);
  EXPECT_EQ(e.pending[0].association->to_version, "0.3.0") << "the earlier event keeps its release";
  ASSERT_TRUE(svc->acknowledge_update_event(svc->outgoing_update_event(e.pending[0])));
  e = stored();
  ASSERT_EQ(e.pending.size(), 1u);
  EXPECT_EQ(e.pending[0].association->to_version, "0.4.0");
  EXPECT_FALSE(e.events.offered);
  // Nothing matches any more: stale.
  const Value again{{"event", "offered"}, {"release_id", "rel-1"}, {"from_version", "0.2.1"}, {"to_version", "0.3.0"}};
  auto r = svc->acknowledge_update_event(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update_event_stale");
  for (const Value& bad : {Value{{"event", "shown"}}, Value{{"event", "offered"}, {"from_version", "0.2.1"}}}) {
    auto invalid = svc->acknowledge_update_event(bad);
    ASSERT_FALSE(invalid) << bad.dump();
    EXPECT_EQ(invalid.error().message, "update_response_invalid") << bad.dump();
  }
}

// "failed" never follows a "rollback" of the same release, whether that is pending or accepted.
TEST_F(UpdateEvents, FailedIsNotQueuedAfterARollbackOfTheSameRelease) {
  const std::string head = R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0",)";
  const std::string no_flags = R"("events":{"offered":false,"download_started":false,"downloaded":false,"verified":false,)"
                               R"("install_started":false,"succeeded":false,"failed":false,"rollback":false})";
  const std::string rolled_back = R"("events":{"offered":false,"download_started":false,"downloaded":false,"verified":false,)"
                                  R"("install_started":false,"succeeded":false,"failed":false,"rollback":true})";
  const struct {
    std::string file;
    std::string pending_after;
  } cases[] = {
      {head + no_flags + R"(,"pending":[]})", "failed"},
      {head + no_flags + R"(,"pending":[{"event":"rollback","error_code":"update_install_failed"}]})", "rollback"},
      {head + rolled_back + R"(,"pending":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    store(c.file);
    auto svc = make(false);
    svc->fail_update_locked("update_download_failed", "update_download_failed");
    EXPECT_EQ(pending_names(stored()), c.pending_after);
  }
}

// At most eight events wait; a ninth is not stored and the journal says the queue is full.
TEST_F(UpdateEvents, ANinthPendingEventIsRefused) {
  std::string pending;
  for (int i = 0; i < 8; ++i) pending += std::string(i ? "," : "") + R"({"event":"download_started","error_code":null})";
  store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0","pending":[)" + pending + "]}");
  auto svc = make(false);
  ASSERT_TRUE(svc->apply_check_result(offer()));
  EXPECT_EQ(stored().pending.size(), 8u);
  EXPECT_EQ(pending_names(stored()).find("offered"), std::string::npos);
  const auto failed = journal.sink().events_named("update_quarrix_event_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["update_error"], "update_event_queue_full");
  EXPECT_EQ(failed[0].fields["update_event"], "offered");
}

// Without an install identity no event is queued.
TEST_F(UpdateEvents, WithoutAnInstallIdentityNothingIsQueued) {
  fs::create_directories(data_dir / "updates");
  write(data_dir / "updates" / "install-id", "not-an-identity");
  auto svc = make(false);
  ASSERT_TRUE(svc->install_id().empty());
  (void)svc->apply_check_result(offer());
  svc->fail_update_locked("update_download_failed", "update_download_failed");
  const Value body = svc->outgoing_update_event({.event = "failed", .error_code = "update_download_failed"});
  EXPECT_EQ(body, (Value{{"architecture", "x86_64"}, {"error_code", "update_download_failed"}, {"event", "failed"},
                         {"from_version", nullptr}, {"install_id", ""}, {"platform", "linux"}, {"release_id", nullptr},
                         {"to_version", nullptr}}))
      << "an event without association carries nulls";
  EXPECT_TRUE(stored().pending.empty());
  EXPECT_TRUE(journal.sink().events_named("update_quarrix_event_failed").empty());
}

// A reply other than 202 with {"accepted": true} fails the attempt; after three attempts the event
// stays pending and the journal counts them. 202 with extra members is accepted.
TEST_F(UpdateEvents, OnlyAnAcceptedReplyMarksTheEventAndThreeFailedAttemptsLeaveItPending) {
  const struct {
    int status;
    const char* body;
    bool accepted;
  } cases[] = {
      {200, R"({"accepted":true})", false},
      {202, R"({"accepted":false})", false},
      {202, "", false},
      {202, R"({"accepted":"true"})", false},
      {202, R"({"accepted":true,"queued":3})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fs::remove_all(data_dir / "updates");
    journal.sink().clear();
    {
      std::lock_guard lock(mu);
      received.clear();
    }
    answer(c.status, c.body);
    auto svc = make();
    svc->start_supervision();
    ASSERT_TRUE(svc->apply_check_result(offer()));
    const char* outcome = c.accepted ? "update_quarrix_event_sent" : "update_quarrix_event_failed";
    ASSERT_TRUE(eventually([&] { return !journal.sink().events_named(outcome).empty(); }));
    EXPECT_EQ(received_count(), c.accepted ? 1u : 3u);
    EXPECT_EQ(stored().events.offered, c.accepted);
    EXPECT_EQ(pending_names(stored()), c.accepted ? "" : "offered");
    if (!c.accepted) {
      const auto failed = journal.sink().events_named(outcome);
      EXPECT_EQ(failed[0].fields["count"], 3);
      EXPECT_EQ(failed[0].fields["update_event"], "offered");
      EXPECT_EQ(failed[0].fields["release_id"], "rel-1");
    }
  }
}

// Events stored by an earlier run are sent by the start-up pass, each exactly once.
TEST_F(UpdateEvents, StoredPendingEventsAreSentOnceAtStartUp) {
  answer(202, R"({"accepted":true})");
  store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0","pending":[)"
        R"({"event":"offered","error_code":null,"association":{"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0"}},)"
        R"({"event":"failed","error_code":"update_download_failed",)"
        R"("association":{"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0"}}]})");
  auto svc = make();
  svc->start_supervision();
  ASSERT_TRUE(eventually([&] { return journal.sink().events_named("update_quarrix_event_sent").size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(received_count(), 2u);
  EXPECT_TRUE(stored().pending.empty());
  EXPECT_TRUE(stored().events.offered);
  EXPECT_TRUE(stored().events.failed);
}

// Events that the recovery queues while the service is still being set up are stored, then sent by
// the start-up pass exactly once each, not a second time by the queuing itself.
TEST_F(UpdateEvents, EventsQueuedDuringSetUpAreSentOnce) {
  answer(202, R"({"accepted":true})");
  store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.0","to_version":"0.2.1","pending":[]})");
  write(dir / kHelperStateName, R"({"state":"succeeded","currentVersion":"0.2.0","targetVersion":"0.2.1","receivedBytes":0,)"
                          R"("totalBytes":null,"progress":1,"message":"","error":null,"releaseNotes":null,"silent":true})");
  auto svc = make();
  ASSERT_EQ(pending_names(stored()), "install_started,succeeded");
  svc->start_supervision();
  ASSERT_TRUE(eventually([&] { return journal.sink().events_named("update_quarrix_event_sent").size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["event"], "install_started");
  EXPECT_EQ(received[1]["event"], "succeeded");
  EXPECT_EQ(received[1]["to_version"], "0.2.1");
}

// The events reply: a status other than 202 is the backend's refusal whatever its body's size; a
// 202 body is read up to 65,536 bytes.
TEST_F(UpdateEvents, TheStatusDecidesBeforeTheReplyBodyIsRead) {
  const CheckRequest endpoint{.base_url = backend.url("/quarrix/"), .app_id = "com.example.app", .ca_file = ca.ca_file()};
  const std::string accepted = R"({"accepted":true})";
  const struct {
    int status;
    std::string body;
    const char* error;  // none: accepted
  } cases[] = {
      {500, std::string(70000, 'x'), "update_service_unavailable"},
      {200, accepted + std::string(70000, ' '), "update_service_unavailable"},
      {202, accepted + std::string(65536 - accepted.size() + 1, ' '), "update_response_invalid"},
      {202, accepted + std::string(65536 - accepted.size(), ' '), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.body.size()));
    backend.reply("POST", events_path, {.status = c.status, .body = c.body, .content_type = "application/json"});
    auto sent = send_update_event(endpoint, Value{{"event", "offered"}});
    if (!c.error) {
      EXPECT_TRUE(sent) << sent.error().message;
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, c.error);
  }
  // A 202 whose body breaks off is a reply that could not be read; another status stays a refusal.
  for (const auto& [status, error] : {std::pair{202, "update_response_invalid"}, {500, "update_service_unavailable"}}) {
    SCOPED_TRACE(status);
    backend.reset("POST", events_path, {.status = status, .body = accepted + "  ", .content_type = "application/json"}, 5);
    auto sent = send_update_event(endpoint, Value{{"event", "offered"}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, error);
  }
}

// The stored transaction and event state skip members of other names, at every level of the
// record, so a file a later version wrote still restores the offer and the pending events.
TEST_F(UpdateEvents, TheStoredFilesSkipMembersOfOtherNames) {
  store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0","written_by":"0.4.0",)"
        R"("pending":[{"event":"download_started","error_code":null,"tries":2,)"
        R"("association":{"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0","channel":"prod"}}]})");
  write(data_dir / "updates" / "state-v1.json",
        R"({"schema_version":1,"artifact":{"version":"0.3.0","url":"https://d.example.invalid/v.tar","sha256":")" +
            std::string(64, 'a') +
            R"(","size_bytes":100,"notes":"Kept.","mirror":"https://m.example.invalid/"},)"
            R"("transaction_id":null,"state":"available","extra":1})");
  auto svc = make(false);
  EXPECT_TRUE(journal.sink().events_named("update_quarrix_state_failed").empty());
  const Value status = svc->current_status();
  EXPECT_EQ(status["release_notes"], "Kept.") << status.dump();
  EXPECT_TRUE(status["error_code"].is_null()) << status.dump();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  EXPECT_EQ(pending_names(stored()), "download_started,offered");
}

// A stored pending event's error code holds 1 to 128 characters, whatever their bytes.
TEST_F(UpdateEvents, AStoredErrorCodeIsBoundedInCharacters) {
  std::string cyrillic;
  for (int i = 0; i < 128; ++i) cyrillic += "\xD0\xB6";  // 128 characters, 256 bytes
  const struct {
    std::string code;
    bool kept;
  } cases[] = {{cyrillic, true}, {std::string(128, 'e'), true}, {std::string(129, 'e'), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code.size()) + " bytes");
    journal.sink().clear();
    store(R"({"schema_version":1,"release_id":"rel-1","from_version":"0.2.1","to_version":"0.3.0",)"
          R"("pending":[{"event":"failed","error_code":")" + c.code + R"("}]})");
    auto svc = make(false);
    ASSERT_TRUE(svc->apply_check_result(offer()));
    EXPECT_EQ(pending_names(stored()), c.kept ? "failed,offered" : "offered");
    EXPECT_EQ(journal.sink().events_named("update_quarrix_state_failed").empty(), c.kept);
  }
}

}  // namespace
}  // namespace updates

// The holds of voice_api requests: version accesses and the deletion lock always come back to where
// they started, whatever the tasks do; draining refuses every non-read except the exempt routes.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "version_access/version_access.h"
#include "workspace/organize/inline_routes.h"
#include "app_setup/router_wiring.h"

namespace wstest {
namespace {

using namespace std::chrono_literals;

// An update service with an open install gate and a chosen blocker list; counts its restarts.
class FakeUpdates final : public workspace::UpdateInstallPort {
 public:
  bool available() override { return true; }
  // Built afresh from gate_open on each call, so a test can open or close the gate between two
  // requests without registering a new service.
  Gate read_gate() override { return {gate_open, std::nullopt}; }
  std::vector<std::string> install_blockers() override { return blockers; }
  void record_blocked(const std::vector<std::string>&) override { ++blocked; }
  void journal(std::string_view) override {}
  bool request_restart(bool) override {
    ++restarts;
    return true;
  }
  void record_failure(std::string_view, std::string_view) override {}
  Json current_status() override { return Json{{"state", "ready"}}; }

  // This and the blocker list are plain fields: the tests change them only between requests that
  // have already been answered, never while one is running.
  bool gate_open = true;
  std::vector<std::string> blockers;
  std::atomic<int> restarts{0}, blocked{0};
};

class RouterHolds : public ServiceFixture {
 protected:
  // The draining switch lives outside the fixture object, so a test that leaves it on, as the
  // draining test does, would make the next test's non-read requests fail. Resetting it here also
  // covers a test that stops early on an ASSERT.
  ~RouterHolds() override { version_access::set_update_draining(false); }
  uint64_t accesses() const { return version_access::gate().active_accesses(); }
};

TEST_F(RouterHolds, StatusReadTakesNoAccessAndAPostHoldsOneUntilItsTaskAnswered) {
  // Starts at 99 so that a status port that was never called shows up as a mismatch with the count
  // taken before the request, instead of passing as zero.
  std::atomic<uint64_t> seen{99};
  ports_->ai_status = [&](Json) -> core::Result<Json> {
    seen = accesses();
    return Json{{"asr", true}};
  };
  const uint64_t before = accesses();
  ASSERT_TRUE(request("GET", "status"));
  EXPECT_EQ(seen.load(), before);
  auto posted = request("POST", "status");
  ASSERT_TRUE(posted) << posted.error().message;
  // The count is sampled inside the port, while the task runs: one above the start for the POST.
  // The next check shows that access gone again once the answer is back.
  EXPECT_EQ(seen.load(), before + 1);
  EXPECT_EQ(accesses(), before);
  EXPECT_EQ((*posted)["services"]["asr"], true);
}

TEST_F(RouterHolds, DrainingRefusesNonReadsButTheExemptRoutesStillRun) {
  auto install = std::make_shared<FakeUpdates>();
  app_.state.manage<workspace::UpdateInstallPort>(install);
  // The counter is shared with the port's lambda by value, so it stays alive for as long as the
  // port does, not just for this test body.
  auto check = std::make_shared<std::atomic<int>>(0);
  ports_->trash_check = [check](Json, workspace::AnswerCallback done) {
    ++*check;
    done(Json{{"ok", true}});
  };
  // Stands in for the owner behind the transcribe route. Its count staying at 0 shows that the
  // refusal comes before the owner is reached, not after.
  auto submit = fake_owner(&workspace::router::RouterPorts::submit_processing);
  write_memo(memo("42"));
  version_access::set_update_draining(true);
  const uint64_t before = accesses();
  EXPECT_EQ(request("POST", "memos/42/transcribe", Json{{"confirm", true}}).error().message,
            "version_access_update_draining");
  EXPECT_EQ(request("PATCH", "memos/42", Json{{"title", "x"}}).error().message,
            "version_access_update_draining");
  EXPECT_EQ(request("PUT", "settings", Json::object()).error().message, "version_access_update_draining");
  // From here on the requests must succeed while draining is still on: two POSTs to exempt routes,
  // then two plain reads.
  EXPECT_TRUE(request("POST", "updates/install", Json{{"safe_point", true}}));
  EXPECT_TRUE(request("POST", "trash/check", Json{{"trigger", "periodic"}}));
  EXPECT_TRUE(request("GET", "memos/42"));
  EXPECT_TRUE(request("GET", "status"));
  EXPECT_EQ(install->restarts.load(), 1);
  EXPECT_EQ(check->load(), 1);
  EXPECT_EQ(submit->load(), 0);
  EXPECT_EQ(accesses(), before);
  // The refused PATCH asked for the title "x"; finding the old title shows it was turned away
  // before anything was written.
  EXPECT_EQ(load_memo("42")["title"], "Memo 42");
}

TEST_F(RouterHolds, TheUpdateInstallGoesThroughTheUpdateServicesInstallGate) {
  const Json safe = {{"safe_point", true}};
  // Folds success and failure into one string. A success gets the prefix "answered " before its
  // JSON, so it cannot be mistaken for an error text.
  auto refusal = [&](const Json& body) {
    auto answer = request("POST", "updates/install", body);
    return answer ? std::string("answered ") + answer->dump() : answer.error().message;
  };
  EXPECT_EQ(refusal(safe), "update_state_unavailable") << "before the update service is set up";
  auto updates = std::make_shared<FakeUpdates>();
  app_.state.manage<workspace::UpdateInstallPort>(updates);
  updates->gate_open = false;
  EXPECT_EQ(refusal(safe), "update_install_blocked");
  updates->gate_open = true;
  // The gate is open now, but the body carries no safe_point, and that alone gives the same
  // refusal as a closed gate.
  EXPECT_EQ(refusal(Json::object()), "update_install_blocked");
  updates->blockers = {"recorder_active"};
  // A blocker is not an error to the caller: the route answers with the current status and records
  // the block. The count of 1 below also shows that the two earlier refusals recorded nothing.
  EXPECT_EQ(refusal(safe), R"(answered {"state":"ready"})");
  EXPECT_EQ(updates->blocked.load(), 1);
  updates->blockers.clear();
  EXPECT_EQ(refusal(safe), R"(answered {"state":"ready"})");
  // Blocked and successful installs give the same answer, so only this count tells them apart: one
  // restart in total, from the last request.
  EXPECT_EQ(updates->restarts.load(), 1);
}

TEST_F(RouterHolds, TrashRequestsWaitWhileARecorderDeletionHoldsTheLockExclusively) {
  auto batch = fake_owner(&workspace::router::RouterPorts::batch_action);
  auto exclusive = ws_->deletion_lock().lock_exclusive();
  auto stop =
      workspace::start_voice_api_request(app_, *ws_, {"POST", "memos/batch", Json{{"action", "stop"}}});
  EXPECT_TRUE(stop.wait());  // no deletion hold: runs while the exclusive holder is there
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(request("POST", "memos/batch", Json{{"action", "trash"}}));
    done = true;
  });
  // The pause gives a request that wrongly ignores the lock time to finish and set done. A slow
  // thread cannot make the check below fail, since done then simply stays false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  // Must come before the join: the trash request waits for this lock, so joining first would never
  // return.
  exclusive.release();
  t.join();
  // One call from the stop action and one from the trash action.
  EXPECT_EQ(batch->load(), 2);
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 0);
}

TEST_F(RouterHolds, AnAbandonedRequestReleasesItsHoldsWhenItsTaskEnds) {
  std::atomic<bool> release_task{false};
  std::atomic<uint64_t> during{0};
  // Keeps the task running until release_task is set, so the caller can go away while it is still
  // busy. It captures locals by reference, so the task must end before this test returns.
  ports_->recover_processing = [&](Json) -> core::Result<Json> {
    while (!release_task) std::this_thread::sleep_for(1ms);
    during = accesses();
    return Json{{"ok", true}};
  };
  const uint64_t before = accesses();
  {
    auto pending = workspace::start_voice_api_request(app_, *ws_, {"DELETE", "memos/42", Json()});
    EXPECT_EQ(accesses(), before + 1);
    EXPECT_EQ(ws_->deletion_lock().shared_holders(), 1);
  }  // the caller went away: the router's own hold (the access) ends now, the task keeps its own
  EXPECT_EQ(accesses(), before);
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 1);
  release_task = true;
  app_.tasks.blocking().submit([] {}).wait();  // a later job runs after the trash task ended
  // Polls for a limited time, at least a second in all, so a hold that is never released fails the
  // check below instead of hanging the test.
  for (int i = 0; i < 1000 && ws_->deletion_lock().shared_holders() != 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 0);
  // Sampled by the task after the caller left, so the access had already been given back while the
  // task was still working.
  EXPECT_EQ(during.load(), before);
}

TEST_F(RouterHolds, AThrowingTaskAnswersItsRouteFailureTextAndReleasesItsHolds) {
  // The same exception goes through three routes, each wording it differently: permanent deletion
  // hides the cause behind a fixed text, merge puts its own prefix before the general text, and
  // batch gives the general text alone.
  auto thrower = [](Json) -> core::Result<Json> {
    throw std::runtime_error("boom");
  };
  ports_->delete_permanently = thrower;
  ports_->merge_execute = thrower;
  ports_->batch_action = thrower;
  const uint64_t before = accesses();
  EXPECT_EQ(request("DELETE", "memos/42?permanent=true").error().message,
            "Could not complete permanent deletion");
  EXPECT_EQ(request("POST", "memos/merge", Json::object()).error().message,
            "Could not merge recordings: " + std::string(workspace::kTaskFailedText) + ": boom");
  EXPECT_EQ(request("POST", "memos/batch", Json{{"action", "trash"}}).error().message,
            std::string(workspace::kTaskFailedText) + ": boom");
  EXPECT_EQ(accesses(), before);
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 0);
}

TEST_F(RouterHolds, AThousandMixedConcurrentRequestsLeaveTheCountsWhereTheyStarted) {
  write_memo(memo("m1"));
  std::atomic<int> n{0};
  // Called one at a time, the outcomes cycle: call 1 is refused, call 2 succeeds, call 3 throws.
  // With several threads n can move between the two reads, so the order varies; the final checks
  // do not depend on it.
  auto sometimes_throw = [&n](Json) -> core::Result<Json> {
    if (++n % 3 == 0) throw std::runtime_error("task failed");
    if (n % 3 == 1) return core::fail("refused by owner");
    return Json{{"ok", true}};
  };
  using P = workspace::router::RouterPorts;
  for (auto owner : {&P::recover_processing, &P::delete_permanently, &P::batch_action, &P::submit_processing,
                     &P::merge_execute, &P::ai_status})
    (*ports_).*owner = sometimes_throw;

  struct Req {
    const char* method;
    const char* path;
    Json body;
  };
  const std::vector<Req> mix = {
      {"DELETE", "memos/m1", Json()},
      {"DELETE", "memos/m1?permanent=true", Json()},
      {"POST", "memos/batch", Json{{"action", "trash"}}},
      {"POST", "memos/batch", Json{{"action", "stop"}}},
      {"POST", "memos/m1/generate", Json::object()},
      {"POST", "memos/m1/transcribe", Json::object()},
      {"PATCH", "memos/m1", Json{{"starred", true}}},
      {"PATCH", "memos/missing", Json{{"starred", true}}},
      {"GET", "memos/m1", Json()},
      {"GET", "memos?view=list", Json()},
      {"POST", "status", Json()},
      {"POST", "memos/merge", Json::object()},
      {"PUT", "whats-new/seen", Json{{"version", "1.2"}}},
  };
  const uint64_t before = accesses();
  constexpr int kThreads = 16, kPerThread = 64;  // 1,024 requests
  std::atomic<bool> stop_toggling{false};
  std::thread toggler([&] {
    // Update draining switched on and off, and recorder deletions taking the lock exclusively.
    bool on = false;
    while (!stop_toggling) {
      version_access::set_update_draining(on = !on);
      { auto hold = ws_->deletion_lock().lock_exclusive(); }
      // Leaves a gap between exclusive holds in which requests can take the lock.
      std::this_thread::sleep_for(200us);
    }
    version_access::set_update_draining(false);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Seeded with the thread's index, so each thread draws the same requests on every run; only
      // the interleaving differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        const Req& r = mix[rng() % mix.size()];
        auto pending = workspace::start_voice_api_request(app_, *ws_, {r.method, r.path, r.body});
        // Drops the pending request without waiting, for about one in four, so its task may
        // outlive the caller.
        if (rng() % 4 == 0) continue;  // an abandoned caller
        auto answer = pending.wait();
        // Draining, a missing memo or a throwing owner can each cause a failure here, so the test
        // accepts any of them as long as it carries a text.
        if (!answer) {
          EXPECT_FALSE(answer.error().message.empty());
        }
      }
    });
  // The clients finish before the toggler is told to stop, so draining and exclusive locking go on
  // throughout the requests.
  for (auto& t : threads) t.join();
  stop_toggling = true;
  toggler.join();
  // Needed before the counts are read: tasks of abandoned requests may still be holding the lock,
  // and they use n, which lives in this function.
  app_.tasks.blocking().shutdown();  // every task has ended
  EXPECT_EQ(accesses(), before);
  EXPECT_EQ(ws_->deletion_lock().shared_holders(), 0);
  EXPECT_FALSE(ws_->deletion_lock().exclusive_held());
}

}  // namespace
}  // namespace wstest

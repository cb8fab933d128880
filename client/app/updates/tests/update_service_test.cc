/*
 * Drives the update service from a check's offer through download, restart request and exit,
 * against a helper process and real files, with the rest of the program replaced by callbacks.
 * Each test writes a script for the helper, builds a service on the fixture's folder and steps it
 * with `observe_update_helper`; results are read from the status, the recorded events, the journal
 * and the files. Building a second service on the same folder plays a program restart, which is
 * how recovery and persistence are tested. A restart is requested first and then acknowledged with
 * the identifiers from the emitted event.
 */
#include "updates/update_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/journal.h"
#include "helper_fixture.h"
#include "updates/helper_files.h"
#include "updates/required_state.h"

namespace updates {
namespace {

using core::json::Value;
using test::HelperFixture;
namespace fs = std::filesystem;

// Real time, plus jumps the test makes: the hand-off waits for a real child, and a test still
// reaches a deadline of 30 seconds at once.
class JumpClock final : public core::Clock {
 public:
  // Both clocks add the same offset, so a jump moves wall time and monotonic time together and a
  // deadline kept on either one is reached.
  WallTime wall_now() const override { return std::chrono::system_clock::now() + offset(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now() + offset(); }
  // Sleeps take their real length and ignore the offset; a jump changes only what the clocks read.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel) const override {
    return core::real_clock().sleep_for(d, cancel);
  }
  void jump(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_.load()); }
  // Nanoseconds added to both clocks. Atomic, so that a jump can be made while another thread
  // reads the time.
  std::atomic<int64_t> offset_{0};
};

// One call of the emit port, copied into owned strings because the port receives only views.
struct Emitted {
  std::string window, event;
  Value payload;
};

// The ports made here refer to the fields of this object. Services are locals of a test body, so
// they are gone before those fields are.
class UpdateServiceTest : public ::testing::Test, public HelperFixture {
 protected:
  JumpClock clock;
  // Guards `emitted`, since a request can be emitted from a thread other than the test's own.
  std::mutex mu;
  std::vector<Emitted> emitted;
  std::vector<std::string> events;  // lifecycle events queued for the backend
  std::vector<std::string> work;    // running work the blockers port reports
  bool draining = false;
  bool install_draining = false;  // the version-access gate's flag for a required update
  // Copied into the ports by `make`, so it must be set before the service is built.
  UpdateService::AskBackend ask_backend;  // the check port; empty: no backend
  // Collects journal lines across all services of one test. Counts therefore add up over several
  // `make` calls unless the sink is cleared.
  runtime_journal::ScopedCapture journal;

  // Each call builds a new service on the same data folder, so a second call sees what the first
  // one stored, as a restarted program would.
  std::unique_ptr<UpdateService> make() {
    UpdatePorts ports;
    // Reads `work` at the time of the call, so a test can start or end work under a running
    // service.
    ports.install_blockers = [this] { return work; };
    ports.emit = [this](std::string_view w, std::string_view e, const Value& p) {
      std::lock_guard lock(mu);
      emitted.push_back({std::string(w), std::string(e), p});
      return true;
    };
    // Joins the error code to the event name, as in `failed:update_download_failed`; an event
    // without a code is just its name.
    ports.lifecycle_event = [this](std::string_view e, const std::optional<std::string>& code) {
      events.push_back(std::string(e) + (code ? ":" + *code : ""));
    };
    ports.set_update_draining = [this](bool on) { draining = on; };
    ports.update_draining = [this] { return draining; };
    ports.set_install_draining = [this](bool on) { install_draining = on; };
    // Draining starts only when no blocking reason is left after the filter, which is told whether
    // work may be interrupted. The remaining reasons go back to the caller.
    ports.begin_update_drain = [this](bool interrupt) {
      auto left = filter_blocking_reasons(work, interrupt);
      draining = left.empty();
      return left;
    };
    ports.ask_backend = ask_backend;
    // The test process stands as the main program, so the process id given to the service belongs
    // to a live process throughout.
    return UpdateService::create({.app_data_dir = data_dir, .executable = executable,
                                  .main_pid = static_cast<uint32_t>(::getpid()), .clock = &clock,
                                  .ports = std::move(ports)});
  }
  // An update from the running 0.2.1 to 0.3.0. Its size of 100 matches the totals used in the
  // helper scripts.
  static UpdateOffer offer(bool forced = false) {
    return {.artifact = {.version = "0.3.0", .url = "https://updates.example.invalid/v.tar",
                         .sha256 = std::string(64, 'b'), .size_bytes = 100, .notes = "notes"},
            .forced = forced,
            .release_id = "rel-1"};
  }
  static std::string state_of(UpdateService& s) { return s.current_status()["state"].get<std::string>(); }
  // Steps the supervision until the status reads `state` (the helper moves on its own time).
  bool step_until(UpdateService& s, const std::string& state) {
    // Observation happens only when called, so each attempt first takes a step and then looks at
    // the status. A state that the helper leaves between two steps can be missed.
    return eventually([&] {
      s.observe_update_helper();
      return state_of(s) == state;
    });
  }
  // Compares the whole string, so a failure must be asked for together with its code.
  int count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

TEST_F(UpdateServiceTest, StatusBeforeSetUpIsIdle) {
  const Value idle = idle_update_status_json();
  // Fixes the number of keys, so adding or removing a status field shows up here even when no test
  // reads it.
  EXPECT_EQ(idle.size(), 26u);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["reason_code"], "idle");
  EXPECT_EQ(idle["current_version"], "0.2.1");
  EXPECT_EQ(idle["helper_capability"], "missing");
  EXPECT_EQ(idle["update_channel"], "prod");
  EXPECT_EQ(idle["supported"], true);
  EXPECT_EQ(idle["blocked_reasons"], Value::array());
  EXPECT_TRUE(idle["target_version"].is_null());
  EXPECT_TRUE(idle["operation_id"].is_null());
}

TEST_F(UpdateServiceTest, InstallIdentityIsCreatedOnceAndAMalformedOneIsNeverRewritten) {
  auto first = make();
  ASSERT_EQ(first->install_id().size(), 36u);
  EXPECT_EQ(read(data_dir / "updates" / "install-id"), first->install_id());
  // A second service reads the stored identity instead of making another.
  EXPECT_EQ(make()->install_id(), first->install_id());

  // Each is close to a valid identity: a trailing newline, upper-case letters, surrounding braces
  // and the all-zero value. The text is not trimmed or normalised before it is judged.
  for (const std::string& bad : {first->install_id() + "\n", std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                                "{" + first->install_id() + "}", std::string("00000000-0000-0000-0000-000000000000")}) {
    write(data_dir / "updates" / "install-id", bad);
    auto svc = make();
    // The service still starts, but with an empty identity and a failed status; the file keeps its
    // bytes.
    EXPECT_EQ(svc->install_id(), "") << bad;
    const Value st = svc->current_status();
    EXPECT_EQ(st["state"], "failed");
    EXPECT_EQ(st["reason_code"], "failed");
    EXPECT_EQ(st["error_code"], "update_state_unavailable");
    EXPECT_EQ(read(data_dir / "updates" / "install-id"), bad);
  }
}

// An identity planted in the place of the program's own (someone else's, reached through a link or
// a second name, or a FIFO that would hold the start) is never taken: it is set aside with a
// journal line and a fresh identity is made, leaving the outside file as it was.
TEST_F(UpdateServiceTest, AnInstallIdentityThatIsNotTheProgramsOwnIsSetAsideForAFreshOne) {
  const fs::path id_file = data_dir / "updates" / "install-id";
  const fs::path outside = data_dir / "outside-id";
  // A well-formed lower-case UUID, so that it is refused for the kind of file it is in and not for
  // its text.
  const std::string theirs = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // `plant` puts the foreign file in place, and `reason` is the code the journal must give for
  // setting it aside.
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(outside, id_file); }, "link"},
      {"hard link", [&] { fs::create_hard_link(outside, id_file); }, "several_links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(id_file.c_str(), 0600), 0); }, "not_regular"},
      {"writable by others",
       [&] {
         write(id_file, theirs);
         // Set after writing, because the process's umask can take away permission bits when a
         // file is created.
         ASSERT_EQ(::chmod(id_file.c_str(), 0666), 0);
       },
       "loose_mode"},
      {"another user's",
       [&] {
         write(id_file, theirs);
         ASSERT_EQ(::chown(id_file.c_str(), 4242, 4242), 0);
       },
       "other_owner", true},
  };
  ASSERT_EQ(make()->install_id().size(), 36u);  // the folder and a first identity
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    // The name must be free before a link or FIFO can take it. For a link, this removes the link
    // and leaves its target alone.
    fs::remove(id_file);
    fs::remove(outside);
    write(outside, theirs);
    c.plant();
    // Cleared after planting, so the single line expected below belongs to this start.
    journal.sink().clear();
    auto svc = make();
    EXPECT_EQ(svc->install_id().size(), 36u);
    EXPECT_NE(svc->install_id(), theirs);
    // Both ends are checked: writing the new identity through the link would have changed the
    // outside file, and the identity's path must now be a plain file of its own.
    EXPECT_EQ(read(outside), theirs);
    EXPECT_EQ(read(id_file), svc->install_id());
    EXPECT_FALSE(fs::is_symlink(id_file));
    const auto lines = journal.sink().events_named("file_set_aside");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["reason_code"], c.reason);
    EXPECT_EQ(lines[0].fields["file_role"], "install-id");
    EXPECT_EQ(make()->install_id(), svc->install_id());  // and kept from then on
  }
}

TEST_F(UpdateServiceTest, OfferPrepareSuperviseAndApproveTheRestart) {
  install_helper();
  // The script is run line by line: take the lock, report states as received bytes, total and
  // progress, then hold at `ready` until the approval file appears. Only then does it report that
  // it waits for the program to exit.
  scenario("lock\nstate downloading 10 100 0.1\nsleep 100\nstate verifying 100 100 0.9\nsleep 100\n"
           "state ready 100 100 1\nwait-approval\nstate waiting_for_main_exit 100 100 1\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  Value st = svc->current_status();
  EXPECT_EQ(st["state"], "available");
  EXPECT_EQ(st["notice_pending"], true);
  EXPECT_EQ(st["helper_capability"], "ready");

  auto prepared = svc->prepare_update(false);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The preparation returns once the helper has taken over, so its lock is already held at this
  // point.
  EXPECT_TRUE(update_lock_held(dir));
  EXPECT_EQ(read(dir / kPolicyName), update_policy_text());
  ASSERT_TRUE(step_until(*svc, "verifying"));
  ASSERT_TRUE(step_until(*svc, "ready"));
  // Further steps in an unchanged state must not queue the events again; the list below would then
  // be longer than four.
  for (int i = 0; i < 3; ++i) svc->observe_update_helper();
  st = svc->current_status();
  EXPECT_EQ(st["install_ready"], true);
  EXPECT_EQ(st["can_install"], true);
  EXPECT_EQ(st["progress"], 1.0);
  EXPECT_EQ(events, (std::vector<std::string>{"offered", "download_started", "downloaded", "verified"}))
      << "each lifecycle event once";

  // A running recording blocks the install while it lasts, listed once however often asked.
  work = {"recording"};
  // Asked twice on purpose: the reasons are gathered anew for each status, and must not add up.
  svc->current_status();
  st = svc->current_status();
  EXPECT_EQ(st["blocked_reasons"], Value::array({"recording"}));
  EXPECT_EQ(st["can_install"], false);
  work.clear();
  // Nothing is remembered of the recording: with the work gone, the next status allows the install
  // again.
  EXPECT_EQ(svc->current_status()["can_install"], true);

  ASSERT_TRUE(svc->request_update_restart("restart", false));
  // A second request while one is open succeeds without a new event, so the window is not prompted
  // twice.
  EXPECT_TRUE(svc->request_update_restart("restart", false)) << "already pending";
  ASSERT_EQ(emitted.size(), 1u) << "one event for one request";
  EXPECT_EQ(emitted[0].window, "main");
  EXPECT_EQ(emitted[0].event, "vesperlyn:update-restart-requested");
  const Value payload = emitted[0].payload;
  EXPECT_EQ(payload["reason"], "restart");
  EXPECT_EQ(payload["interrupt_work"], false);
  EXPECT_EQ(state_of(*svc), "waiting");

  // An answer with another request id changes nothing: the request stays open, as the accepted
  // answer after it shows.
  const Value wrong = svc->acknowledge_update_restart("not-the-request", payload["operation_id"], true);
  EXPECT_EQ(wrong, (Value{{"accepted", false}, {"stopped", false}}));
  const Value ack = svc->acknowledge_update_restart(payload["request_id"], payload["operation_id"], true);
  EXPECT_EQ(ack, (Value{{"accepted", true}, {"stopped", false}}));
  // The approval reaches the helper as a file holding `1`, which ends the script's
  // `wait-approval`.
  EXPECT_EQ(read(dir / kApprovalName), "1");
  EXPECT_FALSE(svc->exit_for_update_pending()) << "the restart does not interrupt work";
  EXPECT_TRUE(svc->allow_app_exit());
  EXPECT_TRUE(svc->allow_app_exit()) << "once allowed, it stays allowed";
  // The helper goes on after the approval; the test ends it.
  ASSERT_TRUE(eventually([&] { auto h = read_helper_state(dir); return h && h->state == "waiting_for_main_exit"; }));
}

// The exit handler's question: an exit belongs to an update restart that may interrupt work only
// once the user approved a restart that asked to interrupt it; a plain approved restart does not.
TEST_F(UpdateServiceTest, AnApprovedRestartThatInterruptsWorkMakesTheExitAnUpdateExit) {
  install_helper();
  scenario("lock\nstate ready 100 100 1\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "ready"));
  // The recording would block a plain restart. This request asks to interrupt work, so the
  // approval goes through all the same.
  work = {"recording"};
  ASSERT_TRUE(svc->request_update_restart("restart", true));
  // The request alone is not enough; only the accepted answer below turns the exit into an update
  // exit.
  EXPECT_FALSE(svc->exit_for_update_pending()) << "not before the user answered";
  const Value payload = emitted.at(0).payload;
  EXPECT_EQ(payload["interrupt_work"], true);
  const Value ack = svc->acknowledge_update_restart(payload["request_id"], payload["operation_id"], true);
  ASSERT_EQ(ack, (Value{{"accepted", true}, {"stopped", false}}));
  EXPECT_TRUE(svc->exit_for_update_pending());
  EXPECT_TRUE(svc->allow_app_exit());
  EXPECT_TRUE(svc->exit_for_update_pending()) << "still so once the exit is allowed";
}

TEST_F(UpdateServiceTest, RestartAnsweredAfterThirtySecondsIsRefusedAndStopsTheHelper) {
  install_helper();
  scenario("lock\nstate ready 100 100 1\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "ready"));
  ASSERT_TRUE(svc->request_update_restart("restart", false));
  // `at` throws when no event was emitted, so a lost request ends the test here instead of reading
  // past the list.
  const Value payload = emitted.at(0).payload;
  // One second past the 30-second deadline, reached without waiting.
  clock.jump(std::chrono::seconds(31));
  const Value ack = svc->acknowledge_update_restart(payload["request_id"], payload["operation_id"], true);
  // A late approval counts as a refusal although the identifiers are right: the helper is stopped
  // and no approval file is written, so nothing can be installed afterwards.
  EXPECT_EQ(ack, (Value{{"accepted", false}, {"stopped", true}}));
  const Value st = svc->current_status();
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["error_code"], "update_install_blocked");
  EXPECT_FALSE(update_lock_held(dir)) << "the helper was stopped";
  EXPECT_FALSE(fs::exists(dir / kApprovalName));
}

TEST_F(UpdateServiceTest, DeferringKeepsTheHelperReady) {
  install_helper();
  scenario("lock\nstate ready 100 100 1\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "ready"));
  ASSERT_TRUE(svc->request_update_restart("restart", false));
  const Value payload = emitted.at(0).payload;
  const Value ack = svc->acknowledge_update_restart(payload["request_id"], payload["operation_id"], false);
  // The last argument is the user's answer. With `false` on a ready update the request ends, the
  // state returns to `ready` and the helper keeps its lock for a later request.
  EXPECT_EQ(ack["deferred"], true);
  EXPECT_EQ(state_of(*svc), "ready");
  EXPECT_TRUE(update_lock_held(dir));
  // Stopping is a separate step. It ends the helper, which would otherwise hang on after the test,
  // and leaves the update cancelled rather than failed.
  EXPECT_EQ(svc->stop_update_handoff(), (Value{{"stopped", true}}));
  EXPECT_EQ(state_of(*svc), "cancelled");
}

// Before the update is ready a deferral is refused and ends the draining, also when the helper
// (here one that left its process group) cannot be stopped.
TEST_F(UpdateServiceTest, DeferringBeforeTheUpdateIsReadyIsRefusedAndEndsTheDraining) {
  install_helper();
  scenario("lock\nleave-group\nstate downloading 1 100 0.01\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "downloading"));
  // A request is accepted while the download still runs; readiness is judged when the answer
  // comes.
  ASSERT_TRUE(svc->request_update_restart("quit", false));
  const Value payload = emitted.at(0).payload;
  // Set by hand, so that the `false` expected below can only come from the refused answer.
  draining = true;
  const Value ack = svc->acknowledge_update_restart(payload["request_id"], payload["operation_id"], false);
  // `stopped` is false because the helper moved to another process group and survives the attempt.
  // The status must still show the block, and draining must end, or new work would stay shut out.
  EXPECT_EQ(ack, (Value{{"accepted", false}, {"stopped", false}}));
  EXPECT_FALSE(draining);
  EXPECT_EQ(svc->current_status()["error_code"], "update_install_blocked");
  ::kill(std::stoi(read(dir / "fake-pid")), SIGKILL);
}

TEST_F(UpdateServiceTest, HelperKilledFromOutsideFailsTheDownloadAtTheNextStep) {
  install_helper();
  scenario("lock\nstate downloading 1 100 0.01\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "downloading"));
  // A kill from outside (the user's, say): the whole group at once.
  const pid_t helper = std::stoi(read(dir / "fake-pid"));
  // Checked before the sign is turned: with 1, the call below would signal every process it may
  // reach, and with 0 the test's own group.
  ASSERT_GT(helper, 1);
  ASSERT_EQ(::kill(-helper, SIGKILL), 0);
  // The lock goes when the processes holding it end, so a free lock means that the next step can
  // notice the loss.
  ASSERT_TRUE(eventually([&] { return !update_lock_held(dir); }));
  // A single step is enough: a free lock while the state file still says `downloading` fails the
  // update, and the failure is queued once.
  svc->observe_update_helper();
  const Value st = svc->current_status();
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["error_code"], "update_download_failed");
  EXPECT_EQ(count("failed:update_download_failed"), 1);
}

TEST_F(UpdateServiceTest, ProgressOutsideZeroToOneIsNull) {
  install_helper();
  scenario("lock\nstate downloading 1 100 1.5\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  ASSERT_TRUE(svc->prepare_update(false));
  ASSERT_TRUE(step_until(*svc, "downloading"));
  EXPECT_TRUE(svc->current_status()["progress"].is_null());
  // Both ends of the range are valid: 0 and 1 are kept, while -0.5 and 1.0000001 become null
  // instead of being clamped.
  for (const auto& [text, expected] : {std::pair<std::string, Value>{"-0.5", nullptr}, {"0", 0.0}, {"1", 1.0},
                                       {"0.25", 0.25}, {"1.0000001", nullptr}}) {
    // The helper hangs and writes no more, so the test can replace its state file to try one value
    // after another.
    write(dir / kHelperStateName, R"({"state":"downloading","currentVersion":"0.2.1","targetVersion":"0.3.0",)"
                                  R"("receivedBytes":5,"progress":)" + text + "}");
    svc->observe_update_helper();
    const Value st = svc->current_status();
    EXPECT_EQ(st["progress"], expected) << text;
    EXPECT_EQ(st["size_bytes"], 100) << "a state without totalBytes keeps the size";
  }
  // Ends the hanging helper, so that it does not outlive the test.
  EXPECT_EQ(svc->stop_update_handoff(), (Value{{"stopped", true}}));
}

TEST_F(UpdateServiceTest, PreparationIsRefusedWithoutACheckOrAHelper) {
  // Two conditions are checked in turn: without an offer there is no candidate, and with one the
  // helper program is still not installed.
  auto svc = make();
  auto none = svc->prepare_update(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "update_candidate_missing");
  ASSERT_TRUE(svc->apply_check_result(offer()));
  auto missing = svc->prepare_update(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "update_helper_missing");
  EXPECT_EQ(journal.sink().events_named("update_download_failed").size(), 2u) << "one for each refusal";
}

TEST_F(UpdateServiceTest, HelperThatExitsBeforeTakingOverFailsThePreparation) {
  install_helper();
  scenario("exit 1\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  // The call itself succeeds. That the helper ended before taking over is told through the status
  // and one queued event, so a caller must look there as well.
  ASSERT_TRUE(svc->prepare_update(false));
  const Value st = svc->current_status();
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["error_code"], "update_install_failed");
  EXPECT_EQ(count("failed:update_install_failed"), 1);
}

// A quit while the hand-off still waits for the helper to take over (it already holds its lock but
// is not recorded yet) waits for the hand-off, then finds the helper and asks for the restart.
TEST_F(UpdateServiceTest, AQuitDuringTheTakeOverWaitAsksForTheRestartOfTheRecordedHelper) {
  install_helper();
  // The helper holds its lock at once, and writes its state only once the test lets it.
  scenario("lock\nwait-approval\nstate downloading 0 100 0\nhang\n");
  auto svc = make();
  ASSERT_TRUE(svc->apply_check_result(offer()));
  // On its own thread, because the call does not return until the helper has written a state,
  // which it does only after the approval file appears.
  std::thread preparing([&] { ASSERT_TRUE(svc->prepare_update(false)); });
  // The lock shows that the helper runs while the preparation is still waiting, which is the
  // moment the quit has to hit.
  ASSERT_TRUE(eventually([&] { return update_lock_held(dir); }));
  std::atomic<bool> quit_answered{false};
  // A plain bool is enough: the quitting thread writes it and the test reads it only after the
  // join.
  bool exit_allowed = true;
  std::thread quitting([&] {
    exit_allowed = svc->allow_app_exit();
    quit_answered = true;
  });
  // A quit that does not wait for the hand-off answers while the helper is still held back; one
  // that waits cannot answer before the helper is let go. Either way the helper is let go then.
  (void)eventually([&] { return quit_answered.load(); }, std::chrono::milliseconds(500));
  // Here the file only releases the script; it is not a user's answer to a restart.
  write(dir / kApprovalName, "1");
  preparing.join();
  quitting.join();
  // The quit found the recorded helper and asked for a restart, so the program may not exit yet.
  EXPECT_FALSE(exit_allowed) << "the quit waits for the restart prompt";
  EXPECT_EQ(journal.sink().events_named("update_helper_started").size(), 1u);
  const auto requested = journal.sink().events_named("update_restart_requested");
  ASSERT_EQ(requested.size(), 1u);
  // The state the request set; the helper's own state, read on later turns, may follow it.
  EXPECT_EQ(requested[0].fields["update_status"], "waiting") << requested[0].fields.dump();
  EXPECT_TRUE(journal.sink().events_named("update_restart_blocked").empty());
  EXPECT_TRUE(journal.sink().events_named("update_install_blocked").empty());
  // The emit port ran on the quitting thread, so the list is read under the lock that guards it.
  std::lock_guard lock(mu);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "vesperlyn:update-restart-requested");
  EXPECT_EQ(emitted[0].payload["reason"], "quit");
  EXPECT_TRUE(update_lock_held(dir)) << "the helper runs on";
}

// What an earlier run left behind, and the status a new service must make of it. `active` means
// that the helper's lock is still held, `approved` that the approval file exists.
struct RecoveryCase {
  std::string helper_state;
  std::string target;
  std::optional<std::string> error;
  bool active;
  bool approved;
  std::string state, reason;
  std::optional<std::string> error_code;
};

TEST_F(UpdateServiceTest, RecoveryTable) {
  // The outcome depends on state, approval, lock and running version together. A plain `failed` is
  // a download failure before the approval and an install failure after it. `succeeded` counts
  // only when the running 0.2.1 is the target; with target 0.3.0 the new version is not the one
  // running, so recovery fails.
  const std::vector<RecoveryCase> cases = {
      {"downloading", "0.3.0", {}, true, false, "recovering", "waiting_for_restart", {}},
      {"ready", "0.3.0", {}, false, false, "idle", "idle", {}},
      {"failed", "0.3.0", {}, false, false, "failed", "failed", "update_download_failed"},
      {"failed", "0.3.0", {}, false, true, "failed", "failed", "update_install_failed"},
      {"failed", "0.3.0", "update_relaunch_failed", false, false, "failed", "failed", "update_install_failed"},
      {"rollback", "0.3.0", {}, false, false, "failed", "failed", "update_install_failed"},
      {"succeeded", "0.2.1", {}, false, false, "succeeded", "succeeded", {}},
      {"succeeded", "0.3.0", {}, false, false, "failed", "recovery_failed", "update_recovery_failed"},
      {"installing", "0.3.0", {}, false, false, "failed", "recovery_failed", "update_recovery_failed"},
      {"failed", "0.2.1", {}, false, false, "failed", "recovery_failed", "update_recovery_failed"},
  };
  for (const auto& c : cases) {
    // Removes what an earlier row may have left; otherwise each row after an approved one would
    // count as approved.
    fs::remove(dir / kApprovalName);
    if (c.approved) write(dir / kApprovalName, "1");
    // Keeps the running 0.2.1 in the pair, as its start or its target: target 0.3.0 gives 0.2.1 to
    // 0.3.0, and target 0.2.1 gives 0.2.0 to 0.2.1.
    const std::string current = c.target == "0.2.1" ? "0.2.0" : "0.2.1";
    write(dir / kHelperStateName, R"({"state":")" + c.helper_state + R"(","currentVersion":")" + current +
                                      R"(","targetVersion":")" + c.target + R"(","error":)" +
                                      (c.error ? "\"" + *c.error + "\"" : "null") + "}");
    // Lives until the end of the round, so the lock is held while the service starts and is free
    // again for the next row.
    core::fs::UniqueFd holder;
    if (c.active) {
      holder.reset(::open((dir / kHelperLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      // The lock belongs to this open file and not to the process, so the service sees it as taken
      // even though it runs in the same process.
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    const Value st = make()->current_status();
    const std::string label = c.helper_state + " " + c.target + (c.active ? " active" : "") + (c.approved ? " approved" : "");
    EXPECT_EQ(st["state"], c.state) << label;
    EXPECT_EQ(st["reason_code"], c.reason) << label;
    EXPECT_EQ(st["error_code"], json_from_optional_string(c.error_code)) << label;
  }
  // A state file of another version pair changes nothing.
  write(dir / kHelperStateName, R"({"state":"failed","currentVersion":"0.1.0","targetVersion":"0.1.5"})");
  EXPECT_EQ(make()->current_status()["state"], "idle");
}

// A recovered update of another version pair moves the event state to that pair; a pending event
// of the earlier release keeps that release, so it is never reported as the recovered one's.
TEST_F(UpdateServiceTest, ARecoveredPairKeepsTheEarlierReleaseOfAPendingEvent) {
  const fs::path file = data_dir / "updates" / "quarrix-event-v1.json";
  fs::create_directories(file.parent_path());
  // The pending event carries no association, so its release is known only from the head of the
  // file, which the recovery is about to replace.
  write(file, R"({"schema_version":1,"release_id":"r1","from_version":"0.2.1","to_version":"0.3.0",)"
              R"("pending":[{"event":"offered"}]})");
  // This update ended at the running version 0.2.1, so it is recovered as a success for a pair
  // other than the stored one.
  write(dir / kHelperStateName, R"({"state":"succeeded","currentVersion":"0.2.0","targetVersion":"0.2.1","error":null})");
  ASSERT_EQ(make()->current_status()["state"], "succeeded");

  auto stored = core::json::parse(read(file));
  ASSERT_TRUE(stored) << read(file);
  EXPECT_EQ((*stored)["from_version"], "0.2.0");
  EXPECT_EQ((*stored)["to_version"], "0.2.1");
  std::map<std::string, Value> pending;
  // Keyed by event name, so the checks do not depend on the order in which the file lists the
  // events.
  for (const Value& p : (*stored)["pending"]) pending[p["event"].get<std::string>()] = p;
  ASSERT_TRUE(pending.contains("offered")) << stored->dump();
  // The old head is copied into the event before the new pair takes its place. Without that, the
  // offer of 0.3.0 would be reported for 0.2.1.
  EXPECT_EQ(pending["offered"]["association"],
            (Value{{"release_id", "r1"}, {"from_version", "0.2.1"}, {"to_version", "0.3.0"}}));
  ASSERT_TRUE(pending.contains("succeeded")) << stored->dump();
}

TEST_F(UpdateServiceTest, InterruptedPreparationKeepsAMatchingCandidate) {
  {
    // This service is gone before the next one starts; only what it stored about the offer
    // remains.
    auto svc = make();
    ASSERT_TRUE(svc->apply_check_result(offer()));
  }
  // Ready, but with no helper holding the lock. The recovery table gives `idle` for this; the
  // stored offer of the same version makes it `available` again.
  write(dir / kHelperStateName, state_json("ready"));
  const Value st = make()->current_status();
  EXPECT_EQ(st["state"], "available");
  EXPECT_EQ(st["target_version"], "0.3.0");
}

TEST_F(UpdateServiceTest, QuitWithoutAHelperExitsAtOnce) {
  auto svc = make();
  EXPECT_TRUE(svc->allow_app_exit());
  EXPECT_FALSE(svc->exit_for_update_pending());
}

TEST_F(UpdateServiceTest, PreferenceBodiesOtherThanOneBooleanAreRefused) {
  auto svc = make();
  // A value of the wrong type, no key, an additional key and an array. The body must be an object
  // with exactly the one boolean.
  for (const Value& bad : {Value{{"auto_update_enabled", "yes"}}, Value::object(),
                           Value{{"auto_update_enabled", true}, {"other", 1}}, Value::array({true})}) {
    auto r = svc->set_update_preferences(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().message, "update_preferences_invalid");
  }
  // Checked before the valid call: a refused body must not create the file.
  EXPECT_FALSE(fs::exists(data_dir / "updates" / "preferences-v1.json"));
  ASSERT_TRUE(svc->set_update_preferences(Value{{"auto_update_enabled", true}}));
  EXPECT_EQ(read(data_dir / "updates" / "preferences-v1.json"),
            R"({"schema_version":1,"auto_update_enabled":true,"prompted_versions":[]})");
  EXPECT_EQ(make()->current_status()["auto_update_enabled"], true);
}


TEST_F(UpdateServiceTest, ARequiredUpdateOutlivesTheProcessUntilACheckOrTheTargetLiftsIt) {
  // Makes a check that answers with a fixed offer, or with none, and ignores the install identity.
  // The offer is captured by value because the function outlives the call.
  const auto reply = [](std::optional<UpdateOffer> o) {
    return [o](const std::string&) -> core::Result<std::optional<UpdateOffer>> { return o; };
  };
  {
    auto svc = make();
    ASSERT_TRUE(svc->run_update_check(reply(offer(true))));
    EXPECT_TRUE(install_draining);
    EXPECT_EQ(read(data_dir / "updates" / kRequiredStateFileName),
              R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0","release_id":"rel-1"})");
    const Value st = svc->current_status();
    EXPECT_EQ(st["forced"], true);
    EXPECT_EQ(st["notice_pending"], false) << "no notice while the update is required";
  }
  // The field belongs to the fixture and survives the first service, so it is reset to show that
  // the second one sets it again.
  install_draining = false;
  {
    auto svc = make();
    EXPECT_TRUE(install_draining) << "restored before any check";
    const Value st = svc->current_status();
    EXPECT_EQ(st["forced"], true);
    // The offer itself is not restored, only the requirement: the state is `idle`, with the reason
    // and the target taken from the stored record.
    EXPECT_EQ(st["state"], "idle");
    EXPECT_EQ(st["reason_code"], "policy_required");
    EXPECT_EQ(st["target_version"], "0.3.0");
    auto restored = journal.sink().events_named("update_required_state_restored");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].fields["release_id"], "rel-1");

    // An answered check without an offer lifts the requirement, on disk as well as in the running
    // program.
    ASSERT_TRUE(svc->run_update_check(reply(std::nullopt)));
    EXPECT_FALSE(install_draining);
    EXPECT_EQ(svc->current_status()["forced"], false);
    auto cleared = journal.sink().events_named("update_required_state_cleared");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].fields["target_version"], "0.3.0");
    EXPECT_EQ(cleared[0].fields["release_id"], "rel-1");
    EXPECT_EQ(cleared[0].fields["forced"], false);
  }
  // The running version has reached the stored target: the next start lifts it.
  write(data_dir / "updates" / kRequiredStateFileName,
        R"({"schema_version":1,"required":true,"source_version":"0.2.0","target_version":"0.2.1"})");
  // Set as if an earlier run had left it on, so the start must switch it off and not merely leave
  // it alone.
  install_draining = true;
  auto svc = make();
  EXPECT_FALSE(install_draining);
  EXPECT_EQ(svc->current_status()["forced"], false);
  // The second line in this test's journal; the first came from the check above.
  EXPECT_EQ(journal.sink().events_named("update_required_state_cleared").size(), 2u);
  // The record is kept and marked as not required. The versions stay, and the absent release is
  // written as null.
  EXPECT_EQ(read(data_dir / "updates" / kRequiredStateFileName),
            R"({"schema_version":1,"required":false,"source_version":"0.2.0","target_version":"0.2.1","release_id":null})");
}

TEST_F(UpdateServiceTest, TheCheckAsksThroughItsPortAndFailsAsAMissingBackendWithoutOne) {
  {
    auto svc = make();
    // The call returns a status even when the check fails, so the failure is read from the state
    // and the error code.
    auto st = svc->run_update_check();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["state"], "failed");
    EXPECT_EQ((*st)["error_code"], "quarrix_configuration_invalid");
  }
  std::vector<std::string> asked;
  ask_backend = [&](const std::string& install_id) -> core::Result<std::optional<UpdateOffer>> {
    asked.push_back(install_id);
    // A successful answer without an offer, which is different from an error and must not make the
    // check fail.
    return std::optional<UpdateOffer>();
  };
  auto svc = make();
  auto st = svc->run_update_check();
  ASSERT_TRUE(st);
  // Compared as a whole list: the port was asked once, with this service's own identity.
  EXPECT_EQ(asked, std::vector<std::string>{svc->install_id()});
  EXPECT_NE((*st)["state"], "failed");
  EXPECT_TRUE((*st)["error_code"].is_null());
}

TEST_F(UpdateServiceTest, AFailedRequiredStateRecordFailsTheCheckAndClearsTheOffer) {
  // A non-empty folder in the record's place, so that a file can be neither written there nor
  // renamed over it.
  fs::create_directories(data_dir / "updates" / kRequiredStateFileName / "inside");
  auto svc = make();
  UpdateOffer bad = offer(true);
  auto st = svc->run_update_check([&](const std::string&) -> core::Result<std::optional<UpdateOffer>> { return bad; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["state"], "failed");
  EXPECT_EQ((*st)["error_code"], "update_required_state_unavailable");
  // The offer is dropped because its requirement could not be stored, yet `forced` stays set, so
  // new work remains shut out until a later check.
  EXPECT_TRUE((*st)["target_version"].is_null());
  EXPECT_EQ((*st)["forced"], true);
  EXPECT_TRUE(install_draining) << "the forced flag still drains";
}

TEST_F(UpdateServiceTest, NoticeIsClaimedOncePerCandidateVersion) {
  auto svc = make();
  auto claim = [&](const std::string& v) { return (*svc->claim_update_notice(v))["notice_claimed"].get<bool>(); };
  // Refused claims still answer with a status and `notice_claimed` false; they are not errors, and
  // they write no preferences.
  EXPECT_FALSE(claim("0.3.0")) << "no check yet";
  ASSERT_TRUE(svc->apply_check_result(offer()));
  EXPECT_FALSE(claim("0.4.0")) << "another version";
  EXPECT_FALSE(claim("")) << "no version";
  EXPECT_FALSE(fs::exists(data_dir / "updates" / "preferences-v1.json"));
  auto first = svc->claim_update_notice("0.3.0");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["notice_claimed"], true);
  EXPECT_EQ((*first)["notice_pending"], false);
  // The claim is stored before it is reported, so a restarted program does not show the notice for
  // 0.3.0 again.
  EXPECT_EQ(read(data_dir / "updates" / "preferences-v1.json"),
            R"({"schema_version":1,"auto_update_enabled":false,"prompted_versions":["0.3.0"]})");
  EXPECT_EQ(journal.sink().events_named("update_notice_claimed").size(), 1u);
  EXPECT_FALSE(claim("0.3.0")) << "the second time";

  // A version the file already lists (another run claimed it): the file's list is taken, nothing written.
  fs::remove(data_dir / "updates" / "preferences-v1.json");
  // Built while the file is absent, so this service starts with an empty list and must learn of
  // the other claim from disk.
  auto fresh = make();
  UpdateOffer next = offer();
  next.artifact.version = "0.3.1";
  ASSERT_TRUE(fresh->apply_check_result(next));
  EXPECT_EQ(fresh->current_status()["notice_pending"], true);
  const std::string listed = R"({"schema_version":1,"auto_update_enabled":false,"prompted_versions":["0.3.1"]})";
  // Written behind the running service, after it already reported the notice as pending.
  write(data_dir / "updates" / "preferences-v1.json", listed);
  const Value answer = *fresh->claim_update_notice("0.3.1");
  EXPECT_EQ(answer["notice_claimed"], false);
  EXPECT_EQ(answer["notice_pending"], false) << "the file's list is taken";
  EXPECT_EQ(read(data_dir / "updates" / "preferences-v1.json"), listed);

  // Forced: no claim.
  auto forced = make();
  ASSERT_TRUE(forced->apply_check_result(offer(true)));
  EXPECT_EQ((*forced->claim_update_notice("0.3.0"))["notice_claimed"], false);

  // The file became a link: the claim fails and says so in the journal.
  auto linked = make();
  // Another version that no list names yet, so the claim gets as far as reading and writing the
  // file.
  next.artifact.version = "0.3.2";
  ASSERT_TRUE(linked->apply_check_result(next));
  const fs::path prefs = data_dir / "updates" / "preferences-v1.json";
  fs::rename(prefs, data_dir / "prefs-real.json");
  // The target holds valid preferences, so it is the link and not the content that is refused.
  fs::create_symlink(data_dir / "prefs-real.json", prefs);
  auto refused = linked->claim_update_notice("0.3.2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "update_state_unavailable");
  auto failed = journal.sink().events_named("update_notice_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["stage"], "write");
}

TEST_F(UpdateServiceTest, PromptReportsAreJournalledOnlyForTheCandidateAndTheirConditions) {
  auto svc = make();
  // Turns both outcomes into text, so a success and an error code can be compared in the same way.
  auto report = [&](const Value& body) -> std::string {
    auto r = svc->record_prompt_event(body);
    return r ? r->dump() : r.error().message;
  };
  EXPECT_EQ(report(Value{{"action", "shown"}}), "update_candidate_mismatch") << "no check yet";
  ASSERT_TRUE(svc->apply_check_result(offer()));
  EXPECT_EQ(report(Value{{"action", "shown"}, {"version", "0.4.0"}}), "update_candidate_mismatch");
  EXPECT_EQ(report(Value{{"action", "shown"}, {"version", "0.3.0"}}), R"({"ok":true})");
  // The version may be left out once there is a candidate; when it is given, as above, it must be
  // the candidate's.
  EXPECT_EQ(report(Value{{"action", "dismissed"}}), R"({"ok":true})");
  EXPECT_EQ(report(Value{{"action", "work_stop_started"}}), "update_response_invalid") << "not install-ready";
  EXPECT_EQ(report(Value{{"action", "SHOWN"}}), "update_response_invalid");
  EXPECT_EQ(report(Value{{"action", 1}}), "update_response_invalid");
  const std::string memo = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // The report is accepted although the task id is no UUID. Only the bad field is left out of the
  // journal line, and the valid memo id is kept.
  EXPECT_EQ(report(Value{{"action", "work_task_stop"}, {"memo_id", memo}, {"task_id", "not-a-uuid"}}), R"({"ok":true})");
  auto stop = journal.sink().events_named("update_work_task_stop_requested");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].fields["memo_id"], memo);
  EXPECT_FALSE(stop[0].fields.contains("task_id"));
  EXPECT_EQ(stop[0].fields["target_version"], "0.3.0");
  EXPECT_EQ(stop[0].fields["install_ready"], false);
  auto shown = journal.sink().events_named("update_prompt_shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].fields.contains("memo_id"));

  // The same version, now required. It can no longer be dismissed, while reports about stopping
  // work are still taken.
  ASSERT_TRUE(svc->apply_check_result(offer(true)));
  EXPECT_EQ(report(Value{{"action", "dismissed"}}), "update_response_invalid") << "a forced update";
  EXPECT_EQ(report(Value{{"action", "work_recording_stop"}}), R"({"ok":true})");
}


TEST_F(UpdateServiceTest, AStoredEventStateIsTakenOnlyWhenEveryRuleHolds) {
  const fs::path file = data_dir / "updates" / "quarrix-event-v1.json";
  fs::create_directories(file.parent_path());
  // `extra` is added as raw text after the name, so it has to begin with its own comma.
  auto event = [](const std::string& name, const std::string& extra = "") {
    return R"({"event":")" + name + R"(")" + extra + "}";
  };
  // Wraps a head and the pending events into a complete file with a valid schema version, so that
  // each row differs only in the part it tests.
  auto state = [](const std::string& head, const std::vector<std::string>& pending) {
    std::string list;
    for (const auto& p : pending) list += (list.empty() ? "" : ",") + p;
    return R"({"schema_version":1,)" + head + R"(,"pending":[)" + list + "]}";
  };
  const std::string good_head = R"("release_id":"r1","from_version":"0.2.1","to_version":"0.3.0")";
  auto failures = [&] { return journal.sink().events_named("update_quarrix_state_failed").size(); };
  // The valid counterpart of the rows below: the same head with two allowed events and a proper
  // error code gives no failure.
  write(file, state(good_head, {event("offered"), event("failed", R"(,"error_code":"update_install_failed")")}));
  (void)make();
  EXPECT_EQ(failures(), 0u);
  // One broken rule per row: nine pending events, a space in the release id, a version with two
  // parts, an unknown event name, an empty error code, one of 129 characters, and a bad release id
  // or version inside an association. Each one is valid JSON with the right fields, so reading the
  // record alone would not refuse it.
  const std::vector<std::string> bad = {
      state(good_head, std::vector<std::string>(9, event("offered"))),
      state(R"("release_id":"r 1","from_version":"0.2.1","to_version":"0.3.0")", {}),
      state(R"("release_id":null,"from_version":"0.2.1","to_version":"0.3")", {}),
      state(good_head, {event("shown")}),
      state(good_head, {event("failed", R"(,"error_code":"")")}),
      state(good_head, {event("failed", R"(,"error_code":")" + std::string(129, 'e') + "\"")}),
      state(good_head, {event("offered", R"(,"association":{"release_id":"r/1","from_version":"0.2.1","to_version":"0.3.0"})")}),
      state(good_head, {event("offered", R"(,"association":{"release_id":null,"from_version":"0.2","to_version":"0.3.0"})")}),
  };
  size_t expected = 0;
  for (const auto& text : bad) {
    write(file, text);
    (void)make();
    // The journal is not cleared between rows, so the count must grow by exactly one for each
    // start: no row may pass and none may be reported twice.
    EXPECT_EQ(failures(), ++expected) << text;
  }
}

}  // namespace
}  // namespace updates

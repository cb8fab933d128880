// The two steps of deleting recorder originals as the front end drives them: the controller's link
// to the simulated recorder, the plan, its confirmation and its closing.
#include "external_recorder/deletion/deletion_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "../../transport/tests/fake_bridge_support.h"
#include "../../service/tests/connect_outcome.h"
#include "core/digest.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/sync/manual_priority.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"

namespace external_recorder::deletion {
namespace {

namespace tr = external_recorder::transport;
using core::json::Value;
using namespace std::chrono_literals;

// A well-formed request id shared by the tests; the id check refuses short strings such as "nope"
// and "x".
constexpr const char* kRequest = "0b6f4f0e-8f3c-4d5a-9b7e-2c1d0e9f8a7b";

// Drives the controller with the front end's own actions against a simulated recorder that holds
// three recordings in REC. Every test starts connected, in phase "ready" and with nothing planned.
// Background tasks are joined as they are spawned, so a test can read the live state as soon as an
// action has returned.
class DeletionActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quit flag outlives a fixture, so it is cleared before the service of the next test is
    // built.
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    // The last number of an entry is the file's size in bytes; keep_copy_of has to be called with
    // the same number, 3,000 for REC001.wav and 5,000 for REC002.wav, or the kept copy would not
    // match the original.
    setup.folders = {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}, {"REC003.wav", 9, 2'000}}}};
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    // The wire is installed outside the fixture, so TearDown has to take it out again before the
    // next test.
    tr::install_bridge_wire(bridge_);
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    RecorderServicePorts ports;
    // Notes how many commands the recorder had received when each hold was taken. That count is
    // also the index of the first command sent under the hold, which the last fixture test uses to
    // check the order.
    ports.hold_download_sleep = [this]() -> core::Result<pinned::SleepHold> {
      std::lock_guard lock(hold_mu_);
      written_at_hold_.push_back(recorder_->written().size());
      return pinned::SleepHold();
    };
    service_ = RecorderService::create(std::move(ports));
    // A raw pointer is enough because the fixture owns the writer and declares it before the
    // document, so the writer is destroyed later.
    auto* writer = writer_.get();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    controller_ = std::make_unique<RecorderController>(service_, clock_);
    BatchWiring wiring;
    wiring.document = document_;
    // The task runs on a thread of its own but is joined before spawn returns. Without the join,
    // the tests would read the plan or the result while it was still being worked out.
    wiring.spawn = [](std::function<void()> task) { std::thread(std::move(task)).join(); };
    // The workspace side of the verification has its own tests: here a recording holds every copy.
    wiring.find_verified_local_copy = [](const std::string&, const Value&)
        -> core::Result<std::optional<copies::VerifiedLocalCopy>> {
      // With the workspace copy found for every file, verified_copy depends here on the archived
      // copy and on the bytes read again from the recorder.
      return std::optional<copies::VerifiedLocalCopy>(copies::VerifiedLocalCopy{"memo", "/ws/a.wav", {}});
    };
    // As the program wires it: the original is read again into the library the service opened.
    wiring.receive_root = dir_.path() / "data";
    // The lambda holds its own reference to the service. The library record is read after the path
    // because TRY returns early when the library cannot be opened.
    wiring.creation.open_library = [service = service_]() -> core::Result<batches::RecorderLibrary> {
      const std::filesystem::path path = TRY(service->open_recorder_library());
      return batches::RecorderLibrary{path.string(), service->library_record()};
    };
    controller_->attach_batches(std::move(wiring));
    // Connecting comes last because it goes through the fully wired controller. A fatal failure in
    // here makes gtest skip the test body.
    connect();
  }
  void TearDown() override {
    // The controller goes before the document it works on, and the wire is removed before the
    // fixture drops its bridge. The simulator the bridge talks to is left to the member
    // destructors, so it is still there during these steps.
    controller_.reset();
    document_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
  }

  // Sends an action the way the front end does and lets connect_outcome turn the controller's
  // answer into the result that the tests compare.
  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return service::test::connect_outcome(*service_, clock_, action, controller_->handle(action, body));
  }
  // Gives "ok" for a success, so that one EXPECT_EQ covers both outcomes and prints the refusal
  // text when they differ.
  static std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  void connect() {
    ASSERT_TRUE(act("scan/start"));
    // Waits for the scan to publish a candidate, at most 12,000 times 10 ms, or 120 s. When none
    // appears the loop just ends, and the assertion on the connect below has to report it.
    for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
    auto connected = act("connect", Value{{"device_id", "AA:01"}});
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
  }
  // Gives an empty string for a name that is not listed, which is how the tests see that a deleted
  // file has left the list.
  std::string id_of(const std::string& name) {
    // Kept in a local because live_state_copy returns a temporary; before C++23, looping directly
    // over its "files" would read a destroyed object.
    const Value files = service_->live_state_copy()["files"];
    for (const auto& f : files)
      if (f["name"] == name) return f["id"];
    return {};
  }
  // Keeps the order of the names, which is also the order in which a confirmation works through
  // the files.
  Value ids(std::initializer_list<const char*> names) {
    Value out = Value::array();
    for (const char* n : names) out.push_back(id_of(n));
    return out;
  }
  // Read from the live state at each call, so that a request carries the current session unless a
  // test writes another one on purpose.
  Value session() { return service_->live_state_copy()["session_id"]; }
  // The published plan after a preparation.
  Value prepare(const Value& file_ids) {
    // Each plan made here uses the same request id, which works until a test closes that request.
    // The check below is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    auto r = act("deletion/prepare", Value{{"file_ids", file_ids}, {"session_id", session()}, {"request_id", kRequest}});
    EXPECT_TRUE(r) << error_of(r);
    return service_->live_state_copy()["deletion_plan"];
  }
  // The plan id comes from the plan passed in, not from the live state, so a test can present a
  // plan again after it was consumed or closed.
  core::Result<Value> confirm(const Value& plan, const Value& file_ids, bool acknowledge) {
    return act("deletion/confirm", Value{{"plan_id", plan["id"]},
                                         {"session_id", session()},
                                         {"file_ids", file_ids},
                                         {"acknowledge_unverified", acknowledge}});
  }
  // Still there after the confirmation has returned, when the plan itself is already null.
  Value result() { return service_->live_state_copy()["deletion_result"]; }

  // Publishes the recorder's bytes of `name` into a library and records the copy under its key,
  // as an import does.
  void keep_copy_of(const std::string& name, uint64_t size) {
    // Rebuilds the bytes the simulator serves for a file as long as no content salt changes them,
    // so the archived copy equals the original byte for byte.
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(vtest::RecorderSimulator::content_byte(i));
    const std::filesystem::path data = dir_.path() / "data";
    std::filesystem::create_directories(data);
    const Value library = external_recorder::files::prepare_recorder_library(data).value();
    auto job = external_recorder::files::create_receive_job_for_library(data, name, "job-" + name, library);
    ASSERT_TRUE(job);
    // The audio is written and flushed before it is published, so the receipt taken from the
    // outcome describes the complete file.
    ASSERT_TRUE(external_recorder::files::write_received_chunk(**job, bytes));
    ASSERT_TRUE(external_recorder::files::flush_received_audio(**job));
    ASSERT_TRUE(external_recorder::files::set_provenance(**job, Value{{"device_id", "AA:01"}}));
    auto outcome = external_recorder::files::publish_received_audio(**job, false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    Value copy = outcome->audio_receipt;
    // Adds the SHA-256 and the byte count of the recorder's own bytes to the receipt, so that the
    // record describes the original and not just the published audio.
    copy["source_copy"] = Value{{"sha256", core::sha256_hex(bytes)}, {"size_bytes", size}};
    tr::DeviceFile file;
    const Value listed = service_->live_state_copy()["files"];
    for (const auto& f : listed)
      if (f["name"] == name) file = tr::read_device_file(f).value();
    // Taken from the live state rather than assumed to be the address used for connecting, since
    // the key is built from this id.
    const std::string device = service_->live_state_copy()["device"]["id"];
    // Built from the listed entry and the device id, the same inputs file_key_of_item uses, so
    // that the preparation finds this copy under the key it computes for the file.
    const std::string key = batches::recorder_source_key(device, file).value();
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["copies"][key] = copy;
      return Value();
    }));
  }

  // Members are destroyed in reverse order, so the directory outlives the writer working in it,
  // and the simulator outlives the bridge built on it.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  tr::test::FastClock clock_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<RecorderController> controller_;
  std::mutex hold_mu_;
  std::vector<size_t> written_at_hold_;  // the recorder's command count at each idle-sleep hold; guarded by hold_mu_
};

// Follows one plan from preparation to use. Two files are planned but only REC002 is confirmed, so
// REC001 has to stay on the recorder although it was in the reviewed list.
TEST_F(DeletionActions, APlanIsConfirmedFileByFileAgainstTheRecorder) {
  const Value plan = prepare(ids({"REC001.wav", "REC002.wav"}));
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["request_id"], kRequest);
  ASSERT_EQ(plan["items"].size(), 2u);
  // Nothing was ever copied: no verified copy, and the reason says so.
  EXPECT_EQ(plan["items"][0]["verified_copy"], false);
  EXPECT_NE(plan["items"][0]["reason"].get<std::string>().find("could not both be verified"), std::string::npos);
  // From the preparation on, the deletion holds the priority under the plan's id, while the
  // recorder has not yet been sent any delete.
  ASSERT_TRUE(service_->priority_owner_snapshot());
  EXPECT_EQ(service_->priority_owner_snapshot()->deletion_plan_id, plan["id"].get<std::string>());
  EXPECT_TRUE(recorder_->deleted().empty());

  // Only REC002, in the confirmation's order, after the risk was acknowledged.
  auto done = confirm(plan, ids({"REC002.wav"}), true);
  // Success says that the confirmation ran to its end, not that a file was deleted; the outcome of
  // each file is in deletion_result.
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC002.wav"});
  const Value r = result();
  EXPECT_EQ(r["phase"], "completed");
  EXPECT_TRUE(r["error"].is_null());
  // The result covers the one confirmed file, not both files of the plan.
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["items"][0]["status"], "deleted");
  EXPECT_TRUE(id_of("REC002.wav").empty()) << "the deleted file leaves the published list";
  EXPECT_FALSE(id_of("REC001.wav").empty());
  EXPECT_TRUE(service_->live_state_copy()["deletion_plan"].is_null());
  EXPECT_FALSE(service_->priority_owner_snapshot()) << "the confirmation ends the manual operation";
  // The plan was consumed.
  EXPECT_EQ(error_of(confirm(plan, ids({"REC001.wav"}), true)), kReviewAgainText);
}

// The first three requests fail in the preparation and the later ones in the confirmation. Each
// has its own text, and in the end the recorder must have deleted nothing.
TEST_F(DeletionActions, RefusalsBeforeAnyCommandDeleteNothing) {
  EXPECT_EQ(error_of(act("deletion/prepare", Value{{"file_ids", ids({"REC001.wav"})}, {"session_id", "other"}})),
            kReconnectSelectText);
  EXPECT_EQ(error_of(act("deletion/prepare",
                         Value{{"file_ids", ids({"REC001.wav"})}, {"session_id", session()}, {"request_id", "nope"}})),
            kInvalidRequestIdText);
  EXPECT_EQ(error_of(act("deletion/prepare", Value{{"file_ids", Value::array({"missing"})}, {"session_id", session()}})),
            kExactSelectionText);
  // A refused preparation may not keep the priority: there is no plan whose confirmation or
  // closing would release it.
  EXPECT_FALSE(service_->priority_owner_snapshot());
  const Value plan = prepare(ids({"REC001.wav"}));
  // Unverified items need the acknowledgement; the refused confirmation consumed the plan.
  EXPECT_EQ(error_of(confirm(plan, ids({"REC001.wav"}), false)), kAcknowledgeUnverifiedText);
  EXPECT_EQ(error_of(confirm(plan, ids({"REC001.wav"}), true)), kReviewAgainText);
  // A file outside the plan.
  const Value second = prepare(ids({"REC001.wav"}));
  // The risk is acknowledged here, so the selection is the one thing left to refuse.
  EXPECT_EQ(error_of(confirm(second, ids({"REC002.wav"}), true)), kOutsidePlanText);
  EXPECT_TRUE(recorder_->deleted().empty());
}

// A refusal is a clear answer, so the file counts as failed and the next one is tried: failed,
// failed. An acknowledged delete whose file is still listed leaves its fate open, so the run ends
// there: unknown, not_attempted.
TEST_F(DeletionActions, ARefusedDeleteFailsOneFileAndAnUnconfirmedOneStopsTheRun) {
  Value plan = prepare(ids({"REC001.wav", "REC002.wav"}));
  recorder_->refuse_deletions(true);
  ASSERT_TRUE(confirm(plan, ids({"REC001.wav", "REC002.wav"}), true));
  Value r = result();
  EXPECT_EQ(r["items"][0]["status"], "failed");
  EXPECT_EQ(r["items"][0]["error"], "Recorder refused deletion");
  EXPECT_EQ(r["items"][1]["status"], "failed") << "the run goes on after a refusal";
  // The refusals left both files on the recorder, so the same two can be planned again for the
  // second half.
  recorder_->refuse_deletions(false);

  // The recorder acknowledges but still lists the file: unknown, and the run stops there.
  recorder_->keep_deleted_files(true);
  plan = prepare(ids({"REC001.wav", "REC002.wav"}));
  ASSERT_TRUE(confirm(plan, ids({"REC001.wav", "REC002.wav"}), true));
  r = result();
  EXPECT_EQ(r["items"][0]["status"], "unknown");
  EXPECT_EQ(r["items"][0]["error"], kNotConfirmedText);
  EXPECT_EQ(r["items"][1]["status"], "not_attempted");
  EXPECT_EQ(r["error"], kNotConfirmedText);
  // The simulator notes an acknowledged delete even while it keeps listing the file. The single
  // entry shows that the refused deletes left no trace and that REC002 was not deleted after the
  // stop.
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC001.wav"});
}

// The recorder starts recording while its originals are deleted: the run stops before any command,
// and the view says that it records, so that the next preparation is refused at once.
TEST_F(DeletionActions, ARecordingThatStopsTheCleanupIsWhatTheViewShowsAfterwards) {
  // Prepared while the recorder is idle, so the recording can be noticed only by what the
  // confirmation reads itself.
  const Value plan = prepare(ids({"REC001.wav"}));
  recorder_->set_recording(true);
  // The confirmation still returns success; the reason for stopping is carried in the result's
  // error.
  ASSERT_TRUE(confirm(plan, ids({"REC001.wav"}), true));
  EXPECT_EQ(result()["error"], "Recorder started recording. Cleanup stopped");
  EXPECT_TRUE(recorder_->deleted().empty());
  // No other action has run since the confirmation, so the flag must have been published by the
  // confirmation.
  EXPECT_EQ(service_->live_state_copy()["recording"], true);
  EXPECT_EQ(error_of(act("deletion/prepare",
                         Value{{"file_ids", ids({"REC001.wav"})}, {"session_id", session()}, {"request_id", kRequest}})),
            kReconnectSelectText);
}

// The recorder starts recording after its list was shown: the selection is out of date, and
// nothing is planned or deleted.
TEST_F(DeletionActions, ARecordingStartedBeforeThePreparationAsksForTheListAgain) {
  // The view still says idle, so the live state gives no reason to refuse and the recording shows
  // only once the recorder is asked. That is why the text differs from the one in the test above,
  // where the view already knew.
  ASSERT_EQ(service_->live_state_copy()["recording"], false);
  recorder_->set_recording(true);
  EXPECT_EQ(error_of(act("deletion/prepare",
                         Value{{"file_ids", ids({"REC001.wav"})}, {"session_id", session()}, {"request_id", kRequest}})),
            "Recordings changed on the device. Refresh and select them again");
  EXPECT_TRUE(service_->live_state_copy()["deletion_plan"].is_null());
  EXPECT_FALSE(service_->priority_owner_snapshot());
  EXPECT_TRUE(recorder_->deleted().empty());
}

TEST_F(DeletionActions, ClosingAReviewedPlanReleasesThePriority) {
  const Value plan = prepare(ids({"REC003.wav"}));
  ASSERT_TRUE(service_->priority_owner_snapshot());
  EXPECT_EQ(error_of(act("deletion/close", Value{{"request_id", "x"}})), kInvalidRequestIdText);
  ASSERT_TRUE(act("deletion/close", Value{{"request_id", kRequest}}));
  EXPECT_FALSE(service_->priority_owner_snapshot());
  EXPECT_TRUE(service_->live_state_copy()["deletion_plan"].is_null());
  // The same answer as for a plan that was used: closing empties the slot, so the old plan id has
  // nothing to match.
  EXPECT_EQ(error_of(confirm(plan, ids({"REC003.wav"}), true)), kReviewAgainText);
  // The closed request stays closed: a new preparation under it is refused and releases again.
  EXPECT_EQ(error_of(act("deletion/prepare",
                         Value{{"file_ids", ids({"REC003.wav"})}, {"session_id", session()}, {"request_id", kRequest}})),
            kPreparationClosedText);
  EXPECT_FALSE(service_->priority_owner_snapshot());
  EXPECT_TRUE(recorder_->deleted().empty());
}

// A link lost while a confirmation runs leaves the deletion's owner to the confirmation, which
// then ends its manual operation as every confirmation does.
TEST_F(DeletionActions, ALinkLostDuringAConfirmationStillEndsItsManualOperation) {
  const Value plan = prepare(ids({"REC002.wav"}));
  // The storage read after the deletes gets a reply it cannot take, and the link check that
  // follows finds the recorder gone.
  recorder_->script("TRLM_BLE&SPACE", {"TRLM_DEV&OFF"});
  // Set before the confirmation starts, yet REC002 is still deleted: the flag does not block the
  // commands and counts only when the link is checked afterwards.
  bridge_->connected = false;
  auto done = confirm(plan, ids({"REC002.wav"}), true);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC002.wav"});
  // The deletion's phase and the link's phase are separate: the cleanup is completed although the
  // recorder is disconnected.
  EXPECT_EQ(result()["phase"], "completed");
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_FALSE(service_->priority_owner_snapshot());
  // The activity has to return to idle even without a link, or the manual operation would outlast
  // the confirmation that owned it.
  EXPECT_EQ(live["sync_activity"]["state"], "idle") << live["sync_activity"].dump();
  EXPECT_EQ(live["sync_activity"]["message"], sync::kFinishedStillPausedText);
}

// REC001 and REC002 have kept copies and REC003 has none. The steps cover a library that is not
// open, originals that match, an original that changes between plan and confirmation, and one that
// has already changed when it is planned.
TEST_F(DeletionActions, AVerifiedCopyIsProvenAgainstTheOriginalBeforeAndAtTheCommand) {
  keep_copy_of("REC001.wav", 3'000);
  keep_copy_of("REC002.wav", 5'000);
  // Without the recorder library there is nowhere to read the original again into.
  const Value first{{"file_ids", ids({"REC001.wav"})}, {"session_id", session()}, {"request_id", kRequest}};
  // The copies are on disk and recorded, but the service has not opened the library. The whole
  // preparation fails instead of planning the files as unverified.
  EXPECT_EQ(error_of(act("deletion/prepare", first)), "Recorder library is unavailable");
  // The same folder that keep_copy_of published into and that the wiring names as the receive
  // root.
  service_->open_library_at_start(dir_.path() / "data");
  Value plan = prepare(ids({"REC001.wav", "REC002.wav", "REC003.wav"}));
  ASSERT_EQ(plan["items"].size(), 3u);
  EXPECT_EQ(plan["items"][0]["verified_copy"], true) << plan["items"][0]["reason"];
  EXPECT_EQ(plan["items"][0]["reason"], "A complete recorder archive and live workspace audio were verified");
  EXPECT_EQ(plan["items"][1]["verified_copy"], true);
  EXPECT_EQ(plan["items"][2]["verified_copy"], false);
  // Only verified files: no acknowledgement needed. The original changed on the device meanwhile
  // for the first one: it is kept; the second is deleted.
  recorder_->set_content_salt(0);
  // Passes without the acknowledgement although REC003 is unverified in the same plan: the check
  // looks at the confirmed files, not at the whole plan.
  auto done = confirm(plan, ids({"REC002.wav"}), false);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(result()["items"][0]["status"], "deleted");
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC002.wav"});

  // A new plan is needed because the confirmation above consumed the first one, although REC001
  // was not part of that confirmation.
  plan = prepare(ids({"REC001.wav"}));
  ASSERT_EQ(plan["items"][0]["verified_copy"], true);
  // The salt changes the bytes but not the listed entry, so comparing listings finds nothing and
  // only reading the content again reveals the change.
  recorder_->set_content_salt(0x5a);
  ASSERT_TRUE(confirm(plan, ids({"REC001.wav"}), false));
  EXPECT_EQ(result()["items"][0]["status"], "failed");
  EXPECT_EQ(result()["items"][0]["error"], "Device content no longer matches the verified copy; not deleted");
  // The list is the same as before, so no delete went through for REC001.
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC002.wav"});
  // Prepared again, the changed original is planned as not matching.
  plan = prepare(ids({"REC001.wav"}));
  EXPECT_EQ(plan["items"][0]["verified_copy"], false);
  EXPECT_EQ(plan["items"][0]["reason"], "Device content does not match the saved copy");
  // Each proof keeps the computer awake from before its listing on.
  const std::vector<std::string> written = recorder_->written();
  std::lock_guard lock(hold_mu_);
  ASSERT_FALSE(written_at_hold_.empty());
  // A count of 7 means that seven commands came before the hold, so the search starts at index 7,
  // the eighth command.
  for (const size_t held : written_at_hold_) {
    const auto next = std::find_if(written.begin() + static_cast<std::ptrdiff_t>(held), written.end(),
                                   [](const std::string& w) {
                                     // Other commands may come in between, so the search skips to
                                     // the first of these two kinds.
                                     return w.starts_with("TRLM_BLE&LIST&") || w.starts_with("TRLM_BLE&U&");
                                   });
    ASSERT_NE(next, written.end());
    // Finding the other kind first would mean that the listing was made before the computer was
    // kept awake.
    EXPECT_TRUE(next->starts_with("TRLM_BLE&LIST&")) << *next;
  }
}

TEST(DeletionDeviceReady, AReadyRecorderGoesOnAtOnceAnyOtherIsReconnectedForTheOwner) {
  auto service = RecorderService::create({});
  std::vector<std::pair<std::string, std::string>> asked;
  const DeviceReconnect reconnect = [&](std::string_view device, std::string_view owner) -> core::Status {
    asked.emplace_back(device, owner);
    // One device id fails, to show that the reconnect's own error is handed back unchanged.
    if (device == "gone") return core::fail("The recorder was not found");
    return {};
  };
  struct Case {
    const char* name;
    Value live;
    const char* device;
    bool reconnects;
    const char* answer;
  };
  // Compared with the first row, the next three each break one condition: the phase, the device id
  // or the session. One broken condition is enough to ask for a reconnect.
  const Case cases[] = {
      {"ready in a session", Value{{"phase", "ready"}, {"device", Value{{"id", "d1"}}}, {"session_id", "s"}}, "d1", false,
       "ok"},
      {"link dropped", Value{{"phase", "disconnected"}, {"device", Value{{"id", "d1"}}}, {"session_id", "s"}}, "d1", true,
       "ok"},
      {"another recorder", Value{{"phase", "ready"}, {"device", Value{{"id", "d2"}}}, {"session_id", "s"}}, "d1", true,
       "ok"},
      {"no session", Value{{"phase", "ready"}, {"device", Value{{"id", "d1"}}}, {"session_id", nullptr}}, "d1", true, "ok"},
      {"reconnect fails", Value{{"phase", "disconnected"}}, "gone", true, "The recorder was not found"},
  };
  for (const Case& c : cases) {
    asked.clear();
    service->update_and_publish([&](Value& live) {
      // The fields are merged into the live state, so whatever a row leaves out keeps its value
      // from the row before. The last row sets just the phase and still has device d1 and a null
      // session.
      for (const auto& [k, v] : c.live.items()) live[k] = v;
    });
    const core::Status ready = ensure_device_ready(*service, c.device, "owner-1", reconnect);
    EXPECT_EQ(ready ? std::string("ok") : ready.error().message, c.answer) << c.name;
    // An ASSERT because the checks below read asked[0], which does not exist when nothing was
    // asked.
    ASSERT_EQ(asked.size(), c.reconnects ? 1u : 0u) << c.name;
    if (c.reconnects) {
      EXPECT_EQ(asked[0].first, c.device) << c.name;
      EXPECT_EQ(asked[0].second, "owner-1") << c.name;
    }
  }
  // Set again so that the last check does not depend on which row ended the table.
  service->update_and_publish([](Value& live) { live["phase"] = "disconnected"; });
  // Without a way to reconnect, the answer is a refusal instead of a call to an empty function.
  EXPECT_EQ(ensure_device_ready(*service, "d1", "o", nullptr).error().message, kConnectFirstText);
}

}  // namespace
}  // namespace external_recorder::deletion

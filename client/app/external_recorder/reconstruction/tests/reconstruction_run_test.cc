// A reconstruction pass over real recordings in a scratch workspace database: the merge is a
// stand-in that publishes a combined memo, everything else (job store, management document,
// markers, claims) is the program's own.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "external_recorder/batches/management_document.h"
#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/reconstruction/job_records.h"
#include "external_recorder/reconstruction/reconstruction_run.h"
#include "external_recorder/recorder_controller.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace external_recorder::reconstruction {
namespace {

using core::json::Value;

// Connects a run's ports to a scratch database and records what comes out: merge requests, journal
// events, and the slot state at each publication. The ports for installed models, runtime,
// speakers and spawning stay at their defaults until a test sets them.
class ReconstructionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    // Reads go through separate connections to the database file, which lets a test hold the
    // writer and still expect folder lists to be read.
    pool_ = std::make_unique<workspace_database::ReadPool>(dir_.file("voice.sqlite3").string());
    // The document is given functions that look up the writer and pool at the time of use, not
    // pointers fixed at construction.
    ports_.document = std::make_shared<batches::ManagementDocument>(
        service_, [this] { return writer_.get(); }, [this] { return pool_.get(); });
    ports_.model_preferences = [] { return ModelPreferences{Value{{"answer_model", "m"}}, "m"}; };
    ports_.execute_merge = [this](const Value& request, const Value& options,
                                  const SharedCancelCell& cancel) -> core::Result<Value> {
      // Recorded before the hook runs, so requests_ counts attempted merges, including those that
      // fail.
      requests_.push_back(request);
      // A hook that fails ends the merge here, before any combined memo is stored.
      if (on_merge_) TRY(on_merge_(cancel));
      // Ids follow the number of requests, so the first merge yields "merged-1". The memo carries
      // the reconstruction block that the run passed in its options, as a published merge would.
      Value merged{{"id", "merged-" + std::to_string(requests_.size())}, {"merged", true},
                   {"recorder_reconstruction", options["reconstruction"]}};
      // Locked after the hook has returned, because the cancel test's hook uses the same writer.
      auto guard = TRY(workspace_database::lock_writer_checked(*writer_));
      TRY(storage::save_memo(guard.connection(), merged));
      return merged;
    };
  }

  // A transcribed recorder fragment with a qualified capture start and its own audio file.
  void add_fragment(const std::string& id, int64_t secs, double duration, const std::string& folder = "F") {
    const auto path = dir_.file(id + ".wav");
    // The run hashes the audio, so the file has to exist. The temporary stream closes at the end
    // of the statement, which puts the text on disk before the run reads it.
    std::ofstream(path) << "audio of " << id;
    // These defaults make the fragment eligible for merging. Tests that need another outcome load
    // the memo, change the relevant fields and save it again.
    Value memo{{"id", id},
               {"title", "Fragment " + id},
               {"recorder_device_id", "D"},
               {"folder_id", folder},
               {"asr_complete", true},
               {"segments", Value::array({Value{{"text", "hello " + id}}})},
               {"recorder_capture_timing", {{"secs", secs}, {"qualified", true}}},
               {"duration", duration},
               {"source_path", path.string()},
               {"revision", 1},
               {"recorder_reconstruction_intent", {{"enabled", true}}},
               {"recorder_reconstruction", {{"state", "pending"}}}};
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(storage::save_memo(guard.connection(), memo));
  }
  Value memo(const std::string& id) {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    return *MUST(storage::load_memo(guard.connection(), id));
  }
  void save_memo(const Value& memo) {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(storage::save_memo(guard.connection(), memo));
  }
  Value stored_job(const std::string& id) {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    return MUST(workspace_database::load_record(guard.connection(), kJobKind, id));
  }

  // Callbacks capture the fixture and reach its members when they are called, so the ports can be
  // built while the fixture is still being constructed.
  RecorderServicePorts journal_ports() {
    RecorderServicePorts ports;
    ports.journal_event = [this](std::string_view event, Value fields) {
      journal_.emplace_back(std::string(event), std::move(fields));
    };
    // What each publication would show of the slot.
    ports.project_batch_status = [this](Value snapshot) {
      running_published_.push_back(control_.running());
      return snapshot;
    };
    return ports;
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::unique_ptr<workspace_database::ReadPool> pool_;
  std::vector<std::pair<std::string, Value>> journal_;
  std::vector<bool> running_published_;
  // Initialised during construction, before SetUp, so service_ is ready when the management
  // document is created there.
  std::shared_ptr<RecorderService> service_ = RecorderService::create(journal_ports());
  ReconstructionControl control_;
  RunPorts ports_;
  std::vector<Value> requests_;
  // Left empty, the merge simply succeeds. A test sets it to act or fail in the middle of a merge.
  std::function<core::Status(const SharedCancelCell&)> on_merge_;
};

// "a" ends at 1060 and "b" starts at 1659, one second under the 600-second limit. No model port is
// set, so reaching "completed" shows that the pause alone decided the grouping.
TEST_F(ReconstructionRun, CloseFragmentsAreMergedWithoutAModelAndAResumedRunNeverMergesTwice) {
  add_fragment("a", 1000, 60);
  add_fragment("b", 1000 + 60 + 599, 30);  // 599 s of pause: no model needed
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "completed");
  EXPECT_EQ((*job)["group_count"], 1);
  const std::string run_key = (*job)["run_key"];
  ASSERT_EQ(requests_.size(), 1u);
  // The request id is made from the run key and the group's index, so a repeated attempt at the
  // same group carries the same id.
  EXPECT_EQ(requests_[0]["request_id"], run_key + ":g0");
  EXPECT_EQ(requests_[0]["source_memo_ids"], Value::array({"a", "b"}));
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(memo(id)["recorder_reconstruction"]["state"], "grouped") << id;
    EXPECT_EQ(memo(id)["recorder_reconstruction"]["merged_id"], "merged-1") << id;
  }
  // The stored job and the device's view in the management document agree.
  EXPECT_EQ(stored_job(run_key)["status"], "completed");
  const Value view = ports_.document->read([](const Value& d) { return d["reconstruction"]["D"]; });
  EXPECT_EQ(view["status"], "completed");
  EXPECT_EQ(view["run_key"], run_key);

  // Killed after the merge was stored but before its sources were marked: the next run re-marks
  // them and merges nothing again.
  Value interrupted = stored_job(run_key);
  interrupted["status"] = "merging";
  {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(workspace_database::save_record(guard.connection(), kJobKind, interrupted));
  }
  for (const char* id : {"a", "b"}) {
    Value m = memo(id);
    // Replacing the whole block also drops merged_id. The resumed run therefore has to learn of
    // the finished merge from the stored job or the combined memo, not from the sources.
    m["recorder_reconstruction"] = Value{{"state", "claimed"}, {"run_key", run_key}};
    save_memo(m);
  }
  auto resumed = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ((*resumed)["status"], "completed");
  // Still one request: the resumed run repaired the markers without a second combined recording.
  EXPECT_EQ(requests_.size(), 1u);
  for (const char* id : {"a", "b"}) EXPECT_EQ(memo(id)["recorder_reconstruction"]["state"], "grouped") << id;
}

// Goes through the outcomes that end without a merge. Later steps reuse the earlier memos, so the
// counts at the end depend on the changes made along the way.
TEST_F(ReconstructionRun, AdmissionOutcomesWithoutMerging) {
  // Nothing awaiting: an idle job with every count 0.
  auto idle = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ((*idle)["status"], "idle");
  EXPECT_EQ((*idle)["pending_count"], 0);

  // A selection of two folders is refused before any job exists.
  add_fragment("a", 1000, 60);
  add_fragment("x", 2000, 60, "G");
  // "x" exists but lies in folder G, while the run was asked for F. The refusal is an error
  // result, not a job with a failed status.
  auto mixed = run_reconstruction(control_, ports_, "D", "F", std::vector<std::string>{"a", "x"});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, kOneWorkspaceText);

  // Classification: an empty transcript, no transcript, an unqualified (float) clock, one alone.
  Value empty = memo("a");
  empty["segments"] = Value::array();
  save_memo(empty);
  add_fragment("n", 3000, 10);
  Value untranscribed = memo("n");
  // Both fields are needed for the picture of a transcription that has ended without a transcript,
  // as opposed to one that is still to come.
  untranscribed["asr_complete"] = false;
  untranscribed["recorder_transcription_state"] = "failed";
  save_memo(untranscribed);
  add_fragment("u", 4000, 10);
  Value unqualified = memo("u");
  // The "qualified" flag stays true, so the fractional value alone must be enough to reject the
  // clock.
  unqualified["recorder_capture_timing"]["secs"] = 12.5;
  save_memo(unqualified);
  add_fragment("s", 5000, 10);
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "completed");
  EXPECT_EQ((*job)["empty_count"], 1);
  EXPECT_EQ((*job)["failed_count"], 1);
  EXPECT_EQ((*job)["unqualified_count"], 1);
  // "a", "n" and "u" are each set aside under their own count, which leaves "s". With nothing to
  // join it to, it is released as an ordinary recording.
  EXPECT_EQ((*job)["pending_count"], 1);
  EXPECT_EQ(memo("a")["recorder_reconstruction"]["state"], "empty_transcript");
  EXPECT_EQ(memo("n")["recorder_reconstruction"]["last_error"], "Transcription did not produce a transcript");
  EXPECT_EQ(memo("u")["recorder_reconstruction"]["state"], "needs_manual_grouping");
  EXPECT_EQ(memo("s")["recorder_reconstruction"]["state"], "released");
  EXPECT_TRUE(requests_.empty());
}

// At exactly 600 seconds the pause no longer joins fragments by itself. The job must wait, without
// an error, and must not merge on a guess.
TEST_F(ReconstructionRun, ALongPauseWithoutTheModelWaitsAndKeepsWaitingOnRetry) {
  // The lookup works but finds no model, which is different from having no lookup at all.
  ports_.installed_model = [](const std::string&) { return std::optional<Value>(); };
  ports_.start_runtime = [](const Value&, const std::shared_ptr<std::atomic<bool>>&,
                            const SharedCancelCell&) -> core::Result<AskBoundary> {
    return core::fail("not started");
  };
  add_fragment("a", 1000, 60);
  add_fragment("b", 1000 + 60 + 600, 30);  // exactly 600 s: the model must decide
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "waiting_for_model");
  // A failed runtime start would have left its text here. The null shows that the run stopped at
  // the absent model and did not report a failure.
  EXPECT_TRUE((*job)["error"].is_null());
  // The resumed job (put back to "merging" by a retry) decides again and still waits.
  Value retried = stored_job((*job)["run_key"]);
  // Resets only the status, so the rest of the stored job is what the resumed run has to work
  // from.
  retried["status"] = "merging";
  {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(workspace_database::save_record(guard.connection(), kJobKind, retried));
  }
  auto again = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["status"], "waiting_for_model");
  EXPECT_TRUE(requests_.empty());
}

// Here installed_model is not set at all. The run must not call it and has to end as it does when
// the lookup finds nothing.
TEST_F(ReconstructionRun, WithoutAModelInventoryALongPauseWaitsForTheModel) {
  add_fragment("a", 1000, 60);
  add_fragment("b", 1000 + 60 + 600, 30);
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "waiting_for_model");
  EXPECT_TRUE((*job)["error"].is_null());
  EXPECT_TRUE(requests_.empty());
}

// run_job_task works on a slot that its caller has already claimed, and frees it itself. The order
// matters to viewers of the status: publishing before the release would leave the last view
// showing a run that is over.
TEST_F(ReconstructionRun, TheEndOfARunIsPublishedWithTheSlotFree) {
  add_fragment("a", 1000, 60);
  add_fragment("b", 1000 + 60 + 30, 30);
  ASSERT_TRUE(control_.claim_slot());
  run_job_task(control_, ports_, "D", "F", std::nullopt);
  EXPECT_FALSE(control_.running());
  // The run's own stores were published while it held the slot; the last publication follows its end.
  ASSERT_GE(running_published_.size(), 2u);
  EXPECT_TRUE(running_published_.front());
  EXPECT_FALSE(running_published_.back());
}

// The cancel arrives while the merge is in progress. The merge then returns an ordinary error, yet
// the job must end as "canceled" and not as "needs_attention", which is what another merge failure
// gives.
TEST_F(ReconstructionRun, CancelDuringTheMergeCancelsTheJobAndBlocksItsRecordings) {
  add_fragment("a", 1000, 60);
  add_fragment("b", 1100, 30);
  std::vector<std::string> cancelled_merges;
  on_merge_ = [&](const SharedCancelCell& cancel) -> core::Status {
    EXPECT_TRUE(control_.active_merge_id().has_value());
    cancel_reconstruction(control_, writer_.get(),
                          {.cancel_merge = [&](const std::string& id) { cancelled_merges.push_back(id); }});
    EXPECT_NE(cancel->load(), 0);
    return core::fail("Merge cancelled");
  };
  // The run is called directly, so the test supplies fresh flags first.
  control_.reset_cancel_flags();
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "canceled");
  EXPECT_EQ((*job)["cancel_requested"], true);
  ASSERT_EQ(cancelled_merges.size(), 1u);
  EXPECT_EQ(cancelled_merges[0], "manual:" + (*job)["run_key"].get<std::string>() + ":g0");
  for (const char* id : {"a", "b"}) {
    // The recordings stay claimed by the canceled job, and the block keeps automatic runs from
    // picking them up again.
    EXPECT_EQ(memo(id)["recorder_reconstruction"]["state"], "claimed") << id;
    EXPECT_EQ(memo(id)["recorder_reconstruction"]["retry_blocked"], true) << id;
  }
  // A canceled job is returned unchanged by the next automatic run.
  auto next = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["status"], "canceled");
  EXPECT_EQ(requests_.size(), 1u);
}

// A claim fixes the content that will be merged. If a recording changes between the claim and the
// merge, the job stops for the user and does not combine something other than what was claimed.
TEST_F(ReconstructionRun, AClaimedOriginalEditedBeforeItsMergeNeedsAttention) {
  add_fragment("a", 1000, 60);
  add_fragment("b", 1100, 30);
  // The first merge attempt fails for another reason; the job keeps its claims.
  on_merge_ = [](const SharedCancelCell&) -> core::Status { return core::fail("disk full"); };
  auto failed = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  // The call itself succeeds even though the merge failed; the failure is told by the job's status
  // and the group's error.
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "needs_attention");
  EXPECT_EQ((*failed)["groups"][0]["error"], "disk full");
  EXPECT_EQ((*failed)["groups"][0]["status"], "claimed");
  Value edited = memo("b");
  // New fragments have revision 1, so this is enough to make "b" differ from what was claimed.
  edited["revision"] = 2;
  save_memo(edited);
  // Without the hook a second merge would succeed. The request count staying at 1 therefore shows
  // that the claim is checked before the merge is asked for.
  on_merge_ = nullptr;
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["status"], "needs_attention");
  EXPECT_EQ((*job)["error"], kClaimChangedText);
  EXPECT_EQ(requests_.size(), 1u);
}

// Starting checks the request, claims the slot and hands the work to spawn. Refused requests must
// leave the slot free.
TEST_F(ReconstructionRun, StartPicksDeviceAndFolderAndAdmitsOneRunAtATime) {
  std::vector<std::function<void()>> tasks;
  // Tasks are collected and not run, so the state between starting and running can be inspected.
  ports_.spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  // No device is given and the selected id has no memo, so there is nothing to derive the device
  // from.
  auto refused = start_reconstruction(control_, ports_, Value::object(), std::vector<std::string>{"missing"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSelectRecorderText);
  auto no_folder = start_reconstruction(control_, ports_, Value{{"device_id", "D"}}, std::nullopt);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, kChooseFolderText);
  EXPECT_FALSE(control_.running());

  add_fragment("a", 1000, 60);
  add_fragment("b", 1100, 30);
  Value blocked = memo("a");
  // Simulates a recording blocked by an earlier cancel. An explicit start lifts the block, and
  // does so before the task runs, as the check below shows.
  blocked["recorder_reconstruction"]["retry_blocked"] = true;
  save_memo(blocked);
  auto started = start_reconstruction(control_, ports_, Value{{"device_id", "D"}, {"folder_id", "F"}}, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, (Value{{"started", true}, {"device_id", "D"}, {"folder_id", "F"}}));
  EXPECT_EQ(memo("a")["recorder_reconstruction"]["retry_blocked"], false);
  EXPECT_TRUE(control_.running());
  auto second = start_reconstruction(control_, ports_, Value{{"device_id", "D"}, {"folder_id", "F"}}, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kAlreadyRunningText);
  // Two starts but one task: the second was refused before it reached spawn.
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_FALSE(control_.running());
  EXPECT_EQ(memo("a")["recorder_reconstruction"]["state"], "grouped");
}

// Follows the automatic path: pick a due folder, hold the slot while its run is outstanding, and
// free it when the run fails so that the next advance can try again.
TEST_F(ReconstructionRun, TheAdvanceStartsTheFirstDueFolderAndAFailedRunFreesTheSlot) {
  std::vector<std::function<void()>> tasks;
  ports_.spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  add_fragment("a", 1000, 60, "F");
  add_fragment("g", 1000, 60, "G");
  Value busy = memo("g");
  busy["status"] = "transcribing";  // G is not due; F is
  save_memo(busy);
  {
    // The folder lists are read on read connections: a writer held elsewhere does not stall them.
    std::promise<void> taken, release;
    std::thread holder([&] {
      auto guard = workspace_database::lock_writer_checked(*writer_);
      // Signals that the lock is held. Without this the advance could finish before the holder got
      // the writer, and the check would prove nothing.
      taken.set_value();
      // The time limit keeps a broken test from hanging forever. It is well above the 5 seconds
      // allowed below, so an advance that waited for the writer could not finish in time by luck.
      release.get_future().wait_for(std::chrono::seconds(20));
    });
    taken.get_future().wait();
    auto advanced = std::async(std::launch::async, [&] { advance_pending_work(control_, ports_); });
    const bool finished = advanced.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The holder is released and both threads are finished before the result is judged, so a
    // failure does not leave a thread running.
    release.set_value();
    holder.join();
    advanced.get();
    EXPECT_TRUE(finished);
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(control_.running());
  advance_pending_work(control_, ports_);  // the slot is held: nothing more starts
  EXPECT_EQ(tasks.size(), 1u);
  // Removed after the folder was found due but before the task runs, so the failure falls inside
  // the run.
  std::filesystem::remove(dir_.file("a.wav"));  // its audio cannot be hashed: the run fails
  tasks[0]();
  EXPECT_FALSE(control_.running());
  // The failure goes to the journal with its text, which the stored line keeps only as its class.
  ASSERT_FALSE(journal_.empty());
  EXPECT_EQ(journal_.back().first, "reconstruction_run_failed");
  EXPECT_EQ(journal_.back().second["device_id"], "D");
  EXPECT_TRUE(journal_.back().second["error"].is_string());
  // Puts the event through the same cleaning that stored journal lines get: the free error text is
  // dropped and error_code takes its place.
  const Value stored = diagnostics::sanitize_fields(journal_.back().second);
  EXPECT_TRUE(stored.contains("error_code")) << stored.dump();
  EXPECT_FALSE(stored.contains("error"));
  advance_pending_work(control_, ports_);
  // The failed run left F due and the slot free, so another advance starts it again.
  EXPECT_EQ(tasks.size(), 2u);
}

// One memo of the folder whose stored body no longer reads is left out; the others still make the
// folder due.
TEST_F(ReconstructionRun, AMemoThatDoesNotLoadIsLeftOutOfItsFolder) {
  std::vector<std::function<void()>> tasks;
  ports_.spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  add_fragment("a", 1000, 60, "F");
  add_fragment("b", 1100, 60, "F");
  {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    // Written with SQL because save_memo takes a parsed Value and could not produce a body that is
    // not valid JSON.
    ASSERT_TRUE(guard.connection().exec("UPDATE memo_bodies SET body_json = '{broken' WHERE memo_id = 'b'"));
  }
  advance_pending_work(control_, ports_);
  EXPECT_EQ(tasks.size(), 1u) << "the folder's other memo is due";
}

// Follows one combined recording through waiting, submission and refusal, and then checks two
// cases in which its memo must stay exactly as it is.
TEST_F(ReconstructionRun, TheCombinedRecordingEntersItsSpeakerStage) {
  std::vector<std::pair<std::string, Value>> submitted;
  bool ready = false;
  std::string refusal;
  // Reads the variable at each call, so the test can make the models appear later without
  // replacing the port.
  ports_.speakers.ready = [&] { return ready; };
  ports_.speakers.submit = [&](const std::string& id, const Value& options) -> core::Status {
    // Logged before the refusal is considered, so refused submissions are counted as well.
    submitted.emplace_back(id, options);
    if (!refusal.empty()) return core::fail(refusal);
    return {};
  };
  // The recorder asks for automatic summaries.
  ASSERT_TRUE(ports_.document->update([](Value& d) -> core::Result<Value> {
    // This setting is what later turns into a pending summary state and continue_summary in the
    // submitted options.
    d["devices"]["D"]["auto_summarize"] = true;
    return Value(nullptr);
  }));
  // Without speaker models it waits; nothing is submitted.
  add_fragment("a", 1000, 60);
  add_fragment("b", 1100, 30);
  ASSERT_TRUE(run_reconstruction(control_, ports_, "D", "F", std::nullopt));
  Value combined = memo("merged-1");
  EXPECT_EQ(combined["status"], "waiting_speakers");
  EXPECT_EQ(combined["step"], "Combined \u00b7 waiting for speaker models");
  EXPECT_EQ(combined["recorder_reconstruction"]["speaker_stage"], "waiting_for_model");
  // The summary is already queued in name while the speaker stage waits, so the wish for a summary
  // is not lost in between.
  EXPECT_EQ(combined["recorder_summary_state"], "pending");
  EXPECT_TRUE(submitted.empty());

  // The advance submits it once the models are there; a refused submission shows on the memo.
  ready = true;
  refusal = "Speaker models are busy";
  // No new run is started here; the advance also looks after combined recordings whose speaker
  // stage is still waiting for models.
  advance_pending_work(control_, ports_);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].first, "merged-1");
  EXPECT_EQ(submitted[0].second, (Value{{"automatic", true}, {"diarize", true}, {"continue_summary", true},
                                        {"resume_recording", true}}));
  combined = memo("merged-1");
  EXPECT_EQ(combined["step"], "Combined \u00b7 speaker identification needs attention");
  EXPECT_EQ(combined["recorder_reconstruction"]["speaker_stage"], "failed");
  EXPECT_EQ(combined["recorder_reconstruction"]["speaker_error"], refusal);

  // "No longer pending" leaves the memo as it was; a busy recording is not touched at all.
  Value before = memo("merged-1");
  // Set back from "failed" so that a wrongly recorded failure would show up as a difference from
  // "before".
  before["recorder_reconstruction"]["speaker_stage"] = "pending";
  save_memo(before);
  ASSERT_TRUE(record_speaker_stage_failure(*writer_, "merged-1", kNoLongerPendingText));
  EXPECT_EQ(memo("merged-1"), before);
  // A recording already being diarized must not be submitted a second time, although the models
  // are ready. The submission count stays at 1.
  before["status"] = "diarizing";
  save_memo(before);
  start_speaker_stage(*writer_, ports_.speakers, "merged-1", false);
  EXPECT_EQ(memo("merged-1"), before);
  EXPECT_EQ(submitted.size(), 1u);
}

}  // namespace
}  // namespace external_recorder::reconstruction

namespace external_recorder::reconstruction {
namespace {

// When no port supplies preferences, the run falls back to the stored record and copies it into
// the job, so the job keeps the settings it began with.
TEST_F(ReconstructionRun, WithoutAPreferencesPortTheJobSnapshotsTheStoredPreferences) {
  ports_.model_preferences = nullptr;
  {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(workspace_database::save_record(guard.connection(), "preferences",
                                                Value{{"id", "preferences"}, {"default_ai_model", "stored-model"}}));
  }
  add_fragment("a", 1000, 60);
  add_fragment("b", 1100, 30);
  // The pause is 40 seconds (1060 to 1100), so the merge completes without the model; its name is
  // recorded in the job all the same.
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["model"], "stored-model");
  EXPECT_EQ((*job)["settings_snapshot"]["default_ai_model"], "stored-model");
  EXPECT_EQ((*job)["status"], "completed");
}

}  // namespace
}  // namespace external_recorder::reconstruction

namespace external_recorder::reconstruction {
namespace {

// The job remembers which model file it was decided with. A later run that finds a different file
// under the same id must stop and not continue with another model.
TEST_F(ReconstructionRun, TheModelSnapshotIsKeptAndAChangedModelNeedsAttention) {
  Value entry{{"id", "m"}, {"repository", "r"}, {"revision", "1"}, {"file", "m.gguf"}, {"sha256", "aa"},
              {"backend", "cpu"}, {"context_tokens", 4096}};
  // Captures entry by reference, so changing its sha256 below alters what the next lookup returns.
  ports_.installed_model = [&](const std::string&) { return std::optional<Value>(entry); };
  ports_.start_runtime = [](const Value&, const std::shared_ptr<std::atomic<bool>>&,
                            const SharedCancelCell&) -> core::Result<AskBoundary> {
    return core::fail("The local model runtime did not start");
  };
  ports_.inference = inference_queue::InferenceQueue::create();
  add_fragment("a", 1000, 60);
  // "a" ends at 1060, which leaves a pause of 3940 seconds and makes the model necessary.
  add_fragment("b", 5000, 30);
  auto job = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ((*job)["status"], "waiting_for_model");
  // Here a model is installed but its runtime fails to start, so the job still waits for the model
  // and this time carries the reason.
  EXPECT_EQ((*job)["error"], "The local model runtime did not start");
  EXPECT_EQ((*job)["model_snapshot"]["sha256"], "aa");
  // The queue turn was given back with the run.
  EXPECT_EQ(ports_.inference->holder(), nullptr);
  // The id, file name and revision stay the same, so the checksum alone has to reveal the change.
  entry["sha256"] = "bb";
  auto changed = run_reconstruction(control_, ports_, "D", "F", std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["status"], "needs_attention");
  EXPECT_EQ((*changed)["error"], kModelChangedText);
}

}  // namespace
}  // namespace external_recorder::reconstruction

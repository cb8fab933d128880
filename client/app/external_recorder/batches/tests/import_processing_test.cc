// The automatic steps of recordings imported from the simulated recorder, decided on the real
// workspace and handed to a processing-service port that records what it is asked.
#include "batch_start_fixture.h"

#include "external_recorder/deletion/deletion_run.h"
#include "external_recorder/sync/import_processing.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "core/journal.h"

namespace {

namespace rs = external_recorder::sync;

// Runs the real controller and workspace with scripted ports: tests set what the model status
// answers, run a pass, then read back what was submitted. The ports may be called on worker
// threads, so everything they touch is kept under one mutex.
class ImportProcessingTest : public BatchStartTest {
 protected:
  // Holds owned strings because the submit port receives views, which need not outlive the call.
  struct Submission {
    std::string memo_id;
    std::string operation;
    Value options;
  };
  // Hands the recording ports to the controller under test. The speaker port only notes that it
  // was asked and answers that it is not ready, so its position in steps_ shows when the
  // reconstruction half ran.
  void adjust(external_recorder::BatchWiring& wiring) override {
    wiring.import_processing = ports();
    wiring.reconstruction.speakers.ready = [this] {
      std::lock_guard lock(mu_);
      steps_.push_back("speakers");
      return false;
    };
    // Accepts everything and records nothing, so a speaker submission would never show up in
    // submissions().
    wiring.reconstruction.speakers.submit = [](const std::string&, const Value&) -> core::Status { return {}; };
  }
  // Every call builds a new set of ports, but the lambdas capture the fixture and so share one
  // state. A test can pass its own set straight to an advance function and still find the result
  // in submissions(). The ports must not outlive the fixture.
  rs::ImportProcessingPorts ports() {
    rs::ImportProcessingPorts p;
    p.models_status = [this]() -> core::Result<Value> {
      std::lock_guard lock(mu_);
      return models_;
    };
    p.submit = [this](std::string_view memo_id, std::string_view operation, const Value& options) -> core::Status {
      std::lock_guard lock(mu_);
      submissions_.push_back({std::string(memo_id), std::string(operation), options});
      steps_.push_back("import");
      return {};
    };
    return p;
  }
  // Replaces the whole answer, so both flags are given each time. It takes effect the next time a
  // pass asks for the model status.
  void set_models(bool asr, bool model) {
    std::lock_guard lock(mu_);
    models_ = Value{{"asr", asr}, {"model", model}};
  }
  // Returns a snapshot taken under the lock. A later pass does not extend it, so tests fetch it
  // again after each pass.
  std::vector<Submission> submissions() {
    std::lock_guard lock(mu_);
    return submissions_;
  }
  // One recording imported by a manual batch.
  std::string import_one() {
    // The order matters: the recorder must be connected before a batch can name its file, and the
    // workers must have finished before the item carries a memo id. The id is read from the first
    // item of the first stored batch, so this expects a workspace without earlier batches.
    connect();
    auto started = act("batch/start", body(ids_of({"REC001.wav"})));
    EXPECT_TRUE(started) << started.error().message;
    join_workers();
    return stored_batches()[0]["items"][0]["memo_id"].get<std::string>();
  }
  // The lookup is dereferenced unchecked, so the id must belong to a stored memo.
  Value memo(const std::string& id) { return *stored_memo(id); }
  // Loads, changes and saves the whole memo in separate steps, so no worker may be writing the
  // same memo meanwhile. A failed save ends only this helper, and the calling test continues with
  // a failure recorded.
  void rewrite(const std::string& id, const std::function<void(Value&)>& change) {
    Value m = memo(id);
    change(m);
    ASSERT_TRUE(with_writer([&](storage::Connection& c) { return storage::save_memo(c, m); }));
  }

  // Guards the three members below, which the ports use while the test thread reads or sets them.
  std::mutex mu_;
  // Both models start out missing, so an import alone submits nothing until a test calls
  // set_models.
  Value models_ = Value{{"asr", false}, {"model", false}};
  std::vector<Submission> submissions_;
  std::vector<std::string> steps_;  // the advance's halves in the order they asked their ports
};

}  // namespace

TEST_F(ImportProcessingTest, AnImportWaitsForTheSpeechModelAndIsTranscribedOnceItIsReady) {
  const std::string id = import_one();
  // Right after the import: no model yet.
  Value m = memo(id);
  EXPECT_EQ(m["recorder_transcription_state"], "waiting_for_model") << m.dump();
  EXPECT_EQ(m["step"], "Saved locally · waiting for local transcription models");
  EXPECT_TRUE(submissions().empty());

  // Only the speech model becomes ready. The submission expected below shows that transcription
  // does not wait for the other model.
  set_models(true, false);
  controller_->advance_import_processing();
  // The pass works on worker threads, and reading the submissions before they end would race with
  // it.
  join_workers();
  const auto sent = submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].memo_id, id);
  EXPECT_EQ(sent[0].operation, "transcribe");
  {
    // One pass: the imported recordings' steps, then the reconstruction's.
    std::lock_guard lock(mu_);
    // steps_ is never cleared, so the exact comparison also shows that neither port was asked
    // during the import itself.
    EXPECT_EQ(steps_, (std::vector<std::string>{"import", "speakers"}));
  }
  // The device's record wants no summary by default.
  EXPECT_EQ(sent[0].options, (Value{{"recorder_automatic_stage", "transcription"},
                                    {"summary_after_transcript", false},
                                    {"resume_recording", false}}));
}

// Walks a table in which each case starts from the same imported memo, changes a few members and
// runs one decision. Three results are checked: what was submitted, the summary state and the step
// text.
TEST_F(ImportProcessingTest, TheDecisionFollowsTheRecordingsOwnMembers) {
  const std::string id = import_one();
  const Value imported = memo(id);
  // Sets the choice kept for the simulated recorder in the management document, apart from the
  // recording's own recorder_auto_summary. With nullopt the member is erased, because "no choice
  // stored" must be told from false.
  auto device_summaries = [this](std::optional<bool> choice) {
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      Value& record = d["devices"]["AA:01"];
      if (!record.is_object()) record = Value::object();
      if (choice)
        record["auto_summarize"] = *choice;
      else
        record.erase("auto_summarize");
      return Value();
    }));
  };
  const Value segment = Value::array({Value{{"start", 0.0}, {"end", 1.0}, {"text", "hello"}}});
  // A null summary_state has two uses: it is the expected value, and it also turns on the check
  // that the step text was left alone.
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    std::optional<bool> device_summarize;
    std::optional<std::string> operation;  // what is submitted, if anything
    Value summary_state;                   // recorder_summary_state afterwards
    Value step;                            // step afterwards (null: whatever it was)
  };
  // Neighbouring cases differ in little, so each isolates one condition. The first and second
  // differ only in recorder_auto_summary: false submits nothing, true submits "generate". The
  // third keeps true but stores false for the device, and again nothing is submitted.
  const std::vector<Case> cases = {
      {"a summary the recording does not want",
       [&](Value& m) { m["asr_complete"] = true; m["segments"] = segment; m["recorder_auto_summary"] = false; },
       std::nullopt, std::nullopt, nullptr, nullptr},
      {"no stored choice counts as wanting summaries",
       [&](Value& m) { m["asr_complete"] = true; m["segments"] = segment; m["recorder_auto_summary"] = true; },
       std::nullopt, "generate", nullptr, nullptr},
      {"the device's choice suppresses summaries",
       [&](Value& m) { m["asr_complete"] = true; m["segments"] = segment; m["recorder_auto_summary"] = true; },
       false, std::nullopt, nullptr, nullptr},
      {"a summary needs a segment",
       [&](Value& m) { m["asr_complete"] = true; m["segments"] = Value::array(); m["recorder_auto_summary"] = true; },
       true, std::nullopt, nullptr, nullptr},
      {"failed speaker separation needs the user",
       [&](Value& m) {
         // Everything a summary needs is present here, so only the failed separation can hold it
         // back.
         m["asr_complete"] = true; m["segments"] = segment; m["recorder_auto_summary"] = true;
         m["speaker_diarization"] = Value{{"state", "failed"}};
       },
       true, std::nullopt, "failed", rs::kSpeakerAttentionStep},
      {"held for conversation reconstruction",
       [&](Value& m) {
         m["asr_complete"] = true; m["recorder_reconstruction_intent"] = Value{{"enabled", true}};
         m["recorder_reconstruction"] = Value{{"state", "pending"}};
       },
       true, std::nullopt, "held_for_reconstruction", rs::kWaitingReconstructionStep},
      {"grouped and not merged",
       [&](Value& m) {
         // This case does not mark the transcription complete, so being grouped also keeps the
         // recording from being transcribed.
         m["recorder_reconstruction_intent"] = Value{{"enabled", true}};
         m["recorder_reconstruction"] = Value{{"state", "grouped"}};
       },
       true, std::nullopt, "suppressed_by_conversation", nullptr},
      {"failed with a failed speaker stage",
       [&](Value& m) {
         // Shares the grouped state with the case above, but the failed status and speaker stage
         // leave the summary state unwritten instead of marking it suppressed.
         m["status"] = "failed"; m["recorder_reconstruction_intent"] = Value{{"enabled", true}};
         m["recorder_reconstruction"] = Value{{"state", "grouped"}, {"speaker_stage", "failed"}};
       },
       true, std::nullopt, nullptr, nullptr},
      {"stopped by the user", [&](Value& m) { m["processing_stopped"] = true; }, true, std::nullopt, nullptr, nullptr},
      {"in the trash", [&](Value& m) { m["deleted_at"] = "2026-12-27T10:00:00Z"; }, true, std::nullopt, nullptr, nullptr},
      {"already being processed", [&](Value& m) { m["status"] = "transcribing"; }, true, std::nullopt, nullptr, nullptr},
  };
  // With both models ready, a case that submits nothing does so because of its members and not for
  // want of a model.
  set_models(true, true);
  for (const auto& c : cases) {
    // Starting again from the imported memo undoes the previous case. The state left by the import
    // is removed, and the step gets a marker text so that any write to it can be seen.
    rewrite(id, [&](Value& m) {
      m = imported;
      m.erase("recorder_transcription_state");
      m["step"] = "before";
      c.change(m);
    });
    device_summaries(c.device_summarize);
    // Submissions pile up over the cases, so each case is measured against the count just before
    // it.
    const size_t before = submissions().size();
    // Names the recording directly instead of going through the listing, so a stopped recording,
    // which the listing leaves out, still reaches the decision.
    auto advanced = rs::advance_import_ai(*document_, ports(), id);
    ASSERT_TRUE(advanced) << c.what << ": " << advanced.error().message;
    const auto sent = submissions();
    if (c.operation) {
      ASSERT_EQ(sent.size(), before + 1) << c.what;
      EXPECT_EQ(sent.back().operation, *c.operation) << c.what;
    } else {
      EXPECT_EQ(sent.size(), before) << c.what;
    }
    const Value after = memo(id);
    EXPECT_EQ(core::json::member(after, "recorder_summary_state"), c.summary_state) << c.what;
    if (!c.step.is_null()) {
      EXPECT_EQ(after["step"], c.step) << c.what;
    }
    // This covers the "generate" case too: submitting a summary does not itself change the step
    // text.
    if (c.summary_state.is_null()) {
      EXPECT_EQ(after["step"], "before") << c.what;
    }
  }
}

TEST_F(ImportProcessingTest, TranscriptionBeforeAReconstructionAsksForNoSummaryAfterIt) {
  const std::string id = import_one();
  rewrite(id, [](Value& m) {
    m["recorder_auto_summary"] = true;
    m["recorder_reconstruction_intent"] = Value{{"enabled", true}};
  });
  set_models(true, true);
  // The recording wants a summary and the device stores no choice, which by the table above would
  // ask for one. The reconstruction intent is what turns summary_after_transcript to false.
  ASSERT_TRUE(rs::advance_import_ai(*document_, ports(), id));
  const auto sent = submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, "transcribe");
  EXPECT_EQ(sent[0].options["summary_after_transcript"], false);
  // A held recording is written once; a second pass changes nothing.
  rewrite(id, [](Value& m) {
    m["asr_complete"] = true;
    m["recorder_reconstruction"] = Value{{"state", "claimed"}};
  });
  ASSERT_TRUE(rs::advance_import_ai(*document_, ports(), id));
  const Value held = memo(id);
  EXPECT_EQ(held["recorder_summary_state"], "held_for_reconstruction");
  ASSERT_TRUE(rs::advance_import_ai(*document_, ports(), id));
  // Comparing the whole memo would also catch a rewritten timestamp. The count below is still the
  // one transcription from the first pass.
  EXPECT_EQ(memo(id), held);
  EXPECT_EQ(submissions().size(), 1u);
}

TEST_F(ImportProcessingTest, ThePassListsOnlyRecorderRecordingsThatMayStillMove) {
  const std::string id = import_one();
  auto listed = [this] {
    return with_writer([](storage::Connection& c) { return storage::list_recorder_memos_for_ai(c); });
  };
  auto ids = listed();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{id});
  // Each change is enough by itself to drop the recording from the list. The memo is put back
  // after each one, so the changes never add up and hide one another.
  for (auto change : std::vector<std::function<void(Value&)>>{
           [](Value& m) { m["status"] = "queued"; }, [](Value& m) { m["processing_stopped"] = true; },
           [](Value& m) { m["recorder_silence"] = Value{{"state", "filtered"}}; },
           [](Value& m) { m["recorder_reconstruction"] = Value{{"state", "preparing"}}; }}) {
    const Value kept = memo(id);
    rewrite(id, change);
    ids = listed();
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    rewrite(id, [&](Value& m) { m = kept; });
  }
  // A listing that fails is journalled in both journals under the query's name and moves nothing.
  runtime_journal::ScopedCapture runtime;
  // Renaming the table makes the listing query fail in the database itself. It gets its name back
  // right after the pass, before the results are examined.
  ASSERT_TRUE(with_writer([](storage::Connection& c) { return c.exec("ALTER TABLE memo_meta RENAME TO memo_meta_away"); }));
  rs::advance_all_import_ai(*document_, ports());
  ASSERT_TRUE(with_writer([](storage::Connection& c) { return c.exec("ALTER TABLE memo_meta_away RENAME TO memo_meta"); }));
  Value failed;
  {
    std::lock_guard lock(journal_mu_);
    for (const auto& [name, fields] : journal_)
      if (name == "recorder_query_failed") failed = fields;
  }
  EXPECT_EQ(failed["query"], "advance_all_import_ai") << failed.dump();
  EXPECT_TRUE(failed["error"].is_string()) << failed.dump();
  const auto runtime_lines = runtime.sink().events_named("recorder_query_failed");
  // Exactly one line is expected, so a failure reported twice would fail here.
  ASSERT_EQ(runtime_lines.size(), 1u);
  EXPECT_EQ(runtime_lines[0].module, "workspace");
  EXPECT_EQ(runtime_lines[0].fields["stage"], "advance_all_import_ai");
  EXPECT_EQ(runtime_lines[0].fields["outcome"], "failed");
  EXPECT_EQ(runtime_lines[0].fields["reason_code"], "query_failed");
  EXPECT_TRUE(submissions().empty());
}

// The recorder lists that the automatic passes, the restore of silence-filtered recordings and the
// deletion of an original go through are read on read connections beside the writer: with the
// writer left poisoned by a task that failed inside it, no list fails.
TEST_F(ImportProcessingTest, TheRecorderListsAreReadBesideAPoisonedWriter) {
  // One recording imported from a confirmed recorder, before the writer goes bad.
  const std::string imported = import_one();
  // Confirming the recorder writes to the management document, so it has to happen before the
  // writer is poisoned.
  ASSERT_TRUE(external_recorder::sync::trust_device(*document_, Value{{"id", "AA:01"}, {"name", "KVB-100"}}));
  // The exception unwinds through the held lock, and that marks the writer as poisoned. It is
  // caught inside the thread because an exception leaving a thread function ends the process.
  std::thread([&] {
    try {
      auto held = workspace_database::lock_writer(ws().writer());
      throw std::runtime_error("a task failed while it held the writer");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(ws().writer().poisoned());
  // Each run returns a status whose message carries the journal line, live state or answer that
  // was wrong, so a failure names its cause.
  struct Case {
    const char* name;
    std::function<core::Status()> run;
  };
  const Case cases[] = {
      {"the automatic pass over the recorder's recordings",
       [this]() -> core::Status {
         controller_->advance_import_processing();
         join_workers();
         // A list that fails is journalled under the query's name and the pass moves nothing.
         std::lock_guard lock(journal_mu_);
         for (const auto& [name, fields] : journal_)
           if (name == "recorder_query_failed" && fields["query"] == "advance_all_import_ai")
             return core::fail(fields.dump());
         return {};
       }},
      {"restoring the recordings the silence check set aside",
       [this]() -> core::Status {
         TRY(act("reconstruction/restore-filtered", Value{{"device_id", "AA:01"}}));
         return {};
       }},
      {"the automatic sync pass over the recorder's listing",
       [this]() -> core::Status {
         // The recorder's import history and the memos that hold the imported recording's kept
         // copy are read before the pass makes its choice: the recording not imported yet has a
         // name without a time, so the choice leaves it for manual sync.
         controller_->poll_automatic_sync();
         join_workers();
         const Value live = service_->live_state_copy();
         const Value& activity = core::json::member(live, "sync_activity");
         // Reaching "unverifiable" without a notice shows that the pass got through its reads and
         // made its choice.
         if (!core::json::text_is(core::json::member(activity, "state"), "unverifiable") ||
             !core::json::member(live, "sync_notice").is_null())
           return core::fail(live.dump());
         return {};
       }},
      {"deleting the imported recording's original from the recorder",
       [&]() -> core::Status {
         // The recording and its import record are found; the deletion stops later, at the
         // confirmation a recording without a verified local copy asks for.
         const std::string answer = error_of(act("memo-original/delete", Value{{"memo_id", imported}}));
         if (answer != external_recorder::deletion::kAcknowledgeUnverifiedText) return core::fail(answer);
         return {};
       }},
  };
  for (const auto& c : cases) {
    // A failed case does not stop the loop, so every list is tried in one run.
    auto ran = c.run();
    EXPECT_TRUE(ran) << c.name << ": " << ran.error().message;
  }
}

/*
 * Starts questions through the start command and checks what they leave behind: the result, the
 * events on the channel, the registered runs, the trace file and the journal. The fixture provides
 * the workspace, the Ask AI service and the inference service that a start needs. start() takes
 * the turn from the test and replaces the capability gate, while production() uses the program's
 * own turn and checks. A refusal at intake shows as an error with an empty event list. A finished
 * run leaves a trace that blocks its id, so tests that complete several runs give each one a new
 * id.
 */
#include "ask_ai_commands/start_turn.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "ask_ai/run_registry.h"
#include "ask_ai/trace_store.h"
#include "ask_ai_turn/intake.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_commands/turn_services.h"
#include "cloud_ai/app_ports.h"
#include "core/fs.h"
#include "core/journal.h"
#include "inference_queue/inference_queue.h"
#include "model_catalog/preferences.h"
#include "pipeline/ai_service.h"
#include "shell/headless/headless_shell.h"
#include "summaries/summary_store.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace {

using app::Json;

// Keeps the sent events in order for later inspection. The mutex is needed because a run may send
// from a pool thread while another thread of the test reads the list.
class Events final : public shell::Channel {
 public:
  uint64_t id() const override { return 1; }
  // Reports success every time, so no run in these tests ends because its channel failed.
  core::Status send(const Json& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m);
    return {};
  }
  std::mutex mu;
  std::vector<Json> sent;
};

class StartTurn : public ::testing::Test {
 protected:
  StartTurn() : app_(shell_, dir_.path()) {
    auto ws = workspace::Workspace::open(dir_.path() / "ws");
    EXPECT_TRUE(ws) << ws.error().message();
    state_ = workspace::router::manage_workspace(app_, std::move(*ws));
    app_.state.manage(std::make_shared<app::AskAiService>());
    app_.state.manage(std::make_shared<pipeline::AiService>());
  }
  // A request that passes intake as it stands; tests change one or two fields to provoke a
  // refusal. The model is the default for empty preferences, which matches a workspace where none
  // has been chosen. A different model would be refused as changed.
  Json request(const std::string& run_id) {
    return Json{{"run_id", run_id},
                {"question", "What did we decide?"},
                {"model", model_catalog::default_ai_model(Json::object())},
                {"history", Json::array()},
                {"space", ""}};
  }
  core::Result<Json> start(const Json& req, const ask_ai::AnswerTurn& answer) {
    {
      // A new channel for each start keeps the events of earlier runs out of the checks. The lock
      // guards the pointer itself, which the cancelling thread in one test polls while this one
      // replaces it; the list inside has its own mutex.
      std::lock_guard lock(events_mu_);
      events_ = std::make_shared<Events>();
    }
    app::CallArgs args{Json{{"request", req}}, "main", events_};
    // The program's checks but for the capability gate, which depends on this machine's memory.
    ask_ai_commands::IntakeChecks checks = ask_ai_commands::program_intake_checks();
    // Passes unless the test has set gate_refusal_, and then fails with that text. The projector
    // check stays the program's own.
    checks.capability_gate = [this](std::string_view) -> core::Status {
      if (gate_refusal_) return core::fail(*gate_refusal_);
      return {};
    };
    return ask_ai_commands::start_turn(app_, args, answer, checks);
  }
  // No turn and no checks are passed in, so the program's own apply, including the capability gate
  // of this machine.
  core::Result<Json> production(const Json& req) {
    events_ = std::make_shared<Events>();
    return ask_ai_commands::start_ask_ai(app_, app::CallArgs{Json{{"request", req}}, "main", events_});
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
  std::shared_ptr<Events> events_;
  std::mutex events_mu_;
  // Empty means that the gate lets the model through. A test that sets it must reset it before its
  // next start.
  std::optional<std::string> gate_refusal_;
};

TEST_F(StartTurn, AnAcceptedRunEndsWithOneFinalEventAndItsTraceBlocksTheIdsReuse) {
  // Written in upper case so that the second start can spell the same id differently.
  const std::string id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  auto done = start(request(id), [](ask_ai::TurnContext& t, const Json&) -> core::Result<Json> {
    // This stage sends the first event, a status, so the final one carries sequence number 2.
    TRY(ask_ai::record_turn_stage(t, "classifying", Json::object()));
    return Json{{"answer", "We decided to ship."}};
  });
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(events_->sent.size(), 2u);
  EXPECT_EQ(events_->sent[0]["type"], "status");
  EXPECT_EQ(events_->sent[1]["type"], "complete");
  EXPECT_EQ(events_->sent[1]["seq"], 2);
  // The run must have left the registry by the time the command resolves, or finished runs would
  // use up its places.
  EXPECT_EQ(*app_.state.get<app::AskAiService>()->runs.size(), 0u);
  auto path = ask_ai::trace_path(state_->data_dir(), id);
  ASSERT_TRUE(path);
  auto trace = core::fs::read_file(*path);
  ASSERT_TRUE(trace);
  EXPECT_NE(trace->find("\"status\": \"complete\""), std::string::npos);

  // The lower-case spelling of the same id is refused: its trace exists.
  auto again = start(request("6f9619ff-8b86-4011-b42d-00c04fc964ff"),
                     [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Run identifier already exists; retry with a new attempt");
  // start() made a new channel for the second request, so an empty list means that the refused
  // attempt itself sent nothing.
  EXPECT_TRUE(events_->sent.empty());
}

// Another task failed while it held the run registry: removing the finished run says so instead
// of answering as if the run had left it.
TEST_F(StartTurn, ARegistryPoisonedDuringTheRunFailsItsRemoval) {
  // A plain pointer is enough here: the service belongs to app_, which outlives the run.
  auto* runs = &app_.state.get<app::AskAiService>()->runs;
  auto done = start(request("00000000-0000-4000-8000-000000000009"),
                    [runs](ask_ai::TurnContext&, const Json&) -> core::Result<Json> {
                      // The callback throws while the registry is locked, which poisons that lock.
                      // The exception is caught inside the turn, so the turn itself still returns
                      // an answer and the error seen below comes from removing the run afterwards.
                      try {
                        (void)runs->register_run("00000000-0000-4000-8000-00000000000a",
                                                 []() -> core::Status { throw std::runtime_error("failed inside"); });
                      } catch (const std::runtime_error&) {
                      }
                      return Json{{"answer", "We decided to ship."}};
                    });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "poisoned lock: another task failed inside");
}

TEST_F(StartTurn, ARunWaitingBehindARecordingsJobNamesTheRecording) {
  const std::string memo_id = "11111111-1111-4111-8111-111111111111";
  {
    auto locked = workspace_database::lock_writer(state_->writer());
    // The title saved here is what the waiting event must show; the job below names the recording
    // by id alone.
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(),
                                   Json{{"id", memo_id}, {"title", "Weekly sync"}, {"revision", 1}, {"status", "summarizing"}}));
  }
  auto ai = app_.state.get<pipeline::AiService>();
  // Claims the inference place for the recording's summary and holds it to the end of the test.
  // The question can therefore not get its turn, and the cancel is what ends its wait.
  auto holder = inference_queue::try_claim(
      ai->inference(), inference_queue::MemoJob{memo_id, "22222222-2222-4222-8222-222222222222", inference_queue::Stage::Summary},
      true);
  ASSERT_TRUE(holder);
  const std::string run_id = "00000000-0000-4000-8000-000000000003";
  // start() blocks this thread until the run has ended, so the cancel must come from another one.
  // It waits for the first event, looking up to 400 times with 5 ms between looks, about two
  // seconds in all. It then cancels even if no event came, so that a missing event fails the
  // checks instead of hanging the test. The callback wakes the queue's waiters so that the run
  // notices the cancel.
  std::thread canceller([&] {
    for (int i = 0; i < 400; ++i) {
      {
        // The pointer's lock is taken before the list's lock, and both are released before the
        // sleep so that the run can go on sending.
        std::lock_guard lock(events_mu_);
        if (events_) {
          std::lock_guard sent(events_->mu);
          if (!events_->sent.empty()) break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)app_.state.get<app::AskAiService>()->runs.cancel(run_id, [&] { inference_queue::notify_waiters(ai->inference()); });
  });
  auto done = start(request(run_id), [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the process.
  canceller.join();
  // A cancelled run is not an error of the command; it resolves normally and reports its end
  // through the events.
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_GE(events_->sent.size(), 2u);
  EXPECT_EQ(events_->sent[0]["stage"], "waiting");
  EXPECT_EQ(events_->sent[0]["waiting_for"]["title"], "Weekly sync");
}

TEST_F(StartTurn, ARefusedRequestSendsNothingAndWritesNoTrace) {
  // Replaces the whole preferences row, so each payload stands alone and nothing of an earlier
  // case is left in it.
  auto set_preferences = [this](const std::string& payload) {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(locked.guard.connection().exec(
        "INSERT OR REPLACE INTO records(id, kind, payload) VALUES('preferences', 'preferences', '" + payload + "')"));
  };
  auto runs = [this] { return &app_.state.get<app::AskAiService>()->runs; };
  // Builds ids apart from the one under test: 3 gives an id ending in 000000000103, while the
  // tested one ends in 000000000001.
  auto nth_id = [](int i) { return fmt::format("00000000-0000-4000-8000-0000000001{:02}", i); };
  const std::string model = model_catalog::default_ai_model(Json::object());
  // The expected refusal is taken from the catalogue itself, so the test follows its wording. The
  // assertion stops the test if the default model ever takes media, since the case would then
  // prove nothing.
  auto projector = ask_ai_models::projector_spec(model);
  ASSERT_FALSE(projector) << "the default model takes no media";

  // An empty error means that the text is not fixed and merely has to be non-empty. The cleanup
  // undoes what the setup left in the workspace or the fixture, because the cases share both.
  struct Case {
    const char* name;
    std::function<void(Json&)> setup;
    std::string error;
    std::function<void()> cleanup;
  };
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const Case cases[] = {
      {"a blank question", [](Json& req) { req["question"] = "   "; }, "Enter a question of 1–8,000 characters", {}},
      {"media for a model that takes none",
       [&](Json& req) {
         // The switch must be on here, or the request would be refused for the switch before the
         // projector is considered.
         set_preferences(R"({"id":"preferences","ask_ai_experimental_multimodal":true})");
         req["attachments"] = Json::array({"clip-1"});
       },
       projector.error().message, [&] { set_preferences(R"({"id":"preferences"})"); }},
      {"preferences that do not read", [&](Json&) { set_preferences("{not json"); }, "",
       [&] { set_preferences(R"({"id":"preferences"})"); }},
      {"a machine the capability gate refuses", [&](Json&) { gate_refusal_ = "This device cannot run local AI"; },
       "This device cannot run local AI", [&] { gate_refusal_.reset(); }},
      // The trace of the same run is looked at before the number of runs.
      {"a full registry and the run's own trace",
       [&](Json&) {
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(runs()->register_run(nth_id(i)));
         const auto path = *ask_ai::trace_path(state_->data_dir(), id);
         // No run has written a trace in this workspace yet, so the folder may not exist.
         std::filesystem::create_directories(path.parent_path());
         ASSERT_TRUE(core::fs::atomic_replace(path, "{}"));
       },
       "Run identifier already exists; retry with a new attempt",
       [&] {
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(runs()->remove(nth_id(i)));
         std::filesystem::remove(*ask_ai::trace_path(state_->data_dir(), id));
       }},
  };
  for (const auto& c : cases) {
    Json req = request(id);
    c.setup(req);
    // Counted after the setup, since the last case registers eight runs of its own. The refused
    // request must leave that number unchanged.
    const size_t registered = *runs()->size();
    auto refused = start(req, [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
    ASSERT_FALSE(refused) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error().message, c.error) << c.name;
    }
    EXPECT_FALSE(refused.error().message.empty()) << c.name;
    EXPECT_TRUE(events_->sent.empty()) << c.name;
    EXPECT_EQ(*runs()->size(), registered) << c.name;
    // Runs before the trace check: the last case puts a trace file there itself, and with it gone
    // a file found below could only come from the refused request.
    if (c.cleanup) c.cleanup();
    EXPECT_FALSE(std::filesystem::exists(state_->data_dir() / "ask-ai-traces" / (id + ".json"))) << c.name;
  }
}

// A question about one summary carries no media: whatever attachment list it sent is dropped
// before the list is looked at, so even a malformed one starts the turn, with no attachments.
TEST_F(StartTurn, AFocusedRequestsAttachmentListIsDroppedBeforeItIsChecked) {
  const struct {
    const char* name;
    Json attachments;
  } cases[] = {
      {"not a list", Json("clip-1")},
      {"more than eight", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})},
      {"an item that is not text", Json::array({"clip-1", 7})},
      {"media for a model that takes none", Json::array({"clip-1"})},
  };
  // Each of these runs completes and leaves a trace, so the counter gives every case its own id,
  // from 00 to 03 at the end.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = request(fmt::format("00000000-0000-4000-8000-0000000002{:02}", n++));
    // The focus on one summary is what makes the command drop the list; the rest of the request is
    // an ordinary question.
    req["focus"] = Json{{"memo_id", "memo-1"}, {"summary_id", "summary-1"}, {"summary_revision", 3}};
    req["attachments"] = c.attachments;
    Json seen;
    // The turn receives the request after normalisation, and the copy shows what intake made of
    // it.
    auto done = start(req, [&](ask_ai::TurnContext&, const Json& normalized) -> core::Result<Json> {
      seen = normalized;
      return Json{{"answer", "Yes."}};
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(seen["retrieval_scope"], "recording");
    EXPECT_EQ(seen["attachments"], Json::array());
    EXPECT_EQ(seen["experimental_multimodal"], false);
  }
  // Without a focus the same malformed list is refused.
  Json req = request("00000000-0000-4000-8000-000000000299");
  // This is the third malformed list from above, now on a question without a focus, which shows
  // that the focus made the difference.
  req["attachments"] = Json::array({"clip-1", 7});
  auto refused = start(req, [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, ask_ai::kAttachmentsInvalid);
}

// The run identifier and the question are looked at before the preferences are read: preferences
// that do not read are not what a malformed request is told.
TEST_F(StartTurn, TheIdentityAndTheQuestionAreCheckedBeforeThePreferencesAreRead) {
  {
    // Unreadable preferences stay in place for both cases. If they were read first, both requests
    // would fail with the preferences' error instead of their own.
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(locked.guard.connection().exec(
        "INSERT OR REPLACE INTO records(id, kind, payload) VALUES('preferences', 'preferences', '{not json')"));
  }
  const std::string id = "00000000-0000-4000-8000-000000000301";
  // The expected text comes from the same function that intake uses for ids, so the two cannot
  // drift apart.
  const auto unparsable = ask_ai::canonical_run_id("not-a-run");
  ASSERT_FALSE(unparsable);
  const std::pair<std::function<void(Json&)>, std::string> cases[] = {
      {[](Json& req) { req["run_id"] = "not-a-run"; }, unparsable.error().message},
      {[](Json& req) { req["question"] = " \n "; }, std::string(ask_ai::kQuestionLength)},
  };
  for (const auto& [change, error] : cases) {
    Json req = request(id);
    change(req);
    auto refused = start(req, [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
    ASSERT_FALSE(refused) << error;
    EXPECT_EQ(refused.error().message, error);
  }
}

TEST_F(StartTurn, AStaleModelIsRefusedThroughAnAdmissionStage) {
  runtime_journal::ScopedCapture journal;
  const std::string id = "00000000-0000-4000-8000-000000000302";
  Json req = request(id);
  // Differs from the model the workspace currently uses, as it would if the setting had changed
  // after the page built its request.
  req["model"] = "some-other-model";
  auto refused = start(req, [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, ask_ai::kModelChanged);
  std::vector<runtime_journal::Entry> begun, ended;
  for (const auto& e : journal.sink().entries()) {
    // The default value lets entries without a stage pass through the filter. Other stages of the
    // chain may be in the journal as well, so only admission is counted.
    if (e.module != "chain" || e.fields.value("stage", "") != "admission") continue;
    if (e.event == "stage_begin") begun.push_back(e);
    if (e.event == "stage_end") ended.push_back(e);
  }
  ASSERT_EQ(begun.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  const std::string model = model_catalog::default_ai_model(Json::object());
  // Both entries name the model in force, not the "some-other-model" that was asked for.
  for (const auto* e : {&begun[0], &ended[0]}) {
    EXPECT_EQ(e->fields["attempt_id"], id);
    EXPECT_EQ(e->fields["model_id"], model);
  }
  EXPECT_TRUE(begun[0].fields["span_id"].is_string());
  // The shared span id ties the end to its beginning, and the outcome tells this refusal apart
  // from a failure.
  EXPECT_EQ(ended[0].fields["span_id"], begun[0].fields["span_id"]);
  EXPECT_EQ(ended[0].fields["outcome"], "rejected");
  EXPECT_EQ(ended[0].fields["reason_code"], "stale_result");
  EXPECT_TRUE(ended[0].fields["elapsed_ms"].is_number_unsigned());
}

// A workspace question's history goes through the filter, with its journal line, before its media
// list is looked at: a failing filter is the refusal even when the media list is wrong as well.
TEST_F(StartTurn, TheHistoryFilterRunsBeforeTheMediaChecks) {
  auto set_preferences = [this](const std::string& payload) {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(locked.guard.connection().exec(
        "INSERT OR REPLACE INTO records(id, kind, payload) VALUES('preferences', 'preferences', '" + payload + "')"));
  };
  const std::string model = model_catalog::default_ai_model(Json::object());
  auto projector = ask_ai_models::projector_spec(model);
  ASSERT_FALSE(projector) << "the default model takes no media";
  // An answer without sources is dropped without a query; one whose recording lists a merge source
  // that is no JSON object text makes the filter's lineage query fail.
  const std::string memo_id = "44444444-4444-4444-8444-444444444444";
  {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(),
                                   Json{{"id", memo_id}, {"title", "Weekly sync"}, {"revision", 1}, {"status", "ready"},
                                        {"merge_sources", Json::array({"{not json"})}}));
  }
  // The answer cites no source, so the filter drops it and keeps the question, and intake goes on
  // to the media checks.
  const Json unsourced = Json::array({Json{{"role", "user"}, {"content", "Who?"}},
                                      Json{{"role", "assistant"}, {"content", "Ana."}}});
  // The answer cites the recording with the unreadable merge source, so the filter has to look up
  // its lineage and fails there.
  const Json sourced = Json::array(
      {Json{{"role", "user"}, {"content", "Who?"}},
       Json{{"role", "assistant"}, {"content", "Ana."}, {"sources", Json::array({Json{{"memo_id", memo_id}}})}}});
  struct Case {
    const char* name;
    Json history;
    Json attachments;
    bool multimodal;
    std::string error;  // empty: the filter's own text
    const char* outcome;
  };
  // The first two cases have a fault in both places, and the filter's error must win. In the last
  // two the filter succeeds, so the media error appears: first for the switch, then, with the
  // switch on, for the model.
  const Case cases[] = {
      {"a failing filter and a malformed list", sourced, Json::array({"clip-1", 7}), false, "", "failed"},
      {"a failing filter and media while switched off", sourced, Json::array({"clip-1"}), false, "", "failed"},
      {"a filtered history and media while switched off", unsourced, Json::array({"clip-1"}), false,
       std::string(ask_ai::kEnableMultimodal), "success"},
      {"a filtered history and media the model cannot take", unsourced, Json::array({"clip-1"}), true,
       projector.error().message, "success"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_preferences(c.multimodal ? R"({"id":"preferences","ask_ai_experimental_multimodal":true})"
                                 : R"({"id":"preferences"})");
    // Opened anew in each round, so the single journal line counted below belongs to this case
    // alone.
    runtime_journal::ScopedCapture journal;
    const std::string id = fmt::format("00000000-0000-4000-8000-0000000004{:02}", n++);
    Json req = request(id);
    req["history"] = c.history;
    req["attachments"] = c.attachments;
    auto refused = start(req, [](ask_ai::TurnContext&, const Json&) -> core::Result<Json> { return Json::object(); });
    ASSERT_FALSE(refused);
    if (c.error.empty()) {
      EXPECT_FALSE(refused.error().message.empty());
      // The filter's text is not fixed here, so the test rules out the two media errors that a
      // wrong order would produce.
      EXPECT_NE(refused.error().message, ask_ai::kAttachmentsInvalid);
      EXPECT_NE(refused.error().message, ask_ai::kEnableMultimodal);
    } else {
      EXPECT_EQ(refused.error().message, c.error);
    }
    std::vector<Json> filtered;
    for (const auto& e : journal.sink().entries())
      if (e.module == "ask_ai" && e.event == "history_filtered") filtered.push_back(e.fields);
    // The filter writes exactly one line whether it succeeds or fails, and the line carries the
    // run's id.
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["stage"], "validation");
    EXPECT_EQ(filtered[0]["outcome"], c.outcome);
    EXPECT_EQ(filtered[0]["attempt_id"], id);
    if (std::string(c.outcome) == "failed") {
      EXPECT_EQ(filtered[0]["reason_code"], "persistence");
    } else {
      // The history had two messages, and one of them, the answer without sources, was dropped.
      EXPECT_EQ(filtered[0]["count"], 1);
    }
    EXPECT_TRUE(events_->sent.empty());
  }
  set_preferences(R"({"id":"preferences"})");
}

// A turn reads its preferences and its chat history on a read connection beside the writer: a
// writer that a failed task left poisoned does not keep the question from its answer.
TEST_F(StartTurn, PreferencesAndChatHistoryAreReadBesideAPoisonedWriter) {
  const std::string memo_id = "33333333-3333-4333-8333-333333333333";
  {
    // Everything that needs the writer has to be saved now; after the next step it is poisoned.
    auto locked = workspace_database::lock_writer(state_->writer());
    // The summary tables, as the workspace open of the program creates them.
    ASSERT_TRUE(summaries::ensure_summary_tables(locked.guard.connection()));
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(),
                                   Json{{"id", memo_id}, {"title", "Weekly sync"}, {"revision", 1}, {"status", "ready"}}));
  }
  // The exception unwinds past the held guard, which marks the writer as poisoned. It must be
  // caught inside the thread, because one that leaves a thread function terminates the process.
  // The join makes sure that the poisoning is done before it is checked.
  std::thread([&] {
    try {
      auto held = workspace_database::lock_writer(state_->writer());
      throw std::runtime_error("a task failed while it held the writer");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(state_->writer().poisoned());

  const Json pair = Json::array({Json{{"role", "user"}, {"content", "Who books the venue?"}},
                                 Json{{"role", "assistant"},
                                      {"content", "Ana does."},
                                      {"sources", Json::array({Json{{"memo_id", memo_id}}})}}});
  // The expected history differs from the one sent: an answer whose recording still exists is
  // kept, but reaches the turn without its "sources".
  struct Case {
    const char* name;
    Json history;
    Json answered_history;
  };
  const Case cases[] = {
      {"no history", Json::array(), Json::array()},
      {"a workspace history whose sources still exist", pair,
       Json::array({Json{{"role", "user"}, {"content", "Who books the venue?"}},
                    Json{{"role", "assistant"}, {"content", "Ana does."}}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json req = request(fmt::format("00000000-0000-4000-8000-0000000002{:02}", n++));
    req["history"] = c.history;
    // Stays empty if the turn is not reached, which separates a refusal at intake from a turn that
    // got an empty history.
    std::optional<Json> answered;
    auto done = start(req, [&](ask_ai::TurnContext&, const Json& r) -> core::Result<Json> {
      answered = r["history"];
      return Json{{"answer", "Ana does."}};
    });
    // What counts is that the turn received its question. The command's own result is used for the
    // failure message alone, and is not required to be a success while the writer is poisoned.
    ASSERT_TRUE(answered) << c.name << ": " << (done ? std::string("ok") : done.error().message);
    EXPECT_EQ(*answered, c.answered_history) << c.name;
  }
}

TEST_F(StartTurn, TheProductionTurnWithoutItsModelEndsInOneErrorEventAfterItsStages) {
  // The production path uses the real gate, so the expected course depends on the machine. The
  // test asks the gate first and checks the matching branch.
  const auto gate = ask_ai_models::answer_model_capability_gate(model_catalog::default_ai_model(Json::object()), "ask_ai");
  if (!gate) {
    // A machine the capability gate refuses: the question is refused at intake, with no event.
    auto refused = production(request("00000000-0000-4000-8000-000000000002"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, gate.error().message);
    EXPECT_TRUE(events_->sent.empty());
    return;
  }
  auto done = production(request("00000000-0000-4000-8000-000000000002"));
  // With no model installed the answer fails after intake, and such a failure travels as an event
  // while the command itself succeeds.
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> types;
  // Folds each event into one word, such as "status:reading", or just "error" for one without a
  // stage, so that the whole order is compared at once.
  for (const auto& e : events_->sent)
    types.push_back(e["type"].get<std::string>() + (e.contains("stage") ? ":" + e["stage"].get<std::string>() : ""));
  EXPECT_EQ(types, (std::vector<std::string>{"status:received", "status:reading", "error"})) << events_->sent.back().dump();
  const std::string error = events_->sent.back()["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("not offered"), std::string::npos) << error;
}

TEST_F(StartTurn, ACloudConversationsLocalAnswerGoesThroughTheProgramsOwnGeneration) {
  // Installs the ports for the whole process, not just for this app, which is why they are emptied
  // again at the end.
  ask_ai_commands::install_cloud_local_answer(app_);
  const auto local = cloud_ai::installed_cloud_ports().local_answer;
  ASSERT_TRUE(local);
  std::atomic<int32_t> cancel{0};
  const std::vector<Json> messages{Json{{"role", "user"}, {"content", "What did we decide?"}}};
  // No answer model is installed here: the program's start-up says so, as for the assistant.
  auto answer = local(model_catalog::default_ai_model(Json::object()), "Be brief.", messages, cancel);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().message.empty());
  // The error must come from the program's attempt to start the model. A text with "subsystem" in
  // it would mean that the call did not get that far.
  EXPECT_EQ(answer.error().message.find("subsystem"), std::string::npos) << answer.error().message;

  cloud_ai::set_cloud_ports({});  // the ports hold this test's application
}

}  // namespace

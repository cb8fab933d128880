// The summary gate's second run: a summary whose model server died is run once more on a fresh
// server, never a third time, and a failure of a server that still runs is not run again. The
// working server is the stand-in language-model server, a real child of ours.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "diagnostic_bridge/sdk_start.h"
#include "pipeline/json_lookup.h"
#include "processing/service_internal.h"
#include "processing/tests/service_fixture.h"
#include "summaries/summary_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "summary_generation/tests/fake_llm_support.h"

namespace summary_gate_test {

using core::json::Value;
using pipeline::json_lookup::at;

// Drives the real processing service with scripted model servers and checks what the summary stage
// saves, journals and asks for. A test lists the Server handles it wants, ListedServers hands them
// out in order and counts the requests, and the fixture passes that object to the service in its
// parts. Most tests submit a job, wait until the service is idle, and then read the stored memo,
// the journal and the request counter. Server liveness, installed model files and hand-edited
// notes are varied one at a time, so a changed result can be tied to its cause.
constexpr const char* kMemo = "7c8d9eaf-b0c1-4d2e-9f30-7b8c9d0e1f2a";

// A model server handle; one that is not alive stands for a server that died under the call.
class Server final : public pipeline::SummaryServer {
 public:
  // The address and the liveness flag are independent: a handle can point at a working server and
  // still report itself dead, which is how the tests separate a lost server from a failed request.
  Server(std::string base, bool alive) : base_(std::move(base)), alive_(alive) {}
  std::string base_address() const override { return base_; }
  std::string access_key() const override { return "gate-key"; }
  uint64_t context_window() const override { return 16384; }
  // There is no process behind the handle, so stopping it only flips the flag; from then on
  // alive() answers false.
  void stop() override { alive_ = false; }
  bool alive() override { return alive_; }

 private:
  std::string base_;
  // Atomic so that stop() and alive() may be called from different threads.
  std::atomic<bool> alive_;
};

// Installed summary models whose servers are handed out in the order the test lists them.
class ListedServers final : public processing::SummaryModels {
 public:
  explicit ListedServers(std::vector<std::shared_ptr<pipeline::SummaryServer>> servers) : servers_(std::move(servers)) {}
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    return std::optional<pipeline::InstalledLlmRuntime>(pipeline::InstalledLlmRuntime{true, "cpu"});
  }
  core::Result<bool> model_files_installed(std::string_view) override { return files; }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view) override {
    return pipeline::AnswerModelEntry{true, true};
  }
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(
      std::string_view, const std::shared_ptr<std::atomic<int32_t>>&) override {
    // The counter rises before the bounds check, so `obtained` counts requests, including refused
    // ones. With two servers listed, a third request gets k = 2, fails with "no server left" and
    // leaves the counter at 3.
    const size_t k = static_cast<size_t>(obtained++);
    if (k >= servers_.size()) return core::fail("no server left");
    return servers_[k];
  }
  std::atomic<int> obtained{0};
  // A plain bool with no lock, so a test sets it before the service starts.
  bool files = true;  // the summary model's files are installed

 private:
  std::vector<std::shared_ptr<pipeline::SummaryServer>> servers_;
};

// A loopback address nothing listens on.
std::string closed_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which is why getsockname() has to read the address
  // back after bind().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The order matters: the descriptor is checked before bind() uses it, and the port is known only
  // after bind(). ADD_FAILURE marks the test failed but does not return, so the lines below still
  // run and close() needs its own check.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "no loopback port";
  // The socket was bound but never put into the listening state, so a connection to the port is
  // refused at once instead of hanging.
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The fake server's base URL can end in "/v1", while the handles here are given the bare address:
// "host:port/v1" becomes "host:port". The three characters are cut only when the suffix is there,
// so a bare address passes through unchanged.
std::string without_v1(std::string base) {
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

class SummaryGateTest : public processing_test::ServiceTest {
 protected:
  // Summarises the transcribed memo on `servers` and gives the number of retries journalled.
  size_t summarise(std::vector<std::shared_ptr<pipeline::SummaryServer>> servers) {
    // The fixture keeps its own reference, so a test can still read `obtained` after the service
    // has taken its parts.
    models = std::make_shared<ListedServers>(std::move(servers));
    processing::ServiceParts parts;
    parts.summary = models;
    // The callback may run on a service thread while the test thread reads `steps`, hence the lock
    // on both sides.
    parts.journal_processing = [this](const Value& saved) {
      std::lock_guard lock(events_mu);
      steps.push_back(at(saved, "/step"));
    };
    start(std::move(parts));
    Value memo = transcribed_memo(kMemo);
    memo["segments"] = Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}},
                                     {{"id", 1}, {"start", 4.0}, {"end", 8.0}, {"text", "Ana will book the venue."}}});
    save(memo);
    auto admitted = service->submit(kMemo, "generate", Value::object(), true);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns a count.
    EXPECT_TRUE(admitted) << (admitted ? "" : admitted.error().message);
    // The job has to be over before the journal is counted; a retry journalled later would be
    // missed.
    EXPECT_TRUE(idle());
    size_t retries = 0;
    // The summary engine journals its own retries of a chunk under the same event name.
    for (auto& e : journal.sink().events_named("stage_retry")) {
      // Only events of module "chain" for the summary stage are the gate's own retries; others are
      // passed over without being counted.
      if (e.module != "chain" || at(e.fields, "/stage") != "summary") continue;
      EXPECT_EQ(at(e.fields, "/reason_code"), "retry_scheduled");
      EXPECT_EQ(at(e.fields, "/outcome"), "retry");
      EXPECT_EQ(at(e.fields, "/memo_id"), kMemo);
      ++retries;
    }
    return retries;
  }
  // The size check catches a job that ended twice as well as one that never ended. With no record
  // the result is an empty object, which equals neither "failed" nor "complete", so the caller's
  // comparison fails too instead of indexing an empty list.
  Value outcome() {
    const auto ends = records("job_terminal", kMemo);
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? Value::object() : at(ends[0], "/outcome");
  }

  std::shared_ptr<ListedServers> models;
  std::vector<Value> steps;  // the "step" of every memo the job saved; guarded by events_mu
};

TEST_F(SummaryGateTest, AServerThatDiesTwiceFailsTheSummaryAfterOneRetry) {
  const std::string base = closed_address();
  // Three handles are listed although two are expected to be used. The third would be available to
  // a third run, so the count of 2 shows that the gate stopped by itself and not because the list
  // ran out.
  EXPECT_EQ(summarise({std::make_shared<Server>(base, false), std::make_shared<Server>(base, false),
                       std::make_shared<Server>(base, false)}),
            1u);
  EXPECT_EQ(models->obtained.load(), 2) << "the stage runs twice, not a third time";
  EXPECT_TRUE(journal.sink().events_named("summary_server_lost").empty()) << "the loss shows as the one retry";
  EXPECT_EQ(outcome(), "failed");
  const Value memo = load(kMemo);
  // The failed summary must leave the transcript as it was; only the error text tells the person
  // what happened.
  EXPECT_EQ(at(memo, "/segments/1/text"), "Ana will book the venue.");
  EXPECT_EQ(at(memo, "/error"), "The local AI runtime could not start. Try again.") << memo.dump();
}

TEST_F(SummaryGateTest, AFailureOfAServerThatStillRunsIsNotRetried) {
  // The connection is refused just as in the test above, and only the liveness flag differs. A
  // second handle is ready, so a wrong retry would show as `obtained` = 2.
  EXPECT_EQ(summarise({std::make_shared<Server>(closed_address(), true), std::make_shared<Server>(closed_address(), true)}),
            0u);
  EXPECT_EQ(models->obtained.load(), 1);
  EXPECT_TRUE(journal.sink().events_named("summary_server_lost").empty());
  EXPECT_EQ(outcome(), "failed");
}

TEST_F(SummaryGateTest, TheRetryOnAFreshServerSavesTheSummary) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]}],"title":"Launch plan"})";
  // The scripted chats stream the notes JSON, an action line and a headed text, each closed by a
  // "stop" finish. The server is local to the test and so outlives both runs, since summarise()
  // waits for the job.
  summary_test::FakeLlmServer llm(
      data,
      Value::array({Value{{"lines", {summary_test::sse_delta(notes), summary_test::sse_finish("stop")}}},
                    Value{{"lines", {summary_test::sse_delta("- Ana books the venue"), summary_test::sse_finish("stop")}}},
                    Value{{"lines", {summary_test::sse_delta("## Launch\nThe launch moves to May."),
                                     summary_test::sse_finish("stop")}}}}),
      16384);
  const std::string base = without_v1(llm.base_url());
  // Both handles carry the same working address, so the retry here comes from the first one
  // reporting itself dead and not from a refused connection.
  EXPECT_EQ(summarise({std::make_shared<Server>(base, false), std::make_shared<Server>(base, true)}), 1u);
  EXPECT_EQ(models->obtained.load(), 2);
  EXPECT_EQ(outcome(), "complete");
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete") << memo.dump();
  EXPECT_EQ(at(memo, "/step"), "Summary saved");
  // The memo shows the stage's own steps from the start, none of the gate's making.
  std::lock_guard lock(events_mu);
  // Without this check the loop below would pass on an empty list.
  EXPECT_FALSE(steps.empty());
  for (const Value& step : steps) EXPECT_NE(step, "Generating summary");
}

// A mind map's transcript lines name each speaker as the recording shows them: an assigned name
// trimmed, and a blank one as the speaker's numbered label.
TEST_F(SummaryGateTest, AMindMapNamesEachSpeakerAsTheRecordingShowsThem) {
  // One empty reply is enough, because the test reads the prompts that were sent and does not
  // assert how the job ended.
  summary_test::FakeLlmServer llm(
      data, Value::array({Value{{"lines", {summary_test::sse_delta("{}"), summary_test::sse_finish("stop")}}}}), 16384);
  models = std::make_shared<ListedServers>(
      std::vector<std::shared_ptr<pipeline::SummaryServer>>{std::make_shared<Server>(without_v1(llm.base_url()), true)});
  processing::ServiceParts parts;
  parts.summary = models;
  start(std::move(parts));
  Value memo = transcribed_memo(kMemo);
  // The second label is padded with spaces while its key in `speaker_names` is not, so the
  // expected lines also depend on the label being trimmed. "  Ana  " becomes "Ana"; the name made
  // of blanks gives way to "Speaker 2".
  memo["segments"] = Value::array(
      {{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}, {"speaker", "SPEAKER_00"}},
       {{"id", 1}, {"start", 4.0}, {"end", 8.0}, {"text", "Ana will book the venue."}, {"speaker", " SPEAKER_01 "}}});
  memo["speaker_names"] = {{"SPEAKER_00", "  Ana  "}, {"SPEAKER_01", "   "}};
  save(memo);
  {
    // The mind map job names an existing summary, so "s-map" is stored first. The inner block
    // releases the writer before the job is submitted, as the job needs it.
    Value stored = load(kMemo);
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(summaries::store_generated_summary(
        g->connection(), stored,
        Value{{"id", "s-map"}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
  }
  auto admitted = service->submit(kMemo, "mindmap", Value{{"summary_id", "s-map"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  std::string prompts;
  for (const Value& r : llm.requests()) prompts += r.dump();
  // Fatal, so that a job which never sent a transcript stops here with the prompts printed,
  // instead of failing on the two line checks below.
  ASSERT_NE(prompts.find("Transcript:"), std::string::npos) << prompts;
  EXPECT_NE(prompts.find("[0] (Ana) 0.0s: The launch moves to May."), std::string::npos) << prompts;
  EXPECT_NE(prompts.find("[1] (Speaker 2) 4.0s: Ana will book the venue."), std::string::npos) << prompts;
}

// A summary whose model is not installed waits for it, unless nothing in the transcript can be
// summarised: then the gate runs without a model and no server is asked for.
TEST_F(SummaryGateTest, OnlyATranscriptWorthSummarisingWaitsForAMissingModel) {
  constexpr const char* kTask = "8d9eafb0-c1d2-4e3f-9a41-8c9d0e1f2a3c";
  struct Case {
    const char* name;
    bool eligible;
    bool waits;
  };
  const Case cases[] = {{"worth summarising", true, true}, {"nothing to summarise", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same memo id, so stage ends left from the first would be counted in the
    // second.
    journal.sink().clear();
    // The diagnostic event the summary stage sends once it runs.
    std::atomic<int> requested{0};
    // The tap holds a reference to `requested`, which is declared before it and is therefore
    // destroyed after it.
    diagnostic_bridge::ScopedEventTap tap([&](const diagnostic_sdk::EventInput& e, const std::optional<diagnostic_sdk::ReportPlan>&) {
      if (e.module == "summary" && e.event == "requested") ++requested;
    });
    // With no servers listed, a request would be refused but still counted, so the later check for
    // 0 covers attempts too.
    models = std::make_shared<ListedServers>(std::vector<std::shared_ptr<pipeline::SummaryServer>>{});
    models->files = false;
    processing::ServiceParts parts;
    parts.summary = models;
    start(std::move(parts));
    Value memo = transcribed_memo(kMemo);
    // The memo is stored as if its job had already reached the summary: it has a generation of its
    // own and needs no speech recognition.
    memo["status"] = "summarizing";
    memo["generation"] = {{"id", kTask}, {"log_attempt_id", "a1"}, {"needs_asr", false}};
    if (!c.eligible) memo["segments"][0]["recognition"] = {{"summary_eligible", false}};
    save(memo);
    // The job is built by hand and its body called directly, without submit(), so the result can
    // be read as soon as the call returns. Its task and attempt ids repeat those in the memo's
    // generation.
    pipeline::ProcessingJob job;
    job.memo_id = kMemo;
    job.mode = "generate";
    job.request = Value{{"task_id", kTask}, {"attempt_id", "a1"}, {"expected_revision", 2}, {"source_revision", 2},
                        {"summary_requested", true}, {"source_complete", false}};
    (void)processing::run_job_body(*service, job);
    const Value after = load(kMemo);
    // Comparing two booleans checks both directions: the first case must be waiting, the second
    // must not be.
    EXPECT_EQ(at(after, "/auto_processing/summary") == "waiting-model", c.waits) << after.dump();
    EXPECT_EQ(models->obtained.load(), 0);
    std::vector<Value> waits;
    for (const Value& e : stage_ends("summary", kMemo))
      if (e["outcome"] == "wait") waits.push_back(e["reason_code"]);
    EXPECT_EQ(waits, c.waits ? std::vector<Value>{"wait_model"} : std::vector<Value>{});
    // A waiting summary sends no "requested" event; the other case must send at least one, which
    // shows that the stage ran without a model.
    EXPECT_EQ(requested.load() == 0, c.waits) << "the summary stage ran";
  }
}

// "Transcribe again" on a recording whose automatic notes follow each transcript: notes the person
// edited stay in place (the summary stage is skipped with its reason and the model never asked),
// while notes the program wrote itself are written again from the new transcript.
TEST_F(SummaryGateTest, ANewTranscriptKeepsNotesThePersonEdited) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"Hello there.","topic":"Greeting"}]}],"title":"Greeting"})";
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "edited by hand" : "written by the program");
    const std::string notes_id = edited ? "notes-edited" : "notes-plain";
    journal.sink().clear();
    // Each round has its own directory, so the fake server of the second round does not share
    // files with the first.
    vtest::TempDir llm_dir;
    summary_test::FakeLlmServer llm(
        llm_dir,
        Value::array({Value{{"lines", {summary_test::sse_delta(notes), summary_test::sse_finish("stop")}}},
                      Value{{"lines", {summary_test::sse_delta("- Say hello"), summary_test::sse_finish("stop")}}},
                      Value{{"lines", {summary_test::sse_delta("## Greeting\nHello there."), summary_test::sse_finish("stop")}}}}),
        16384);
    models = std::make_shared<ListedServers>(
        std::vector<std::shared_ptr<pipeline::SummaryServer>>{std::make_shared<Server>(without_v1(llm.base_url()), true)});
    processing::ServiceParts parts;
    parts.summary = models;
    start(std::move(parts));
    Value memo = transcribed_memo(kMemo);
    save(memo);
    {
      auto g = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(g);
      // "Write notes automatically" is on.
      ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                  Value{{"id", "preferences"}, {"auto_summarize", true}}));
      ASSERT_TRUE(summaries::store_generated_summary(
          g->connection(), memo, Value{{"id", notes_id}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
      if (edited) {
        // The edit changes the stored document itself: new text, the edited marks and a higher
        // revision under the same id. The other round leaves the generated document untouched.
        Value doc = summaries::load_summary(g->connection(), kMemo, notes_id).value();
        doc["markdown"] = "## Plan\n\nThe launch moves to May; Ana books the venue.\n";
        doc["edited"] = true;
        doc["provenance"] = Value{{"user_edited", true}};
        doc["revision"] = 2;
        ASSERT_TRUE(summaries::update_summary_payload(g->connection(), doc));
      }
    }
    auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"confirm", true}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value after = load(kMemo);
    EXPECT_EQ(at(after, "/status"), "ready") << after.dump();
    EXPECT_EQ(at(after, "/segments/0/text"), "hello there") << after.dump();
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    const auto selected = summaries::read_selected_summary_id(g->connection(), kMemo).value();
    // Fatal, because the checks below dereference the id.
    ASSERT_TRUE(selected);
    std::vector<Value> skipped;
    for (const Value& e : stage_ends("summary", kMemo))
      if (e["outcome"] == "skipped") skipped.push_back(e["reason_code"]);
    if (edited) {
      EXPECT_EQ(*selected, notes_id);
      EXPECT_EQ(at(summaries::load_summary(g->connection(), kMemo, notes_id).value(), "/markdown"),
                "## Plan\n\nThe launch moves to May; Ana books the venue.\n");
      // A working server was listed in this round as well, so 0 means that it was never asked for.
      EXPECT_EQ(models->obtained.load(), 0);
      EXPECT_EQ(skipped, std::vector<Value>{"edited_notes_kept"});
      EXPECT_EQ(at(after, "/auto_processing/summary"), "off");
    } else {
      // The rewritten notes are stored under a new id, and the selection moves to them.
      EXPECT_NE(*selected, notes_id);
      EXPECT_EQ(models->obtained.load(), 1);
      EXPECT_EQ(at(after, "/auto_processing/summary"), "complete") << after.dump();
    }
    // The writer is given back before shutdown(), so the service is not stopped while this thread
    // still holds it. The shutdown in turn comes before the end of the round, where the fake
    // server is destroyed.
    g->release();
    service->shutdown();
    service.reset();
    // The next round starts a new service, so it gets a fresh AI service and more queued speech
    // scans for its transcription.
    ai = std::make_shared<pipeline::AiService>();
    processing_test::queue_speech_scans(*detector, 8);
  }
}

}  // namespace summary_gate_test

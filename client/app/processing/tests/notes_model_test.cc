// The local notes call against the stand-in language-model server (a real child on loopback) and
// the check of the notes it returns.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "journal_support.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "pipeline/json_lookup.h"
#include "processing/notes_model.h"
#include "processing/summary_host.h"
#include "summary_generation/summary_orderings.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace {

using core::json::Value;
using pipeline::json_lookup::at;
using summary_test::sse_delta;
using summary_test::sse_finish;

// The fixture saves its memo record under this id and job_ carries it too. kTask is both the
// task_id of the request and the generation id of the saved memo, so the job and the stored memo
// agree on who owns the work.
constexpr const char* kMemo = "3d2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
constexpr const char* kTask = "8e1f0c2a-4b5d-4c6e-9f70-1a2b3c4d5e6f";
// The trailing space matters: the tests append the description directly and compare the start of
// the system message with the result.
constexpr const char* kPrefix = "You are a careful audio note-taking assistant. Create ";

// Every reading of the monotonic clock is 600 ms after the one before, so a stream of lines
// crosses whole seconds without waiting.
class SteppingClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  // The counter is raised before it is used, so the first reading is 600 ms and the second 1200
  // ms; two readings in a row are less than a second apart, but any three span more than one.
  MonoTime mono_now() const override { return MonoTime(std::chrono::milliseconds(600 * ++ticks_)); }
  // Returns at once and reports success, so code that sleeps on this clock costs the test no real
  // time.
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* = nullptr) const override { return true; }

 private:
  // Mutable because the clock's methods are const and each reading still has to count; atomic so
  // that readings from several threads neither race nor repeat a value.
  mutable std::atomic<int64_t> ticks_{0};
};

// Members of `extra` replace defaults of the same name, and an empty object leaves just the two
// defaults.
Value request_with(Value extra) {
  Value r{{"task_id", kTask}, {"model_identity", "qwen3.5-4b"}};
  r.update(extra);
  return r;
}

// The single key point cites segment 0, so a later structure check keeps the citation only if 0 is
// among the allowed ids. The streaming test cuts this text after 20 bytes, which falls inside the
// summary string: `{"summary":"We agree` and then `d."` with the rest.
const std::string kNotes =
    R"({"summary":"We agreed.","mindmap":{"label":"Plan","children":[]},"key_points":[{"text":"Ship","segment_ids":[0]}]})";

class NotesModelTest : public ::testing::Test {
 protected:
  // The memo has to be stored before a test calls the model, because the call writes its step text
  // into that record. A constructor cannot use the ASSERT macros, so a workspace that fails to
  // open is recorded as a failure and the process aborts; going on would dereference the empty
  // ws_.
  NotesModelTest() {
    auto opened = workspace::Workspace::open(ws_dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    ws_.emplace(std::move(*opened));
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    // The short-circuit keeps save_record from running without a writer lock.
    if (!g || !workspace_database::save_record(
                  g->connection(), "memo",
                  Value{{"id", kMemo}, {"status", "summarizing"}, {"generation", {{"id", kTask}}}}))
      ADD_FAILURE() << "memo not saved";
    job_.memo_id = kMemo;
    job_.request = request_with(Value::object());
  }
  // Reads the record afresh from the database, so a test sees what was really stored. A failed
  // lock or load gives an empty object rather than an error, so callers have to check that a field
  // has the type they expect before they read it.
  Value memo() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    if (!g) return Value::object();
    auto m = workspace_database::load_record(g->connection(), "memo", kMemo);
    return m ? *m : Value::object();
  }
  // Runs one call with the fixture's job, workspace writer and stepping clock. State therefore
  // carries over between calls in one test: a cancel flag set on job_ affects each later call.
  core::Result<Value> call(const summary_test::FakeLlmServer& server, std::string source = "Transcript:\n[0] ship it",
                           bool mind_map = true) {
    processing::NotesCall c;
    c.base_url = server.base_url();
    c.options = Value{{"template", "meeting"}};
    c.source = std::move(source);
    c.step_label = "Writing notes 1/1";
    c.include_mind_map = mind_map;
    c.timeout = std::chrono::seconds(30) * vtest::kTimeScale;  // a 17 MB answer is read whole in the slow trees too
    return processing::run_local_summary_model(ws_->writer(), job_, c, clock_);
  }
  // One scripted reply, sent as raw stream lines. The server takes an array of such replies and
  // gives them out one per request, in order.
  Value answer(std::vector<std::string> lines) { return Value{{"lines", Value(lines)}}; }
  // `count` copies of `fill` in a line the fake server spells out, between `prefix` and `suffix`.
  static Value long_line(const std::string& prefix, char fill, size_t count, const std::string& suffix = "") {
    // Only the count crosses to the server, not the bytes, so a 16 MiB line is described by four
    // short members.
    return Value{{"prefix", prefix}, {"fill", std::string(1, fill)}, {"count", count}, {"suffix", suffix}};
  }
  // A delta line whose content is `count` copies of `fill`.
  static Value long_delta(char fill, size_t count) {
    // Encodes a one-character delta and splits it at that character, which leaves the JSON before
    // and after the content as prefix and suffix. This needs an envelope with no '|' ahead of the
    // content. `fill` is inserted after encoding, so it must be a character that JSON does not
    // escape; a quote would break the line.
    const std::string around = sse_delta("|");
    const size_t cut = around.find('|');
    return long_line(around.substr(0, cut), fill, count, around.substr(cut + 1));
  }

  // Permits only addresses that start with the loopback host and a port separator, which is where
  // the fake servers listen. As a fixture member it stays in force for the whole test, unless a
  // test enters a narrower scope of its own.
  summary_generation::SummaryScope scope_ =
      summary_generation::SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
  runtime_journal::ScopedCapture journal_;
  // Members are destroyed in reverse order, so ws_dir_ has to stay above ws_: the workspace is
  // then closed while its directory object still exists. dir_ is kept apart for the fake servers.
  vtest::TempDir ws_dir_, dir_;
  // Optional because the workspace comes from a call that can fail, made in the constructor's body
  // after the members have been built.
  std::optional<workspace::Workspace> ws_;
  SteppingClock clock_;
  pipeline::ProcessingJob job_;
};

TEST_F(NotesModelTest, TheSystemMessageFollowsTemplateLanguageAndMindMap) {
  struct Case {
    const char* name;
    Value options;
    Value language;
    std::string description;
    std::string language_text;
  };
  const std::string dominant = "the dominant language of the source transcript";
  // Language "auto" in either case, blanks and null all fall back to the dominant language. "
  // French " is trimmed: the expected text is "French. ", with the full stop right after the name,
  // so a space left in place would fail the comparison.
  const std::vector<Case> cases = {
      {"custom prompt", {{"template", "custom"}, {"custom_prompt", "pirate notes"}}, "auto", "pirate notes", dominant},
      {"custom without prompt", {{"template", "custom"}}, "AUTO", "general audio notes", dominant},
      {"unknown template", {{"template", "poetry"}}, "  ", "meeting notes with decisions, explicit actions and risks",
       dominant},
      {"no template", Value::object(), nullptr, "meeting notes with decisions, explicit actions and risks", dominant},
      {"lecture", {{"template", "lecture"}}, " French ", "lecture notes with concepts and definitions", "French. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = processing::notes_system_message(request_with({{"language", c.language}}), c.options, true);
    EXPECT_TRUE(m.starts_with(std::string(kPrefix) + c.description + " in " + c.language_text)) << m;
    // Comparing the two booleans checks both directions: the quoted word "auto" must appear when
    // the dominant language is used and must be absent when a language is named.
    EXPECT_EQ(m.find("\"auto\"") != std::string::npos, c.language_text == dominant);
  }
  const Value r = request_with({{"language", "en"}});
  const std::string with_map = processing::notes_system_message(r, Value::object(), true);
  const std::string without = processing::notes_system_message(r, Value::object(), false);
  EXPECT_NE(with_map.find("Include one concise mind map"), std::string::npos);
  // The example structure is serialised JSON with its keys in alphabetical order, so "children"
  // comes before "label" here although a reader might expect the label first.
  EXPECT_NE(with_map.find(R"("mindmap":{"children":[{"children":[],"label":"Branch","segment_ids":[0]}])"), std::string::npos);
  EXPECT_NE(without.find("These are intermediate notes. Do not include a mind map."), std::string::npos);
  EXPECT_EQ(without.find("\"mindmap\""), std::string::npos);
  // Matching the end of the message pins the whole example structure and also shows that nothing
  // is appended after it.
  EXPECT_TRUE(without.ends_with(
      R"(with this structure: {"actions":[{"due":"Not specified","owner":"Not specified","segment_ids":[0],"text":"Explicit action"}],)"
      R"("chapters":[{"segment_ids":[0],"title":"Topic"}],"key_points":[{"segment_ids":[0],"text":"Point"}],)"
      R"("summary":"Short Markdown paragraphs","title":"Concise, descriptive title of the summary"})"))
      << without;

  // include_mind_map is not set here, so this body shows the default of no mind map and its limit
  // of 1800 tokens; switching it on below raises the limit to 2600.
  processing::NotesCall call;
  call.source = "src";
  auto body = core::json::parse(processing::notes_request_body(r, call));
  ASSERT_TRUE(body);
  EXPECT_EQ(at(*body, "/max_tokens"), 1800);
  EXPECT_EQ(at(*body, "/model"), "qwen3.5-4b");
  EXPECT_EQ(at(*body, "/stream"), true);
  EXPECT_EQ(at(*body, "/temperature"), 0.2);
  EXPECT_EQ(at(*body, "/response_format/type"), "json_object");
  EXPECT_EQ(at(*body, "/chat_template_kwargs/enable_thinking"), false);
  EXPECT_EQ(at(*body, "/messages/0/role"), "system");
  // The whole message object is compared, so an additional member would fail as well as a wrong
  // one.
  EXPECT_EQ(at(*body, "/messages/1"), Value({{"content", "src"}, {"role", "user"}}));
  call.include_mind_map = true;
  // A request without a model_identity still gives a body with a model member, holding an empty
  // string.
  body = core::json::parse(processing::notes_request_body(Value::object(), call));
  ASSERT_TRUE(body);
  EXPECT_EQ(at(*body, "/max_tokens"), 2600);
  EXPECT_EQ(at(*body, "/model"), "");
}

TEST_F(NotesModelTest, TheAnswerIsStreamedAndItsNotesParsed) {
  // The stream mixes in a comment line, a blank line, an event without choices and an end marker
  // padded with spaces, none of which may upset the reader. The deltas join up as "Here you go: ",
  // kNotes and " Enjoy!", so parsing works only if the text around the outer braces is dropped.
  summary_test::FakeLlmServer server(
      dir_, Value::array({answer({": a comment", "", sse_delta("Here you go: "), "data: {\"id\":\"no choices\"}",
                                  sse_delta(kNotes.substr(0, 20)), sse_delta(kNotes.substr(20)), sse_delta(" Enjoy!"),
                                  sse_finish("stop"), "data:   [DONE]  ", sse_delta("after the end")})}));
  auto notes = call(server);
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(at(*notes, "/summary"), "We agreed.");
  EXPECT_EQ(at(*notes, "/key_points/0/text"), "Ship");
  // The growing answer was shown as the step text.
  const Value stored = memo();
  const Value& step = at(stored, "/step");
  ASSERT_TRUE(step.is_string()) << stored.dump();
  // The progress text is the call's step_label followed by a running size. Only its two ends are
  // checked, because the number in between depends on when the last update was written.
  EXPECT_TRUE(step.get<std::string>().starts_with("Writing notes 1/1 · ")) << step;
  EXPECT_TRUE(step.get<std::string>().ends_with(" characters")) << step;

  const Value requests = server.requests();
  ASSERT_TRUE(requests.is_array());
  ASSERT_EQ(requests.size(), 1u);
  auto body = core::json::parse(at(requests[0], "/body").get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(at(*body, "/messages/1/content"), "Transcript:\n[0] ship it");
  EXPECT_EQ(journal_.sink().events_named("model_call_terminal").size(), 1u);
  EXPECT_EQ(processing_test::refused_records(journal_.sink()), std::vector<std::string>{});
}

TEST_F(NotesModelTest, TheMindMapCallReachesTheDiagnosticBridgeAsAModelCall) {
  diagnostic_bridge::testing::BridgeCapture bridge;
  summary_test::FakeLlmServer server(
      dir_, Value::array({answer({sse_delta(kNotes), sse_finish("stop")}), Value{{"status", 500}}}));
  // The first call uses up the good answer and the second gets the 500, so the order of these two
  // lines decides the order of the events checked below.
  ASSERT_TRUE(call(server));
  ASSERT_FALSE(call(server));

  const auto events = bridge.events();
  // Fatal on a mismatch, because the checks after the loop index events 0 to 3 directly.
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& e : events) {
    // A started event carries no status, so it reads "model_call/started -", while the end of a
    // good call reads "model_call/finished succeeded". The HTTP 500 is classed as "other".
    seen.push_back(e.input.module + "/" + e.input.event + " " + e.input.field_values.value("status", "-"));
    // The kind follows from call() asking for a mind map by default.
    EXPECT_EQ(e.input.field_values["kind"], "mindmap");
    EXPECT_EQ(e.input.field_values["model"], "qwen3.5-4b");
    EXPECT_EQ(e.input.correlation.task_id, kTask);
    EXPECT_EQ(e.input.correlation.memo_id, kMemo);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"model_call/started -", "model_call/finished succeeded",
                                            "model_call/started -", "model_call/failed other"}));
  // Each call's start and end share one attempt id; the failure asks for a report.
  EXPECT_EQ(events[0].input.correlation.attempt_id, events[1].input.correlation.attempt_id);
  EXPECT_EQ(events[2].input.correlation.attempt_id, events[3].input.correlation.attempt_id);
  EXPECT_NE(events[0].input.correlation.attempt_id, events[2].input.correlation.attempt_id);
  EXPECT_FALSE(events[1].plan.has_value());
  EXPECT_TRUE(events[3].plan.has_value());
}

TEST_F(NotesModelTest, FailuresOfTheCallAreNamed) {
  struct Case {
    const char* name;
    Value answer;
    std::string error;  // a prefix
  };
  const std::string notes = kNotes;
  // Complete notes are still refused when the finish reason is "length" or no finish arrives. "}
  // then {" has both braces but in the wrong order, so it counts as incomplete rather than as no
  // JSON. The long line is 6 + 16,777,216 bytes. The long answer is 17 deltas of 1,048,576 bytes,
  // 17,825,792 in all; each of its lines is far shorter than the refused one, so it is the total
  // that trips.
  const std::vector<Case> cases = {
      {"output limit", answer({sse_delta(notes), sse_finish("length")}), std::string(processing::kOutputLimitReached)},
      {"no finish", answer({sse_delta(notes)}), std::string(processing::kStoppedBeforeCompleting)},
      {"empty", answer({sse_finish("stop")}), std::string(processing::kStoppedBeforeCompleting)},
      {"no JSON", answer({sse_delta("sorry"), sse_finish("stop")}), std::string(processing::kNoJson)},
      {"brace order", answer({sse_delta("} then {"), sse_finish("stop")}), std::string(processing::kIncompleteJson)},
      {"invalid notes", answer({sse_delta("{\"summary\": }"), sse_finish("stop")}),
       "The local model returned invalid structured notes: "},
      {"invalid stream", answer({"data: {not json"}), "Invalid local model stream: "},
      // A misbehaving server is bounded: one line, and the whole answer.
      {"line too long", Value{{"lines", {long_line("data: ", 'x', 16u << 20)}}}, std::string(processing::kLineTooLong)},
      {"answer too long", Value{{"lines", Value(std::vector<Value>(17, long_delta('a', 1u << 20)))}},
       std::string(processing::kAnswerTooLong)},
      {"server error", Value{{"status", 500}}, "HTTP status server error (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, scripted with that one answer, so no reply is left over for the
    // next case.
    summary_test::FakeLlmServer server(dir_, Value::array({c.answer}));
    auto notes_result = call(server);
    ASSERT_FALSE(notes_result);
    EXPECT_TRUE(notes_result.error().message.starts_with(c.error)) << notes_result.error().message;
  }
  // journal_ collects over the whole loop, so a failure path that ended without a terminal event,
  // or with two, would throw the total off.
  EXPECT_EQ(journal_.sink().events_named("model_call_terminal").size(), cases.size());
  EXPECT_EQ(processing_test::refused_records(journal_.sink()), std::vector<std::string>{});
}

TEST_F(NotesModelTest, NothingIsSentOverBudgetOrWithoutPermissionAndACancelStopsTheStream) {
  summary_test::FakeLlmServer server(dir_, Value::array({answer({sse_delta(kNotes), sse_finish("stop")})}));
  // 9000 bytes of system message, 1800 tokens: 5000 bytes of source fit, 5100 do not.
  const std::string base = processing::notes_system_message(job_.request, {{"template", "custom"}, {"custom_prompt", ""}}, false);
  // The subtraction below is unsigned: with a base above 9000 it would wrap to a huge length
  // instead of going negative.
  ASSERT_LT(base.size(), 9000u);
  processing::NotesCall c;
  c.base_url = server.base_url();
  c.options = {{"template", "custom"}, {"custom_prompt", std::string(9000 - base.size(), 'x')}};
  ASSERT_EQ(processing::notes_system_message(job_.request, c.options, false).size(), 9000u);
  c.step_label = "Writing notes";
  c.source = std::string(5100, 's');
  auto over = processing::run_local_summary_model(ws_->writer(), job_, c, clock_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, processing::kContextBudgetExceeded);
  // No request has arrived, so the budget is checked before anything is sent. With only 100 bytes
  // less source the same call goes through, which puts the limit between the two sizes.
  EXPECT_EQ(server.requests().size(), 0u);
  c.source = std::string(5000, 's');
  EXPECT_TRUE(processing::run_local_summary_model(ws_->writer(), job_, c, clock_));
  EXPECT_EQ(server.requests().size(), 1u);

  {
    // The scope has to be held in a named local: it refuses every address until the block ends,
    // whereas a temporary would be gone before the call. The request count stays at 1, so the
    // refusal comes before any sending.
    auto refuse = summary_generation::SummaryScope::enter({}, [](std::string_view) { return false; });
    auto refused = call(server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Local model request failed: The local AI runtime could not start. Try again.");
    EXPECT_EQ(server.requests().size(), 1u);
  }

  // Left to the end because the flag stays set on the shared job_. It is already set when the call
  // begins, and the call reports the cancellation rather than a server or stream error.
  job_.cancel->store(pipeline::kJobCancelled);
  auto cancelled = call(server);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Processing cancelled");
}

// The summary stage's host sends mind-map notes to the server it obtained for the stage.
class StandInServer final : public pipeline::SummaryServer {
 public:
  explicit StandInServer(std::string base) : base_(std::move(base)) {}
  std::string base_address() const override { return base_; }
  std::string access_key() const override { return ""; }
  uint64_t context_window() const override { return 4096; }
  // Does nothing because the child process belongs to the FakeLlmServer in the test; ending this
  // handle leaves that server running.
  void stop() override {}
  bool alive() override { return true; }

 private:
  std::string base_;
};

// Reports models as installed and hands out a new handle to the same address on each request,
// whatever the model name or cancel flag. That leaves the host's own routing as the thing under
// test.
class StandInModels final : public processing::SummaryModels {
 public:
  explicit StandInModels(std::string base) : base_(std::move(base)) {}
  // A successful result that holds no runtime, which is different from an error.
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override { return std::nullopt; }
  core::Result<bool> model_files_installed(std::string_view) override { return true; }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view) override {
    return pipeline::AnswerModelEntry{true, true};
  }
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(std::string_view, const std::shared_ptr<std::atomic<int32_t>>&) override {
    return std::shared_ptr<pipeline::SummaryServer>(std::make_shared<StandInServer>(base_));
  }

 private:
  std::string base_;
};

// Offers no estimate, never revises a total and drops the samples, so no timing history can
// influence the host.
class NoHistory final : public pipeline::SummaryEtaHistory {
 public:
  std::optional<pipeline::SummaryEstimate> estimate(const pipeline::SummaryEtaKey&, uint64_t) override {
    return std::nullopt;
  }
  bool revise_total(pipeline::SummaryRevisionState&, double, double) override { return false; }
  void record_sample(const pipeline::SummaryEtaKey&, uint64_t, uint64_t) override {}
};

TEST_F(NotesModelTest, TheSummaryHostSendsNotesToTheServerItObtained) {
  summary_test::FakeLlmServer server(dir_, Value::array({answer({sse_delta(kNotes), sse_finish("stop")})}));
  std::string base = server.base_url();
  base.resize(base.size() - 3);  // the server handle's address has no "/v1"
  processing::ServiceParts parts;
  // The lambda captures the fixture and reads ws_ when it is called. That holds because the
  // service is a local of the test and is gone before the fixture's members.
  parts.writer = [this] { return &ws_->writer(); };
  processing::ProcessingService service(std::make_shared<pipeline::AiService>(), std::move(parts));
  // models and history are declared before the host that is given them, so they are destroyed
  // after it.
  StandInModels models(base);
  NoHistory history;
  processing::ServiceSummaryHost host(service, ws_->writer(), models, history, &job_);
  const Value settings{{"template", "lecture"}, {"model_identity", "qwen3.5-4b"}};

  // The same call with the same arguments succeeds below, so the missing server is the only reason
  // for this failure. The request count of 1 at the end shows that this attempt sent nothing.
  auto early = host.run_local_notes_model(settings, "prompt", "Writing notes 1/1", true);
  ASSERT_FALSE(early);  // no server was obtained yet
  ASSERT_TRUE(host.obtain_server("qwen3.5-4b"));
  auto notes = host.run_local_notes_model(settings, "prompt", "Writing notes 1/1", true);
  ASSERT_TRUE(notes) << notes.error().message;
  // The allowed set {0} matches the one segment that kNotes cites, so the citation survives the
  // check.
  auto clean = host.validate_notes_structure(*notes, {0});
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_EQ(at(*clean, "/key_points/0/segment_ids"), Value::array({0}));

  const Value requests = server.requests();
  ASSERT_TRUE(requests.is_array());
  ASSERT_EQ(requests.size(), 1u);
  auto body = core::json::parse(at(requests[0], "/body").get<std::string>());
  ASSERT_TRUE(body);
  // 2600 is the limit for a call with a mind map, so the host passed on its last argument.
  EXPECT_EQ(at(*body, "/max_tokens"), 2600);
  const Value& system = at(*body, "/messages/0/content");
  ASSERT_TRUE(system.is_string());
  EXPECT_TRUE(system.get<std::string>().starts_with(std::string(kPrefix) + "lecture notes")) << system;
}

TEST(NotesStructure, TheNotesAreRebuiltFromWhatTheTranscriptCanCite) {
  const std::set<uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The notes must be an object with a string summary and a mindmap. The four values miss the
  // mindmap, have a number as summary, miss the summary and are no object at all, and all four
  // give the same message.
  for (const Value& bad : {Value{{"summary", "s"}}, Value{{"summary", 3}, {"mindmap", Value::object()}},
                           Value{{"mindmap", Value::object()}}, Value("text")}) {
    auto r = processing::validate_notes_structure(bad, ids);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, processing::kInvalidNotesStructure);
  }

  Value points = Value::array();
  // Point i cites segment i. The first thirty points, p0 to p29, are kept; of those only p1 to p10
  // cite an id in the set, and p0 stays with an empty citation list instead of being dropped.
  for (int i = 0; i < 40; ++i) points.push_back({{"text", "p" + std::to_string(i)}, {"segment_ids", {i}}});
  Value numbers = Value::array();
  // Thirty entries that are not chapters, then a valid one at index 30. The limit counts entries
  // as they come, including unusable ones, so the valid chapter is never reached and the list ends
  // up empty.
  for (int i = 0; i < 30; ++i) numbers.push_back(i);
  numbers.push_back({{"title", "late chapter"}});
  const Value notes{
      {"summary", "All done."},
      {"title", "  " + std::string(250, 't') + "  "},
      {"mindmap", {{"label", "Root"}, {"segment_ids", {2, 99}}, {"children", {{{"label", "Leaf"}}}}}},
      {"key_points", points},
      {"actions", {{{"text", "Send the deck"}, {"segment_ids", {3, 3, 99, -1, "4"}}, {"priority", "high"}},
                   {{"owner", "Ana"}},
                   {{"text", "Book a room"}, {"owner", "Ben"}, {"due", 5}, {"done", true}}}},
      {"chapters", numbers},
      {"extra", "dropped"},
  };
  auto clean = processing::validate_notes_structure(notes, ids);
  ASSERT_TRUE(clean) << clean.error().message;
  std::vector<std::string> keys;
  for (const auto& [k, _] : clean->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"actions", "chapters", "key_points", "mindmap", "summary", "title"}));
  // Trimming comes before the cut: 250 letters are left after the spaces go, and the first 200 are
  // kept. Cutting first would spend two of the 200 places on leading spaces and leave 198 letters.
  EXPECT_EQ(at(*clean, "/title"), std::string(200, 't'));
  EXPECT_EQ(at(*clean, "/summary"), "All done.");
  ASSERT_EQ(at(*clean, "/key_points").size(), 30u);
  EXPECT_EQ(at(*clean, "/key_points/0/segment_ids"), Value::array());  // 0 is not a segment of the transcript
  EXPECT_EQ(at(*clean, "/key_points/5/segment_ids"), Value::array({5}));
  EXPECT_EQ(at(*clean, "/chapters"), Value::array());  // the valid chapter came after thirty numbers
  // Three actions went in; the one with an owner but no text is dropped, so "Book a room" moves up
  // to index 1.
  ASSERT_EQ(at(*clean, "/actions").size(), 2u);
  // Of the cited ids 3, 3, 99, -1 and "4" only a single 3 is left: the repeat, the unknown id, the
  // negative number and the string all go. Missing owner and due become "Not specified", and the
  // priority is carried over.
  EXPECT_EQ(at(*clean, "/actions/0"), Value({{"text", "Send the deck"},
                                             {"segment_ids", {3}},
                                             {"priority", "high"},
                                             {"done", false},
                                             {"owner", "Not specified"},
                                             {"due", "Not specified"}}));
  EXPECT_EQ(at(*clean, "/actions/1/owner"), "Ben");
  // The input had the number 5 here; a value that is not a string is treated like a missing one.
  EXPECT_EQ(at(*clean, "/actions/1/due"), "Not specified");
  // The answer claimed true, but an action from the model always starts as not done.
  EXPECT_EQ(at(*clean, "/actions/1/done"), false);
  EXPECT_EQ(at(*clean, "/mindmap/label"), "Root");
  EXPECT_EQ(at(*clean, "/mindmap/segment_ids"), Value::array({2}));
  EXPECT_EQ(at(*clean, "/mindmap/children/0/label"), "Leaf");

  // An empty summary and an empty mindmap are enough to pass, since only their types are required.
  // A title of nothing but white space is removed rather than stored empty, and lists that were
  // absent come back as empty arrays.
  const Value blank_title{{"summary", ""}, {"title", " \t "}, {"mindmap", Value::object()}};
  clean = processing::validate_notes_structure(blank_title, ids);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->contains("title"));
  EXPECT_EQ(at(*clean, "/key_points"), Value::array());
}

}  // namespace

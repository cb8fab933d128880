// The summary stage against the stand-in language-model server, started as a real child.
#include "pipeline/stages/summary_stage.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "cloud_ai/app_ports.h"
#include "cloud_ai/commands.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "core/process.h"
#include "locale/locale.h"
#include "redaction/plan.h"
#include "testing/loopback_server.h"
#include "pipeline/json_lookup.h"
#include "pipeline/stages/mind_map.h"
#include "pipeline/tests/fake_job_host.h"
#include "summaries/summary_store.h"
#include "summary_generation/summary_templates.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;
using test::kMemoId;
using Steady = std::chrono::steady_clock;
using core::json::member;

// Builds one server-sent event line in the streaming form of a chat completion; the scripts below
// list such lines as the server's answer.
std::string data(const Value& chunk) { return "data: " + core::json::write_compact(chunk); }
std::string delta(std::string_view text) { return data({{"choices", {{{"delta", {{"content", text}}}}}}}); }
// The closing chunk carries an empty delta and the finish reason, so a scripted answer ends as a
// completed one and not as a stream that broke off.
std::string finish() { return data({{"choices", {{{"delta", Value::object()}, {"finish_reason", "stop"}}}}}); }

Value good_answers() {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  return Value::array({Value{{"lines", {delta(summary), finish()}}},
                       Value{{"lines", {delta("- Bob sends the budget deck by Friday"), finish()}}},
                       Value{{"lines", {delta("## Budget\nThe budget was approved."), finish()}}}});
}

// The stand-in server child as the stage holds it; records when it was stopped.
class FakeLlmServer final : public SummaryServer {
 public:
  // Starts the child and waits for its port, so a constructed server is ready to be asked. A
  // failed spawn is reported as a test failure and leaves no child and port -1; the other methods
  // check for the missing child before they use it.
  FakeLlmServer(const std::filesystem::path& script, const Value& answers) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child that reads it is started.
    std::ofstream(script) << core::json::write_compact(Value{{"answers", answers}, {"n_ctx", 16384}});
    core::process::SpawnOptions o;
    o.program = FAKE_LLM_SERVER;
    o.args = {script.string()};
    o.env = {"PATH=/usr/bin:/bin"};
    o.stderr_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    // Must follow the move into child_, because the port is read from that member's standard
    // output.
    port_ = read_port();
  }
  ~FakeLlmServer() override { stop(); }

  std::string base_address() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string access_key() const override { return "key-1"; }
  uint64_t context_window() const override { return 16384; }
  // Takes effect once: later calls, including the one from the destructor, return early. The lock
  // lets one thread stop the server while another asks about it.
  void stop() override {
    std::lock_guard lock(mu_);
    if (!child_ || stopped_at_) return;
    // The time is noted before the terminate call, which may take up to two seconds, so that tests
    // measure how fast the stop was requested and not how long the child took to exit.
    stopped_at_ = Steady::now();
    (void)child_->terminate(2s);
  }
  bool alive() override {
    std::lock_guard lock(mu_);
    // Signal 0 sends nothing and just tests that the process exists. A frozen child therefore
    // still counts as alive, while a crashed one is ruled out by the flag, whatever has become of
    // its process id.
    return child_ && !stopped_at_ && ::kill(child_->pid(), 0) == 0 && !killed_;
  }
  // The server dies on its own (not through the stage).
  void crash() {
    // Leaves stopped_at_ empty, so a test can tell a death of the server's own from a stop asked
    // for by the stage.
    std::lock_guard lock(mu_);
    if (child_) (void)child_->terminate(2s);
    killed_ = true;
  }
  // The server stops answering but keeps its port.
  void freeze() {
    std::lock_guard lock(mu_);
    // A stopped process keeps its listening socket, so a client can still connect but gets no
    // answer. That makes a model call hang, where a killed server would make it fail at once.
    if (child_) ::kill(child_->pid(), SIGSTOP);
  }
  std::optional<Steady::time_point> stopped_at() {
    std::lock_guard lock(mu_);
    return stopped_at_;
  }
  int port() const { return port_; }
  // The requests the server received; an empty array when it cannot be asked.
  Value requests() const {
    // Asks the child itself over HTTP, so it must still be running. Tests can do this after a
    // finished run because the host keeps the server.
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/requests");
    auto parsed = r ? core::json::parse(r->body) : core::Result<Value>(core::fail("no answer"));
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << "the fake language-model server gave no request list";
      return Value::array();
    }
    return *parsed;
  }

 private:
  // Reads standard output until the first line is complete, the child closes it, or 20 seconds
  // pass. It runs in the constructor, before another thread can know the object, and so uses
  // child_ without the lock.
  int read_port() {
    std::string line;
    const auto deadline = Steady::now() + 20s;
    while (line.find('\n') == std::string::npos && Steady::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      // Waiting in slices of 200 ms brings the loop back to its deadline check even when the child
      // prints nothing; an interrupted poll is simply tried again.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      // The line may arrive in pieces, so they are collected. Zero bytes means the child closed
      // its output and no port can follow.
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      else if (n == 0) break;
    }
    if (line.rfind("port=", 0) != 0) {
      ADD_FAILURE() << "fake language-model server did not report its port: " << line;
      return -1;
    }
    // For "port=40123" and a newline, the text from position 5 is "40123" and the newline, and the
    // conversion stops at the newline.
    return std::stoi(line.substr(5));
  }

  std::mutex mu_;
  std::optional<core::process::Child> child_;  // guarded by mu_
  // Set by stop(), and killed_ by crash(); either one makes alive() false.
  std::optional<Steady::time_point> stopped_at_;
  bool killed_ = false;
  int port_ = -1;
};

// Forwards to the scripted job host and lets a test act at each progress step.
class HookedJobHost final : public JobHost {
 public:
  // Holds a reference, so the wrapped host must outlive this one; the fixture declares it first.
  explicit HookedJobHost(test::FakeJobHost& inner) : inner_(inner) {}
  workspace_database::WorkspaceWriter& writer() override { return inner_.writer(); }
  const core::Clock& clock() override { return inner_.clock(); }
  core::Status apply_progress_update(ProcessingJob& job, std::string_view stage, std::string_view phase,
                                     const ProgressCounters& counters, std::string_view state) override {
    return inner_.apply_progress_update(job, stage, phase, counters, state);
  }
  core::Status report_progress(ProcessingJob& job, std::string_view stage, std::string_view phase) override {
    // The hook runs on the reporting thread before the step is forwarded, so whatever it does has
    // happened by the time the stage goes on. Progress sent through apply_progress_update does not
    // trigger it.
    if (on_report) on_report(phase);
    return inner_.report_progress(job, stage, phase);
  }
  core::Result<bool> auto_summary_permitted(const ProcessingJob& job, const Value& memo) override {
    return inner_.auto_summary_permitted(job, memo);
  }
  // Answered here and not forwarded: the local summary test expects this value as the backend in
  // the estimate's key.
  std::string backend_preference() override { return "cpu"; }
  bool speaker_helper_gate() override { return false; }
  std::optional<transcription_eta::TranscriptionEtaEstimate> estimate_transcription(const TranscriptionEtaContext& c,
                                                                                    double s) override {
    return inner_.estimate_transcription(c, s);
  }
  void record_transcription_sample(const TranscriptionEtaContext& c, uint64_t ms, double s) override {
    inner_.record_transcription_sample(c, ms, s);
  }
  std::function<void(std::string_view phase)> on_report;

 private:
  test::FakeJobHost& inner_;
};

// An estimate history that answers from its fields and keeps the keys and duration samples it is
// given, the samples as pairs of characters and milliseconds.
class FakeEtaHistory final : public SummaryEtaHistory {
 public:
  std::optional<SummaryEstimate> estimate(const SummaryEtaKey& key, uint64_t chars) override {
    keys.push_back(key);
    ++estimates;
    (void)chars;
    return answer;
  }
  bool revise_total(SummaryRevisionState& state, double, double fraction) override {
    if (!revised) return false;
    // Scales the scripted total by the reported fraction: 40 at fraction 0.5 gives 40 / 0.5 * 0.5
    // = 40, and at 0.25 it gives 80. The floor of 0.01 keeps a fraction of zero from dividing by
    // zero.
    state.total = *revised / std::max(fraction, 0.01) * 0.5;
    return true;
  }
  void record_sample(const SummaryEtaKey&, uint64_t chars, uint64_t ms) override { samples.emplace_back(chars, ms); }
  std::optional<SummaryEstimate> answer = SummaryEstimate{30, 4, 3, 1};
  std::optional<double> revised;
  int estimates = 0;
  std::vector<SummaryEtaKey> keys;
  std::vector<std::pair<uint64_t, uint64_t>> samples;
};

// Stands in for the application around the stage. Tests set its fields before a run to choose what
// the stage finds, such as a missing runtime or a refused gate, and read its counters and lists
// afterwards to see which services were reached.
class FakeStageHost final : public SummaryStageHost {
 public:
  FakeStageHost(JobHost& jobs, const vtest::TempDir& dir) : jobs_(jobs), dir_(dir) {}
  JobHost& jobs() override { return jobs_; }
  SummaryEtaHistory& eta_history() override { return eta; }
  core::Status capability_gate(std::string_view, std::string_view use) override {
    gate_uses.emplace_back(use);
    return gate;
  }
  core::Result<std::optional<InstalledLlmRuntime>> installed_runtime() override { return runtime; }
  core::Result<bool> model_files_installed(std::string_view) override { return files_installed; }
  core::Result<AnswerModelEntry> managed_answer_model(std::string_view) override { return entry; }
  // Starts a new child at each call, with the answers set at that moment. The list keeps the
  // server after the stage drops its own pointer, so tests can still read its requests, and its
  // length tells how many servers were asked for.
  core::Result<std::shared_ptr<SummaryServer>> obtain_server(std::string_view) override {
    // The number of servers so far goes into the file name, so a second server gets its own
    // script: script-0.json, then script-1.json.
    auto server = std::make_shared<FakeLlmServer>(dir_.file("script-" + std::to_string(servers.size()) + ".json"),
                                                  answers);
    servers.push_back(server);
    return std::shared_ptr<SummaryServer>(server);
  }
  core::Result<Value> generate_cloud_summary(ProcessingJob& job, const Value& request,
                                             const std::atomic<int32_t>& cancel) override {
    ++cloud_calls;
    // Calls the base class's own implementation, so that one test can go through the real cloud
    // service while the others get the fixed document.
    if (real_cloud) return SummaryStageHost::generate_cloud_summary(job, request, cancel);
    return cloud_document;
  }
  core::Status mark_cloud_result_saved(storage::Connection& conn, std::string_view task_id) override {
    // Recorded in both modes, before the base class is called, so a test can check which task was
    // marked without the cloud tables.
    saved_cloud_task = std::string(task_id);
    if (real_cloud) return SummaryStageHost::mark_cloud_result_saved(conn, task_id);
    return {};
  }
  bool real_cloud = false;  // the cloud service itself, against its installed ports
  core::Result<Value> run_local_notes_model(const Value& settings, const std::string& prompt, std::string_view label,
                                            bool final_notes) override {
    // The label and the final flag are joined into one string, so a test can compare the whole
    // sequence of calls with a single list.
    notes_calls.push_back(fmt::format("{} {}", label, final_notes ? "final" : "partial"));
    last_settings = settings;
    last_prompt = prompt;
    Value notes{{"notes", std::string(label)}};
    // Segment 99 is in none of the test recordings, so it must be gone from the stored mind map;
    // segment 1 must stay. Partial notes carry no mind map.
    if (final_notes) notes["mindmap"] = {{"label", "Root"}, {"segment_ids", {1, 99}}};
    return notes;
  }
  // Keeps the set of segment ids that may be cited, for the tests to compare, and runs the real
  // node parser with it, so the dropping of unknown ids is exercised and not imitated.
  core::Result<Value> validate_notes_structure(const Value& notes, const std::set<uint64_t>& ids) override {
    citable = ids;
    Value out = notes;
    out["mindmap"] = parse_mind_map_nodes(member(notes, "mindmap"), ids, 0);
    return out;
  }
  std::string speaker_display_name(const std::optional<std::string>& assigned, std::string_view id,
                                   std::string_view) override {
    return assigned.value_or(std::string(id));
  }
  std::string localize_speaker_labels(std::string_view text, std::string_view) override {
    std::string out(text);
    // Replaces the eight characters of the prefix and keeps the number, so "SPEAKER_00" becomes
    // "Speaker 00". The new text does not contain the prefix, so searching on from the same place
    // cannot loop.
    for (size_t at = out.find("SPEAKER_"); at != std::string::npos; at = out.find("SPEAKER_", at))
      out.replace(at, 8, "Speaker ");
    return out;
  }
  // Counts the call and changes nothing in the memo, so the tests that park a job look at this
  // counter and not at the memo's status.
  core::Status mark_summary_waiting_model(ProcessingJob&, const Value&) override {
    ++parked_waiting_model;
    return {};
  }
  void emit_recording_result_ready(const Value& stored, const Value&) override { emitted.push_back(stored); }
  void send_notes_ready_notification(const ProcessingJob&, const Value&) override { ++notifications; }

  FakeEtaHistory eta;
  core::Status gate = {};
  std::optional<InstalledLlmRuntime> runtime = InstalledLlmRuntime{true, "cpu"};
  bool files_installed = true;
  AnswerModelEntry entry{true, true};
  Value answers = good_answers();
  Value cloud_document = Value{{"id", "cloud-doc"}, {"title", "Cloud notes"}, {"markdown", "## Notes\n\nFrom the cloud."}};
  std::vector<std::shared_ptr<FakeLlmServer>> servers;
  std::vector<std::string> gate_uses;
  std::vector<std::string> notes_calls;
  Value last_settings;
  std::string last_prompt;
  std::set<uint64_t> citable;
  std::optional<std::string> saved_cloud_task;
  int cloud_calls = 0;
  int parked_waiting_model = 0;
  int notifications = 0;
  std::vector<Value> emitted;

 private:
  JobHost& jobs_;
  // Held by reference: the directory must outlive this host and the servers whose scripts lie in
  // it.
  const vtest::TempDir& dir_;
};

// Three turns by two speakers. The scripted answers rest on them: the approved budget is in
// segment 1, and the promise to send the deck by Friday is in segment 2, spoken by SPEAKER_01.
Value recording_segments() {
  return Value::array({Value{{"id", 1}, {"speaker", "SPEAKER_00"}, {"start", 0.0}, {"end", 4.0}, {"text", "The budget of 5 million is approved."}},
                       Value{{"id", 2}, {"speaker", "SPEAKER_01"}, {"start", 4.0}, {"end", 8.0}, {"text", "Great, I will send the budget deck by Friday."}},
                       Value{{"id", 3}, {"speaker", "SPEAKER_00"}, {"start", 8.0}, {"end", 12.0}, {"text", "Thanks Bob."}}});
}

// What a job hands to the recorder diagnostics: each saved memo, and whether the writer was still
// held then. The hook throws, which no write may notice.
class ToldMemos {
 public:
  void attach(ProcessingJob& job) {
    // Captures this object, so it must live as long as the job can call the hook; a test whose job
    // goes on longer has to clear the hook.
    job.journal = [this](const Value& memo) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the throw, and on the calling thread, where it can be asked whether that
        // thread still holds the writer.
        told_.emplace_back(memo, workspace_database::thread_holds_writer());
      }
      throw std::runtime_error("journal unavailable");
    };
  }
  // Counts the memos told so far that fit the condition. Tests expect exactly one: zero would be a
  // save nobody heard of, two a save told twice.
  size_t count(const std::function<bool(const Value&)>& which) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(told_.begin(), told_.end(), [&](const auto& t) { return which(t.first); }));
  }
  size_t under_writer() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(told_.begin(), told_.end(), [](const auto& t) { return t.second; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Value, bool>> told_;  // guarded by mu_
};

class SummaryStage : public ::testing::Test {
 protected:
  SummaryStage() {
    {
      // The guard lives in its own block, so the writer is free again before the memo is saved
      // below.
      auto g = workspace_database::lock_writer_checked(f.writer());
      EXPECT_TRUE(summaries::ensure_summary_tables(g->connection()));  // done at start-up
    }
    // Revision 2 is the one the requests are built from. The edit test raises it to 3 to make the
    // commit fail, and the mind-map documents name 2 as their source.
    f.save_owned({{"status", "summarizing"}, {"revision", 2}, {"asr_complete", true},
                  {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
                  {"segments", recording_segments()}});
    job = f.job;
  }
  // The job's request for the stored memo with these members added.
  Value request(Value extra = Value::object()) {
    // Uses the real request builder on the memo as it is stored now, so a test has to save its own
    // memo before it calls this.
    auto r = summary_generation::build_summary_request(f.load(), Value{{"model_identity", "local-model"}}, "t1", "en");
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return Value::object();
    Value out = *r;
    // Nested objects are merged, not replaced: an empty object passed here removes nothing. A test
    // that wants a member emptied must assign it afterwards and store the request in the job
    // again.
    out.update(extra, true);
    // Written after the merge, so the extra members cannot change which task and attempt the job
    // belongs to.
    out["task_id"] = "t1";
    out["attempt_id"] = "a1";
    job->request = out;
    return out;
  }
  // The same flag is handed to each run, so a test that runs twice clears it in between to see
  // what the second run asks for.
  core::Status run(const Value& req) { return run_summary_stage(host, *job, req, retry); }
  // The memo's stored summaries, storing order; `selected` receives the selected id.
  std::vector<Value> summaries_of_memo(std::string* selected = nullptr) {
    // Takes the writer itself, so call it without holding the writer. The memo passed in has just
    // an id; the load fills in the summaries and the selected id that are read below.
    auto g = workspace_database::lock_writer_checked(f.writer());
    Value memo{{"id", kMemoId}};
    auto loaded = summaries::load_summary_state(g->connection(), memo);
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (selected) *selected = memo.value("selected_summary_id", "");
    if (!loaded || !memo["summaries"].is_array()) return {};
    return {memo["summaries"].begin(), memo["summaries"].end()};
  }

  // The order of these members matters: each host refers to ones declared above it. Destruction
  // goes the other way, so the stage host and its servers are gone before the directory with their
  // scripts.
  test::MemoFixture f;
  test::FakeJobHost inner{f};
  HookedJobHost jobs{inner};
  vtest::TempDir dir;
  FakeStageHost host{jobs, dir};
  std::shared_ptr<ProcessingJob> job;
  std::atomic<bool> retry{false};
};

TEST(SummaryEligibility, OnlyAnAllIneligibleTranscriptIsIneligible) {
  const Value no{{"recognition", {{"summary_eligible", false}}}};
  const Value yes{{"recognition", {{"summary_eligible", true}}}};
  // The text "false" is not the boolean false, so a segment marked this way does not count as
  // ineligible.
  const Value odd{{"recognition", {{"summary_eligible", "false"}}}};
  struct Case {
    Value request;
    bool eligible;
  } cases[] = {
      {Value::object(), true},
      {Value{{"source_segments", "x"}}, true},
      {Value{{"source_segments", Value::array()}}, true},
      {Value{{"source_segments", {no, no}}}, false},
      {Value{{"source_segments", {no, yes}}}, true},
      {Value{{"source_segments", {no, odd}}}, true},
      {Value{{"source_segments", {no, Value::object()}}}, true},
  };
  // One segment that is eligible, unmarked or oddly marked is enough to keep the transcript
  // eligible. A missing, malformed or empty segment list counts as eligible too, although "all
  // segments are ineligible" would hold trivially for an empty one.
  for (const auto& c : cases) EXPECT_EQ(summary_content_eligible(c.request), c.eligible) << c.request.dump();
}

TEST_F(SummaryStage, LocalSummaryIsCommittedAndAnnounced) {
  // Without the open gate no estimate is asked for, and the checks on the key further down would
  // find an empty list.
  job->summary_timing.estimate_gate = true;
  const Value req = request();
  auto done = run(req);
  ASSERT_TRUE(done) << done.error().message;
  Value memo = f.load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["step"], "Summary saved");
  EXPECT_EQ(memo["progress"], 100);
  EXPECT_EQ(memo["auto_processing"]["summary"], "complete");
  EXPECT_EQ(memo["generation"]["phase"], "complete");
  EXPECT_TRUE(memo["processing_request"].is_null());
  // This memo names no recorder device, so no recorder state is written; the manual cloud test has
  // a device and expects "completed".
  EXPECT_FALSE(memo.contains("recorder_summary_state"));
  auto stored = summaries_of_memo();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Weekly sync");
  ASSERT_EQ(host.servers.size(), 1u);
  // Every model call reached the held server with its key.
  const Value requests = host.servers[0]->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r["authorization"], "Bearer key-1");
  // The capability gate is asked once for the run, with the use "summary", and not again for each
  // model call.
  EXPECT_EQ(host.gate_uses, std::vector<std::string>{"summary"});
  ASSERT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.emitted[0]["document_id"], stored[0]["id"]);
  EXPECT_EQ(host.notifications, 1);  // first notes of a memo that was not ready
  EXPECT_FALSE(retry.load());
  // The estimate was made under the local key and one duration sample was recorded.
  ASSERT_EQ(host.eta.keys.size(), 1u);
  EXPECT_EQ(host.eta.keys[0].route, "local");
  EXPECT_EQ(host.eta.keys[0].runtime, "local-llm");
  EXPECT_EQ(host.eta.keys[0].backend, "cpu");
  EXPECT_EQ(host.eta.keys[0].attempt_id, "a1");
  ASSERT_EQ(host.eta.samples.size(), 1u);
  // The sample needs the source length as well as the duration, since the history estimates from
  // the number of characters.
  EXPECT_GT(host.eta.samples[0].first, 0u);
  // Each progress step names what it counts: the source parts of the draft, steps otherwise.
  ASSERT_FALSE(inner.progress.empty());
  bool drafted = false;
  for (const auto& p : inner.progress) {
    drafted = drafted || p.phase == "draft";
    EXPECT_EQ(p.unit, p.phase == "draft" ? "source_parts" : "steps") << p.phase;
  }
  EXPECT_TRUE(drafted);
}

// The commit of the notes and the parking for a cloud authorisation each report the saved memo
// once, after the writer is let go.
TEST_F(SummaryStage, TheStagesSavesAreToldToTheRecorderDiagnosticsOnce) {
  struct Case {
    const char* name;
    Value extra;
    // Recognises the saved memo the case is about, so that other saves made during the same run do
    // not disturb the count.
    std::function<bool(const Value&)> saved;
  };
  const std::vector<Case> cases = {
      {"notes committed", Value::object(),
       [](const Value& m) { return member(m, "step") == "Summary saved" && member(m, "updated_at").is_string(); }},
      {"cloud summary parked", {{"cloud_summary", {{"mode", "cloud"}, {"auto_authorized", false}}}},
       [](const Value& m) { return member(member(m, "auto_processing"), "summary") == "waiting-cloud-authorization"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the memo finished, so each case starts again from a memo that is
    // being summarised.
    f.save_owned({{"status", "summarizing"}, {"revision", 2}, {"asr_complete", true},
                  {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
                  {"segments", recording_segments()}});
    ToldMemos told;
    const Value req = request(c.extra);
    told.attach(*job);
    auto done = run(req);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(c.saved(f.load())) << f.load().dump();
    EXPECT_EQ(told.count(c.saved), 1u);
    EXPECT_EQ(told.under_writer(), 0u);
    // The hook refers to the ToldMemos of this pass, which is destroyed at the end of it, while
    // the job lives on into the next case.
    job->journal = nullptr;
  }
}

TEST_F(SummaryStage, RegeneratingOnAReadyMemoPostsNoNotification) {
  // The memo is already "ready" before the run, which is the one thing that decides the missing
  // notification here; the result is still announced to the interface.
  f.save_owned({{"status", "ready"}, {"revision", 2}, {"segments", recording_segments()}});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.notifications, 0);
}

TEST_F(SummaryStage, EditDuringGenerationRefusesTheCommitAndKeepsTheEditAndOldSummaries) {
  {
    auto g = workspace_database::lock_writer_checked(f.writer());
    Value memo = workspace_database::load_record(g->connection(), "memo", kMemoId).value();
    // Stores an earlier summary first, so the test can show that a refused commit neither removes
    // it nor takes the selection away from it.
    ASSERT_TRUE(summaries::store_generated_summary(
        g->connection(), memo, Value{{"id", "old"}, {"title", "Old notes"}, {"markdown", "## Old\n\nKept."}}));
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
  }
  const Value req = request();
  jobs.on_report = [&](std::string_view) {
    // Acts only in the window after the server was obtained and before the source length is set.
    // By then the request, built from revision 2, is fixed. If several steps fall into the window
    // the edit is repeated with the same values, which changes nothing more.
    if (host.servers.empty() || job->summary_timing.source_chars.filled()) return;
    // The user edits the transcript while the model is loaded.
    auto g = workspace_database::lock_writer_checked(f.writer());
    Value memo = workspace_database::load_record(g->connection(), "memo", kMemoId).value();
    memo["revision"] = 3;
    memo["title"] = "Edited by the user";
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
  };
  auto done = run(req);
  ASSERT_FALSE(done);
  // The memo is at revision 3 and the request at 2. Committing anyway would attach notes to a
  // transcript they were not written from, so the run ends with this error and the user's title
  // and revision stay.
  EXPECT_EQ(done.error().message, kTranscriptChanged);
  Value memo = f.load();
  EXPECT_EQ(memo["title"], "Edited by the user");
  EXPECT_EQ(memo["revision"], 3);
  EXPECT_NE(memo["auto_processing"]["summary"], "complete");
  std::string selected;
  auto stored = summaries_of_memo(&selected);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], "old");
  EXPECT_EQ(selected, "old");
  EXPECT_TRUE(host.emitted.empty());
}

TEST_F(SummaryStage, DeadServerAsksForOneRetryAndTheRetrySucceeds) {
  const Value req = request();
  jobs.on_report = [&](std::string_view) {
    // Dies after the endpoint check, before the first model call.
    if (host.servers.size() == 1 && !job->summary_timing.source_chars.filled()) host.servers[0]->crash();
  };
  auto first = run(req);
  ASSERT_FALSE(first);
  // The stage does not retry by itself. It fails and sets the flag, and it is up to the caller to
  // run it again.
  EXPECT_TRUE(retry.load());
  EXPECT_TRUE(summaries_of_memo().empty());

  // Cleared by hand, so that a value left from the first run cannot be taken for one set by the
  // second.
  retry = false;
  auto second = run(req);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(retry.load());
  // The retry got a second server and did not go back to the dead one.
  EXPECT_EQ(host.servers.size(), 2u);
  EXPECT_EQ(summaries_of_memo().size(), 1u);
}

TEST_F(SummaryStage, ModelErrorFromALiveServerAsksForNoRetry) {
  // The server answers with an HTTP error but its process lives on. A fresh server would not cure
  // that, so the retry flag must stay false; it is meant for a server that died.
  host.answers = Value::array({Value{{"status", 500}}});
  auto done = run(request());
  ASSERT_FALSE(done);
  EXPECT_FALSE(retry.load());
  EXPECT_TRUE(summaries_of_memo().empty());
}

TEST_F(SummaryStage, CancelDuringGenerationStopsTheServerPromptly) {
  const Value req = request();
  // Written by the cancelling thread and read by the test after the join, which is what makes the
  // plain variable usable without a lock.
  std::optional<Steady::time_point> cancelled_at;
  std::thread canceller;
  jobs.on_report = [&](std::string_view) {
    // The joinable check starts the thread once, although the hook may be called for several
    // steps. Assigning a new thread over a running one would end the program.
    if (host.servers.size() != 1 || canceller.joinable()) return;
    // The server stops answering: the model call hangs until the server is stopped.
    host.servers[0]->freeze();
    canceller = std::thread([&] {
      // The pause gives the stage time to get into the model call, so the cancel meets a call that
      // is already hanging.
      std::this_thread::sleep_for(300ms);
      // Taken just before the flag is raised, so the measured span covers the whole reaction to
      // the cancel.
      cancelled_at = Steady::now();
      job->cancel->store(kJobCancelled);
    });
  };
  auto done = run(req);
  // The thread must be joined before the checks: they can leave the function early, and destroying
  // a running thread ends the program. It was never started if no step was reported with a server
  // present.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(done);
  ASSERT_EQ(host.servers.size(), 1u);
  const auto stopped = host.servers[0]->stopped_at();
  ASSERT_TRUE(stopped && cancelled_at);
  // The limit applies to the moment the stop was requested, not to the child's exit. With the
  // server frozen, the stage can only be this quick if it notices the flag while the model call is
  // still waiting.
  EXPECT_LT(*stopped - *cancelled_at, 150ms);
  EXPECT_TRUE(summaries_of_memo().empty());
  EXPECT_NE(f.load()["auto_processing"]["summary"], "complete");
}

TEST_F(SummaryStage, UnauthorisedAutomaticCloudSummaryIsParked) {
  // Parking is a success for the caller: the transcript is ready and the summary waits for
  // permission. Neither the cloud nor a local server may be touched, since falling back to the
  // local model would be a different choice from the one requested.
  auto done = run(request({{"cloud_summary", {{"mode", "cloud"}, {"auto_authorized", false}}}}));
  ASSERT_TRUE(done) << done.error().message;
  Value memo = f.load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["step"], "Transcript ready");
  EXPECT_EQ(memo["generation"]["phase"], "transcript-ready");
  EXPECT_EQ(memo["auto_processing"]["summary"], "waiting-cloud-authorization");
  EXPECT_EQ(host.cloud_calls, 0);
  EXPECT_TRUE(host.servers.empty());
  EXPECT_TRUE(summaries_of_memo().empty());
}

TEST_F(SummaryStage, ManualCloudSummarySkipsTheAuthorisationAndMarksTheRunSaved) {
  f.save_owned({{"status", "summarizing"}, {"revision", 2}, {"recorder_device_id", "dev-1"},
                {"segments", recording_segments()}});
  // The authorisation is still false; the manual submission alone lets the request through.
  // Without that member the same request is parked, as in the test above.
  auto done = run(request({{"cloud_summary", {{"mode", "cloud"}, {"submission", "manual"}, {"auto_authorized", false}}}}));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(host.cloud_calls, 1);
  EXPECT_TRUE(host.servers.empty());
  // The capability gate belongs to the local model and is not asked on the cloud route.
  EXPECT_TRUE(host.gate_uses.empty());
  EXPECT_EQ(host.saved_cloud_task, "t1");
  // Written because this memo names a recorder device; the local summary test has none and expects
  // the member to be absent.
  EXPECT_EQ(f.load()["recorder_summary_state"], "completed");
  auto stored = summaries_of_memo();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Cloud notes");
}

// The stage's own route to the cloud service: the notes come from a provider on 127.0.0.1, the
// status texts reach the memo and the run ends "complete" once the summary is saved.
TEST_F(SummaryStage, CloudSummaryIsWrittenByTheProviderAndItsRunCompletes) {
  // The store and the ports are set for the whole process. They are replaced by ones that live in
  // memory, so the test neither reads nor leaves keys elsewhere, and they are reset after the run.
  auto store = std::make_shared<secret_store::MemoryStore>();
  cloud_ai::set_secret_store(store);
  cloud_ai::CloudPorts ports;
  ports.privacy = std::make_shared<redaction::PrivacyModelHost>();
  cloud_ai::set_cloud_ports(ports);
  vtest::LoopbackServer provider;
  // The provider's message content is itself a JSON document inside a string, with the title and
  // the Markdown as members. The stage has to parse twice to reach the title "Budget".
  provider.reply("POST", "/v1/chat/completions",
                 {200, R"({"choices":[{"message":{"content":"{\"title\":\"Budget\",\"markdown\":\"## Decisions\\nApproved.\"}"}}]})",
                  "application/json"});
  // Sets up the connection and the model through the command handler, so the configuration has the
  // shape the service itself writes. The handler is given the writer and the lambda takes no lock,
  // so it is called outside the locked blocks.
  auto cloud = [&](std::string_view method, std::string_view path, const Value& body) {
    auto r = cloud_ai::handle_cloud_command(f.writer(), path, method, body, "");
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(Value());
  };
  {
    auto g = workspace_database::lock_writer_checked(f.writer());
    ASSERT_TRUE(cloud_ai::create_tables(g->connection()));
    ASSERT_TRUE(redaction::create_plan_table(g->connection()));
  }
  const std::string connection = cloud("POST", "cloud/connections",
                                       {{"name", "Fake"}, {"protocol", "openai-chat"}, {"base_url", provider.url("/v1")},
                                        {"api_key", "sk-stage"}})["connections"][0]["id"];
  const std::string model = cloud("POST", "cloud/models",
                                  {{"connection_id", connection}, {"name", "M"}, {"model_id", "m-1"},
                                   {"capabilities", Value::array({"summary"})}})["models"][0]["id"];
  Value plan;
  {
    auto g = workspace_database::lock_writer_checked(f.writer());
    Value config = cloud_ai::load_cloud_config(g->connection()).value();
    // The model is marked as verified directly in the configuration. No trial request goes to the
    // provider, so the one request counted at the end is the summary's.
    config["models"][0]["verified"]["summary"] = {{"state", "verified"}};
    config["selections"]["global"]["summary"] = {{"mode", "cloud"}, {"model_id", model}};
    ASSERT_TRUE(cloud_ai::save_cloud_config(g->connection(), config));
    // The first value() unwraps the result and the second the optional plan inside it; a failure
    // or a missing plan ends the test here.
    plan = cloud_ai::plan_cloud_summary(g->connection(), kMemoId, Value::object(), true).value().value();
  }
  plan["submission"] = "manual";
  host.real_cloud = true;
  auto done = run(request({{"cloud_summary", plan}}));
  // Reset straight after the run and before the first check on it, which may leave the function.
  // Otherwise a failure here would pass this test's store and ports on to later tests.
  cloud_ai::set_secret_store(nullptr);
  cloud_ai::set_cloud_ports({});
  ASSERT_TRUE(done) << done.error().message;
  auto stored = summaries_of_memo();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Budget");
  EXPECT_EQ(stored[0]["provenance"]["profile"], "cloud");
  EXPECT_EQ(f.load()["status"], "ready");
  ASSERT_EQ(provider.requests().size(), 1u);
  // The transcript's own sentence is in the request body, so the notes were asked for from this
  // recording and not from an empty prompt.
  EXPECT_NE(provider.requests()[0].body.find("The budget of 5 million is approved."), std::string::npos);
  // Locked only now, because summaries_of_memo above takes the writer by itself.
  auto g = workspace_database::lock_writer_checked(f.writer());
  const auto runs = cloud_ai::list_runs(g->connection(), kMemoId, "").value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "complete");
  EXPECT_EQ(runs[0]["transmission"], "sent");
}

TEST_F(SummaryStage, MissingRuntimeOrModelFilesParksAsWaitingForTheModel) {
  for (int i = 0; i < 3; ++i) {
    // Three ways to lack the model: pass 0 has no runtime, pass 1 has one whose first flag is
    // false, and pass 2 has a usable runtime but no model files. Each parks the job and still
    // returns success.
    host.runtime = i == 0 ? std::nullopt : std::optional<InstalledLlmRuntime>(InstalledLlmRuntime{i != 1, "cpu"});
    host.files_installed = i != 2;
    ASSERT_TRUE(run(request()));
  }
  EXPECT_EQ(host.parked_waiting_model, 3);
  EXPECT_TRUE(host.servers.empty());
  // A cancel raised before parking wins.
  job->cancel->store(kJobCancelled);
  host.runtime.reset();
  auto cancelled = run(request());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kProcessingCancelled);
  // The counter is still 3, so the cancelled run did not park the memo as waiting.
  EXPECT_EQ(host.parked_waiting_model, 3);
}

TEST_F(SummaryStage, ModelsThatCannotSummariseAreRefused) {
  struct Case {
    core::Status gate;
    AnswerModelEntry entry;
    std::string message;
  } cases[] = {
      {core::fail("This device cannot run the model"), {true, true}, "This device cannot run the model"},
      {{}, {false, true}, std::string(kNotManagedModel)},
      {{}, {true, false}, std::string(kAskOnlyModel)},
  };
  for (const auto& c : cases) {
    // The gate's own message must reach the user unchanged. In the other two cases the gate passes
    // and the model's entry decides: its first flag false means it is not a managed model, its
    // second false that it can only answer questions.
    host.gate = c.gate;
    host.entry = c.entry;
    auto done = run(request());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
  }
  // The refusal comes before a server is obtained, so no time or memory is spent on loading a
  // model that may not be used.
  EXPECT_TRUE(host.servers.empty());
}

// The notes of a recording with nothing intelligible say so in the interface's language.
TEST_F(SummaryStage, IneligibleTranscriptTakesTheLocalRouteWithoutAModel) {
  // Static, so the directory lasts beyond the test body: the locale settings it is handed to
  // belong to the whole process.
  static const vtest::TempDir locale_dir;
  locale::initialize(locale_dir.path());
  struct Case {
    const char* locale;
    const char* text;
  } cases[] = {{"ru", "[Неразборчиво]"}, {"zh-CN", "[听不清]"}, {"en", "[Unclear]"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(locale::set_locale_preference({}, c.locale));
    // The request asks for an authorised cloud summary on purpose. The ineligible transcript must
    // override that, with no cloud call and no model. The id differs for each locale.
    Value req = request({{"cloud_summary", {{"mode", "cloud"}, {"auto_authorized", true}}}, {"id", fmt::format("t-{}", c.locale)}});
    for (auto& s : req["source_segments"]) s["recognition"] = {{"summary_eligible", false}};
    // The segments were marked after request() had stored its copy in the job, so the job gets the
    // marked version to match what the stage is given.
    job->request = req;
    auto done = run(req);
    EXPECT_TRUE(host.gate_uses.empty());
    EXPECT_TRUE(host.servers.empty());
    EXPECT_EQ(host.cloud_calls, 0);
    ASSERT_TRUE(done) << done.error().message;
    std::string selected;
    auto stored = summaries_of_memo(&selected);
    // The memo gathers a summary with each case, so the one just written is found by the selected
    // id and not by its place in the list.
    auto notes = std::find_if(stored.begin(), stored.end(), [&](const Value& d) { return d["id"] == selected; });
    ASSERT_NE(notes, stored.end()) << selected;
    EXPECT_EQ((*notes)["title"], c.text) << c.locale;
    EXPECT_EQ((*notes)["markdown"], c.text) << c.locale;
  }
  // Gives the process its default locale back, since later tests would otherwise run in the last
  // one set here.
  ASSERT_TRUE(locale::set_locale_preference({}, "system"));
}

// Speakers nobody named reach the prompts and the action owners by their default labels in the
// recording's language; a checkbox the model wrote is no part of the task.
TEST_F(SummaryStage, UnnamedSpeakersAreNamedInTheRecordingsLanguage) {
  struct Case {
    const char* locale;
    const char* first;
    const char* second;
  } cases[] = {{"ru", "Говорящий 1", "Говорящий 2"}, {"zh-CN", "说话人 1", "说话人 2"}, {"en", "Speaker 1", "Speaker 2"}};
  for (const auto& c : cases) {
    const std::string summary =
        R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
    // Set before the run, because the server gets its script when it is started. Each case obtains
    // its own server with the owner's label in that case's language.
    host.answers = Value::array(
        {Value{{"lines", {delta(summary), finish()}}},
         Value{{"lines", {delta(fmt::format("- [ ] Send the budget deck by Friday\n  - Owner: {}", c.second)), finish()}}},
         Value{{"lines", {delta("## Budget\nThe budget was approved."), finish()}}}});
    Value req = request({{"speaker_label_locale", c.locale}, {"id", fmt::format("t-{}", c.locale)}});
    // The fixture's memo names Alice and Bob. An empty object passed to request() would be merged
    // and leave the names in place, so the member is replaced here and the job's request is set
    // again.
    req["speaker_names"] = Value::object();
    job->request = req;
    auto done = run(req);
    ASSERT_TRUE(done) << c.locale << ": " << done.error().message;
    const Value requests = host.servers.back()->requests();
    ASSERT_FALSE(requests.empty());
    // The recorded request holds its body as a string, which has to be parsed once more before the
    // messages can be read.
    auto body = core::json::parse(requests[0]["body"].get<std::string>());
    ASSERT_TRUE(body) << requests[0].dump();
    std::string first_call;
    for (const auto& m : (*body)["messages"]) first_call += m.value("content", "") + "\n";
    EXPECT_NE(first_call.find(fmt::format("[S1] {}: The budget", c.first)), std::string::npos) << first_call;
    EXPECT_NE(first_call.find(fmt::format("[S2] {}: Great", c.second)), std::string::npos) << first_call;
    // The raw identifier must not reach the model, or it could turn up in the text of the notes.
    EXPECT_EQ(first_call.find("SPEAKER_0"), std::string::npos) << first_call;
    std::string selected;
    auto stored = summaries_of_memo(&selected);
    auto notes = std::find_if(stored.begin(), stored.end(), [&](const Value& d) { return d["id"] == selected; });
    ASSERT_NE(notes, stored.end()) << selected;
    const Value& sections = (*notes)["provenance"]["document_sections"];
    ASSERT_TRUE(sections.is_array() && !sections.empty()) << notes->dump();
    const Value& actions = sections.back()["actions"];
    ASSERT_EQ(actions.size(), 1u) << sections.dump();
    EXPECT_EQ(actions[0]["text"], "Send the budget deck by Friday");
    EXPECT_EQ(actions[0]["owner"], c.second);
    // The visible owner is the label in the recording's language, while the metadata keeps the
    // speaker's identifier. So "Speaker 2" written by the model was traced back to SPEAKER_01.
    EXPECT_EQ(actions[0]["metadata"]["owner"]["speaker"], "SPEAKER_01") << actions[0].dump();
  }
}

TEST_F(SummaryStage, CancelledJobDoesNothing) {
  job->cancel->store(kJobCancelled);
  // Cancelled before the start: the run must end ahead of the capability gate, the first host
  // service the local route is seen to ask.
  auto done = run(request());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kProcessingCancelled);
  EXPECT_TRUE(host.gate_uses.empty());
}

// Runs the same stage in its mind-map mode, where the job extends a summary that is already saved
// instead of writing a new one. It shares the memo, hosts and request flag of the summary fixture.
class MindMapStage : public SummaryStage {
 protected:
  // A mind-map job for the memo's saved summary "s1" over these segments.
  Value prepare(const Value& segments, std::string markdown = "## Notes\n\nSPEAKER_00 approved the budget.") {
    {
      // The summary has to be stored before the job is prepared, because the commit adds the mind
      // map to the stored "s1". The block frees the writer before run() needs it.
      auto g = workspace_database::lock_writer_checked(f.writer());
      Value memo = workspace_database::load_record(g->connection(), "memo", kMemoId).value();
      EXPECT_TRUE(summaries::store_generated_summary(
          g->connection(), memo, Value{{"id", "s1"}, {"title", "Notes"}, {"markdown", markdown}}));
      memo["status"] = "summarizing";
      EXPECT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
    }
    // The job takes its segments, speaker names and Markdown from this document, not from the
    // memo. That is why a test can pass segments the stored recording does not have.
    Value document{{"id", "s1"}, {"revision", 1}, {"markdown", markdown}, {"source_revision", 2},
                   {"source_segments", segments}, {"speaker_names", {{"SPEAKER_00", "Alice"}}}, {"provenance", {{"language", "en"}, {"speaker_label_locale", "ru"}}}};
    Value req{{"task_id", "t1"}, {"attempt_id", "a1"}, {"model_identity", "local-model"}};
    EXPECT_TRUE(prepare_mind_map_job(req, document, 1));
    // The mode is what sends run_summary_stage down the mind-map path; the request alone is not
    // enough to set up the job.
    job->mode = "mindmap";
    job->request = req;
    return req;
  }
};

TEST_F(MindMapStage, ThreePartsGiveThreeNotesAndTwoMergesThenOneCommit) {
  Value segments = Value::array();
  // 7000 characters each, so that no two of them fit into one part and three segments make three
  // parts.
  for (int i = 0; i < 3; ++i) segments.push_back({{"id", i + 1}, {"speaker", "SPEAKER_00"}, {"text", std::string(7000, 'b')}});
  // A negative id and, below it, an id given as text: neither is a usable segment number, so both
  // must be missing from the set that may be cited.
  segments.push_back({{"id", -4}, {"text", "x"}});
  segments.push_back({{"id", "5"}, {"text", "y"}});
  auto done = run(prepare(segments));
  ASSERT_TRUE(done) << done.error().message;
  // Three parts need two merges: the first joins two sets of notes, the second adds the third.
  // Just the last call is final, and it alone asks for the finished mind map.
  EXPECT_EQ(host.notes_calls,
            (std::vector<std::string>{"Writing notes 1/3 partial", "Writing notes 2/3 partial", "Writing notes 3/3 partial",
                                      "Combining mind map 1/2 partial", "Combining mind map 2/2 final"}));
  EXPECT_EQ(host.citable, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(host.last_settings["template"], "general");
  EXPECT_EQ(host.last_settings["summary_language"], "en");
  EXPECT_EQ(host.servers.size(), 1u);  // the front part loaded the model
  Value memo = f.load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["step"], "Complete");
  EXPECT_EQ(memo["generation"]["phase"], "complete");
  auto stored = summaries_of_memo();
  // Still one summary: the mind map was added to "s1" and no second document was made.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["mindmap"]["label"], "Root");
  EXPECT_EQ(stored[0]["mindmap"]["segment_ids"], Value::array({1}));  // 99 is not a segment
  // The revisions of the transcript and of the summary are stored with the mind map, 2 and 1 as in
  // the document, so it can be told which texts it was drawn from.
  EXPECT_EQ(stored[0]["mindmap_source_revision"], 2);
  EXPECT_EQ(stored[0]["mindmap_summary_revision"], 1);
}

TEST_F(MindMapStage, OnePartIsTheFinalNotesAndTheSummaryLabelsAreLocalised) {
  auto done = run(prepare(recording_segments()));
  ASSERT_TRUE(done) << done.error().message;
  // With a single part there is nothing to merge, so its notes call is already the final one.
  EXPECT_EQ(host.notes_calls, std::vector<std::string>{"Writing notes 1/1 final"});
  // Two kinds of naming meet in this prompt: the label inside the summary's text goes through the
  // localiser and becomes "Speaker 00", while the transcript line uses the name assigned in the
  // document, Alice.
  EXPECT_NE(host.last_prompt.find("Summary:\n## Notes\n\nSpeaker 00 approved the budget.\nTranscript:\n[1] (Alice) 0.0s:"),
            std::string::npos)
      << host.last_prompt;
}

TEST_F(MindMapStage, TheCommitIsToldToTheRecorderDiagnosticsOnce) {
  ToldMemos told;
  const Value req = prepare(recording_segments());
  // Attached after prepare(), so the saves that set up the memo are not among those counted.
  told.attach(*job);
  auto done = run(req);
  ASSERT_TRUE(done) << done.error().message;
  const auto committed = [](const Value& m) { return member(m, "step") == "Complete"; };
  EXPECT_TRUE(committed(f.load()));
  EXPECT_EQ(told.count(committed), 1u);
  EXPECT_EQ(told.under_writer(), 0u);
}

TEST_F(MindMapStage, RefusesWithoutASummaryOrOverTheBudget) {
  Value req = prepare(recording_segments());
  // Removed after the preparation had filled it in, so the request differs from a valid one in
  // this single member.
  req.erase("summary_id");
  job->request = req;
  auto no_summary = run(req);
  ASSERT_FALSE(no_summary);
  EXPECT_EQ(no_summary.error().message, kSelectSavedSummary);

  // There are no segments here, so the 12000 characters of Markdown alone exceed the budget. The
  // summary is refused as a whole, not cut short, and before any notes are written.
  Value big = prepare(Value::array(), std::string(12000, 'm'));
  auto over = run(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kEditedSummaryOverBudget);
  EXPECT_TRUE(host.notes_calls.empty());
}

}  // namespace
}  // namespace pipeline

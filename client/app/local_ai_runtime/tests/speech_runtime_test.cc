/*
 * Drives the speech runtime against scripted server processes and checks what it starts, reuses,
 * replaces and stops. A test installs a model, whose script decides how the server behaves, then
 * asks the runtime for an endpoint and compares the answer with the recorded starts, the process
 * table and the captured journal. A healthy server is kept between calls, so tests that need a new
 * start first call clear_runtime_state. The last groups cover a run that dies or exits, the
 * journal's own rules, and a batch start that gives way to live work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/journal.h"
#include "runtime_journal/field_rules.h"
#include "local_runtime_orphans/reaper.h"
#include "testing/affinity.h"
#include "testing/child.h"
#include "local_ai_runtime/speech_runtime.h"
#include "speech_server_fixture.h"

namespace lar = local_ai_runtime;
using nlohmann::json;
using speech_fixture::process_exists;
namespace fs = std::filesystem;

namespace {

class SpeechRuntimeTest : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  // Each call carries the same session id, which the child table entry is later expected to hold.
  // The default is a batch caller; live = true asks as the live recogniser.
  core::Result<std::string> ensure(const std::string& model, bool live = false) {
    return runtime->ensure_whisper_server(model, json{{"session_id", "s-1"}}, nullptr, live);
  }
  // Keeps the order of recording and leaves out the events of other modules.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : journal.sink().entries())
      if (e.module == "runtime_logs") out.push_back(e.event);
    return out;
  }
  runtime_journal::ScopedCapture journal;
};

// Returns the value after the first match, or "" if the option is absent or stands last without a
// value. Writing the bound as i + 1 < size also keeps an empty list from wrapping below zero.
std::string arg_after(const json& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1].get<std::string>();
  return "";
}

TEST_F(SpeechRuntimeTest, TheServerComputesOnTheProcessorsThisProcessMayUseAndHalfBesideALanguageModel) {
  model("base");
  // The machine may grant fewer than the 4 processors asked for, so the expected values come from
  // granted(). With 4 granted the server gets 4 threads alone and 2 beside a language model; with
  // 1 granted the floor of 2 applies to both.
  const vtest::ScopedAffinity confined(4);
  ASSERT_TRUE(confined.ok());
  const uint32_t alone = std::max(2u, confined.granted());
  ASSERT_TRUE(ensure("base"));
  EXPECT_EQ(arg_after(starts("base").back()["args"], "--threads"), std::to_string(alone));

  // Without this the next call would be handed the running server, whose thread count was fixed
  // when it started.
  runtime->clear_runtime_state();
  {
    // The language model counts as running for as long as this object lives, so the block has to
    // enclose the start.
    const lar::LanguageServerRun language_model;
    ASSERT_TRUE(ensure("base"));
  }
  EXPECT_EQ(arg_after(starts("base").back()["args"], "--threads"), std::to_string(std::max(2u, confined.granted() / 2)));

  // Once the language model is gone a new start has them all again.
  runtime->clear_runtime_state();
  ASSERT_TRUE(ensure("base"));
  EXPECT_EQ(arg_after(starts("base").back()["args"], "--threads"), std::to_string(alone));
  EXPECT_EQ(starts("base").size(), 3u);
}

TEST_F(SpeechRuntimeTest, StartsTheServerWithItsExactArgumentsAndNothingInItsEnvironment) {
  model("base");
  auto endpoint = ensure("base");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  std::smatch m;
  // The match results point into this string, so it must be a named copy that outlives them.
  const std::string text = *endpoint;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/v1/([0-9a-f-]{36}))"))) << text;
  const std::string port = m[1], token = m[2];

  // The local name hides the fixture's method, hence the explicit this.
  auto starts = this->starts("base");
  ASSERT_EQ(starts.size(), 1u);
  // The token is part of the path the server listens on: request path /v1 and inference path
  // /token/audio/transcriptions join to the endpoint plus /audio/transcriptions. A caller without
  // the token therefore has no valid address.
  EXPECT_EQ(starts[0]["args"], json({"--host", "127.0.0.1", "--port", port, "--request-path", "/v1", "--inference-path",
                                     "/" + token + "/audio/transcriptions", "--model",
                                     (root() / "models" / "base.bin").string(), "--threads",
                                     std::to_string(lar::speech_server_threads()), "--language", "auto"}));
  EXPECT_EQ(starts[0]["env"], json::array());
  EXPECT_TRUE(runtime->is_current_endpoint(*endpoint));
  EXPECT_EQ(runtime->current_endpoint_status(), std::make_pair(true, static_cast<uint16_t>(std::stoi(port))));

  const auto pid = runtime->child_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(host->registered.contains(*pid));
  auto entry = lar::child_table_entry(*pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["digest"], *core::sha256_file_hex(executable()));
  EXPECT_EQ((*entry)["session_id"], "s-1");
  // Other events may fall between these three, so they are filtered out first and only the
  // relative order is compared.
  const auto ev = events();
  const std::vector<std::string> expected = {"runtime_spawn_requested", "child_spawn", "runtime_ready"};
  std::vector<std::string> spawn_events;
  for (const auto& e : ev)
    if (e == "runtime_spawn_requested" || e == "child_spawn" || e == "runtime_ready") spawn_events.push_back(e);
  EXPECT_EQ(spawn_events, expected);
}

// The orphan record's failure is journalled by its kind, and the start goes on.
TEST_F(SpeechRuntimeTest, AnOrphanRecordThatCannotBeWrittenIsJournalledByItsKind) {
  model("base");
  struct Case {
    core::Error error;
    const char* reason;
  };
  // The first error is classed by its explicit kind, the others by the system error number in
  // their text: 2, 13 and 28 have reasons of their own, while 22 falls through to "other".
  for (const Case& c : {Case{core::Error("invalid data: executable", "invalid_data"), "malformed"},
                        Case{core::Error("No such file or directory (os error 2)"), "not_found"},
                        Case{core::Error("Permission denied (os error 13)"), "permission"},
                        Case{core::Error("No space left on device (os error 28)"), "disk_full"},
                        Case{core::Error("Invalid argument (os error 22)"), "other"}}) {
    SCOPED_TRACE(c.error.message);
    // Clearing the journal lets each round expect exactly one failure.
    journal.sink().clear();
    host->orphan_failure = c.error;
    ASSERT_TRUE(ensure("base"));
    auto failed = journal.sink().events_named("orphan_record_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields["reason_code"], c.reason);
    // Ends the server so that the next round really starts one and tries to write its record
    // again.
    runtime->clear_runtime_state();
  }
}

TEST_F(SpeechRuntimeTest, ReusesAHealthyServerForTheSameModelAndReplacesItForAnother) {
  model("base");
  model("large");
  auto first = ensure("base");
  ASSERT_TRUE(first) << first.error().message;
  // The pid is copied now because the runtime will hold another child once the model changes.
  const pid_t first_pid = *runtime->child_pid();
  auto again = ensure("base");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Equal endpoints, one recorded start and one bound child together show that the second call
  // reused the server and did not start a twin.
  EXPECT_EQ(starts("base").size(), 1u);
  EXPECT_EQ(journal.sink().events_named("runtime_child_bound").size(), 1u);
  auto reused = runtime->reuse_endpoint("base", json::object());
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first);

  auto other = ensure("large");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(*other, *first);
  // Checked without waiting: the old server must already be gone when ensure returns the new
  // endpoint.
  EXPECT_FALSE(process_exists(first_pid));
  EXPECT_FALSE(runtime->is_current_endpoint(*first));
  const auto exits = journal.sink().events_named("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["reason_code"], "stop");
  EXPECT_EQ(exits[0].fields["child_pid"], first_pid);
  EXPECT_FALSE(host->registered.contains(first_pid));
  EXPECT_EQ(runtime->model_id(), "large");
}

// Manual time that also lets a little real time pass, so a child gets to run while the 30 s
// readiness deadline passes in a second or two.
class BriskClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return manual_.wall_now(); }
  MonoTime mono_now() const override { return manual_.mono_now(); }
  // The real pause is a fortieth of the one asked for, so 30 s of waiting costs about 0.75 s. Only
  // the manual clock is given the cancel flag, so the short real pause always runs to its end.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel) const override {
    std::this_thread::sleep_for(d / 40);
    return manual_.sleep_for(d, cancel);
  }

 private:
  core::ManualClock manual_;
};

TEST_F(SpeechRuntimeTest, StartFailuresAnswerTheirTextsAndLeaveNoChild) {
  BriskClock clock;
  struct Case {
    json script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"mode", "exit"}, {"exit_code", 3}}, "whisper-server exited during startup with status exit status: 3"},
      {{{"mode", "signal"}}, "whisper-server exited during startup with status signal: 9 (SIGKILL)"},
      {{{"mode", "hang"}}, "whisper-server did not become ready within 30 seconds"},
      // Another server's page lacks this start's token.
      {{{"mode", "wrong_token"}}, "whisper-server did not become ready within 30 seconds"},
      // The listener answers rightly but is not the child we started.
      {{{"mode", "grandchild_listens"}}, "whisper-server did not become ready within 30 seconds"},
  };
  // Makes the three cases that run into the 30 s limit finish quickly.
  host->clock_ = &clock;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    const auto path = model(id, c.script);
    // Calls start_server directly because ensure replaces the detailed error with one general
    // text, as the end of this test shows.
    auto r = runtime->start_server(path, lar::InferenceBackend::PlatformDefault, json::object(), nullptr);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, c.error) << id;
    EXPECT_FALSE(runtime->child_pid()) << id;
    EXPECT_EQ(starts(id).size(), 1u) << id << ": a failure that is not a bind failure is not retried";
  }
  // Through ensure the caller sees only that nothing started; the detail is in the journal.
  auto r = ensure("m0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, lar::kCouldNotStart);
  // The count is 1 although five starts failed before: this event comes from ensure, not from
  // start_server.
  EXPECT_EQ(journal.sink().events_named("whisper_startup_failed").size(), 1u);
  for (const auto& e : journal.sink().events_named("child_spawn")) {
    // Covers each child of the whole test, so a failed start that left its process running is
    // caught here.
    const pid_t pid = e.fields["child_pid"].get<pid_t>();
    EXPECT_FALSE(process_exists(pid)) << pid;
  }
}

TEST_F(SpeechRuntimeTest, TheOneStartReportsTheChildsOwnFailure) {
  model("broken", {{"mode", "exit"}, {"exit_code", 3}});
  ASSERT_FALSE(ensure("broken"));
  const auto failed = journal.sink().events_named("runtime_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  // port_retry counts from 0, so a single failure with 0 means that no second start was tried.
  EXPECT_EQ(failed[0].fields["port_retry"], 0);
  EXPECT_NE(failed[0].fields["reason_code"], "bind_failed");
  EXPECT_TRUE(failed[0].fields.contains("outcome"));
}

TEST_F(SpeechRuntimeTest, ABindFailureIsRetriedOnANewPortAtMostTwice) {
  // The script fails the first two starts on their port and lets the third run.
  model("twice", {{"bind_fail_starts", 2}});
  auto ok = ensure("twice");
  ASSERT_TRUE(ok) << ok.error().message;
  auto starts = this->starts("twice");
  ASSERT_EQ(starts.size(), 3u);
  std::set<std::string> ports;
  // Index 3 is the value after "--port", since the arguments begin with --host, its address and
  // --port. A set of three shows that no port was tried twice.
  for (const auto& s : starts) ports.insert(s["args"][3].get<std::string>());
  EXPECT_EQ(ports.size(), 3u);
  auto failed = journal.sink().events_named("runtime_start_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields["reason_code"], "bind_failed");
  // The failures carry retries 0 and 1, and the child that runs carries 2.
  EXPECT_EQ(failed[1].fields["port_retry"], 1);
  ASSERT_TRUE(runtime->child_pid());
  EXPECT_EQ((*lar::child_table_entry(*runtime->child_pid()))["port_retry"], 2);

  // Five scripted failures are more than the three starts allowed, so the runtime gives up before
  // the script would let one succeed.
  model("always", {{"bind_fail_starts", 5}});
  auto r = ensure("always");
  ASSERT_FALSE(r);
  EXPECT_EQ(this->starts("always").size(), 3u);
  EXPECT_FALSE(runtime->child_pid());
}

TEST_F(SpeechRuntimeTest, BackendPreferencesDecideTheArgumentsOrRefuseBeforeAnySpawn) {
  model("base");
  host->preference = lar::BackendPreference::Vulkan;
  auto r = ensure("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The selected vulkan backend is not supported on this platform; fallback is disabled");
  host->preference = lar::BackendPreference::Cuda;
  EXPECT_EQ(ensure("base").error().message,
            "The selected cuda backend is not supported on this platform; fallback is disabled");
  // Both refusals came before a process was started, so an unsupported choice never ends up
  // running on another backend.
  EXPECT_TRUE(starts("base").empty());

  host->preference = lar::BackendPreference::Cpu;
  ASSERT_TRUE(ensure("base"));
  // --no-gpu is added at the end. Without it the last argument is the "auto" that follows
  // --language, which is what the later check looks for.
  EXPECT_EQ(starts("base").back()["args"].back(), "--no-gpu");
  EXPECT_FALSE(runtime->fallback_available());
  // A changed preference replaces the server.
  host->preference = lar::BackendPreference::Auto;
  ASSERT_TRUE(ensure("base"));
  EXPECT_EQ(starts("base").size(), 2u);
  EXPECT_EQ(starts("base").back()["args"].back(), "auto");
}

TEST_F(SpeechRuntimeTest, ABatchCallerGivesWayToALiveSessionAndTheLiveRecogniserDoesNot) {
  model("base");
  host->live = 1;
  // With no server running, reuse_endpoint would have to start one, and that is what a batch
  // caller may not do during live work.
  auto batch = runtime->reuse_endpoint("base", json::object());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, lar::kYieldingStartup);
  EXPECT_EQ(ensure("base").error().message, lar::kYieldingStartup);
  EXPECT_TRUE(starts("base").empty());
  auto live = ensure("base", true);
  ASSERT_TRUE(live) << live.error().message;
  // A running server is handed to a batch caller even while live work runs.
  auto reused = runtime->reuse_endpoint("base", json::object());
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *live);
}

// The installed program runs from where its package put it, as it is now; one outside the
// runtimes folder never runs.
TEST_F(SpeechRuntimeTest, TheInstalledProgramRunsAsItIsAndAMisplacedOneNever) {
  model("base");
  {
    // The added byte changes the file's digest. The block closes the stream before the start, so
    // the byte is written out and the program is not still open for writing when it is executed.
    std::ofstream(executable(), std::ios::app) << "#";
  }
  auto r = ensure("base");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(starts("base").size(), 1u);
  const auto requested = journal.sink().events_named("runtime_spawn_requested");
  ASSERT_FALSE(requested.empty());
  EXPECT_EQ(requested.back().fields["digest"], *core::sha256_file_hex(executable()));
  // Stops the good server; otherwise the misplaced program might never be looked at.
  runtime->clear_runtime_state();

  const auto outside = root() / "elsewhere" / "whisper-server";
  fs::create_directories(outside.parent_path());
  // The copy has the same bytes as the program that just ran, so its place outside the runtimes
  // folder is the only ground for refusing it.
  fs::copy_file(executable(), outside);
  host->executable_override =
      std::optional<lar::RuntimeExecutable>(lar::RuntimeExecutable{outside, root() / "local-ai-runtimes"});
  auto refused = ensure("base");
  ASSERT_FALSE(refused);
  EXPECT_EQ(starts("base").size(), 1u);
  const auto failed = journal.sink().events_named("whisper_startup_failed");
  ASSERT_EQ(failed.size(), 1u);
}

TEST_F(SpeechRuntimeTest, MissingPiecesAnswerTheirTexts) {
  auto no_model = ensure("absent");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message,
            "Whisper absent model is not installed or failed verification; download it in Settings");
  model("base");
  // An override holding an empty optional answers "not installed", which differs from having no
  // override at all.
  host->executable_override = std::optional<lar::RuntimeExecutable>();
  EXPECT_EQ(ensure("base").error().message, lar::kAsrRuntimeNotInstalled);
  // Here the lookup does name a program, but no file is there, so the error gives the path instead
  // of the "not installed" text.
  host->executable_override = std::optional<lar::RuntimeExecutable>(
      lar::RuntimeExecutable{root() / "gone" / "whisper-server", root() / "local-ai-runtimes"});
  EXPECT_EQ(ensure("base").error().message, "Installed whisper-server not found: " + (root() / "gone" / "whisper-server").string());
}

TEST_F(SpeechRuntimeTest, StoppingAndDestroyingTheRuntimeEndTheChild) {
  model("base");
  ASSERT_TRUE(ensure("base"));
  const pid_t pid = *runtime->child_pid();
  runtime->clear_runtime_state();
  // There is no polling here or after reset(), so both ways of stopping must wait until the child
  // has really gone.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(runtime->child_pid());
  EXPECT_EQ(runtime->current_endpoint_status(), std::make_pair(false, static_cast<uint16_t>(0)));

  ASSERT_TRUE(ensure("base"));
  const pid_t second = *runtime->child_pid();
  // Destroying the runtime must do the same work as clear_runtime_state, down to taking the child
  // out of the host's register.
  runtime.reset();
  EXPECT_FALSE(process_exists(second));
  EXPECT_TRUE(host->registered.empty());
}

TEST_F(SpeechRuntimeTest, AChildThatDiesOnItsOwnIsNoticedAndReplaced) {
  model("base");
  auto first = ensure("base");
  ASSERT_TRUE(first);
  const pid_t pid = *runtime->child_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A signal takes effect a moment later, so this polls for up to 200 x 5 ms = 1 s. The endpoint
  // query itself has to notice the death, as no other call is made in between.
  for (int i = 0; i < 200 && runtime->is_current_endpoint(*first); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(runtime->is_current_endpoint(*first));
  auto second = ensure("base");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *first);
}

TEST_F(SpeechRuntimeTest, APoisonedStateLockAnswersThePoisonText) {
  model("base");
  runtime->state_mutex().poison();
  auto r = ensure("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  // The queries have no error to return, so under a poisoned lock they answer "not current" and
  // (false, 0).
  EXPECT_FALSE(runtime->is_current_endpoint("http://127.0.0.1:1/v1/x"));
  EXPECT_EQ(runtime->current_endpoint_status(), std::make_pair(false, static_cast<uint16_t>(0)));
  // Lifted before the fixture tears the runtime down, so that teardown meets an ordinary lock.
  runtime->state_mutex().clear_poison();
}

TEST_F(SpeechRuntimeTest, TheServersOutputIsKeptAsCountsOnly) {
  model("chatty", {{"stderr_lines", 100}});
  ASSERT_TRUE(ensure("chatty"));
  runtime->clear_runtime_state();
  // Stopping the server ends its output streams, and the readers write their last counts after
  // that. Reading the folder sooner could miss lines.
  wait_for_readers();
  uint64_t lines = 0;
  bool saw_text = false;
  for (const auto& entry : fs::directory_iterator(root() / "local-ai")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("chatter") != std::string::npos) saw_text = true;
      // parse throws on a line that is not JSON, so stray text in the folder fails the test too.
      auto record = json::parse(line);
      EXPECT_EQ(record["metadata_only"], true);
      lines += record["lines"].get<uint64_t>();
    }
  }
  EXPECT_FALSE(saw_text);
  EXPECT_GE(lines, 101u);  // 100 lines of chatter, one of "listening"
  // One reader for stdout and one for stderr.
  EXPECT_EQ(journal.sink().events_named("runtime_reader_returning").size(), 2u);
}

}  // namespace

namespace {

// A run that dies ends its server with it: the server is gone within moments, and the record it
// left is all the next run's sweep finds, which it removes without signalling anything.
TEST_F(SpeechRuntimeTest, AServerOfACrashedRunEndsWithItAndTheNextRunsSweepClearsItsRecord) {
  const auto model_path = model("base");
  auto probe = vtest::run(SPEECH_RUNTIME_PROBE, {root().string(), model_path.string()});
  ASSERT_TRUE(probe) << probe.error().message;
  // An empty exit code means that the probe ended by a signal, as intended; a number would mean
  // that it returned normally and crashed nothing.
  ASSERT_FALSE(probe->exit_code) << probe->err;  // it killed itself
  const pid_t orphan = std::stoi(probe->out);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
    std::string pid, comm, state;
    // In /proc the third field is the state. A file that cannot be read means that the process is
    // gone; the loop allows 1000 x 5 ms = 5 s for either.
    ended = !(stat >> pid >> comm >> state) || state == "Z";  // a zombie is reparented, not ours to reap
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended) << "the server outlived the run that started it";

  auto next = local_runtime_orphans::Registry::create(root(), "next-run");
  local_runtime_orphans::ReapSummary summary;
  ASSERT_TRUE(local_runtime_orphans::sweep(*next, summary));
  // The other counts of the summary stay at their defaults, so the comparison also shows that the
  // sweep ended no process.
  EXPECT_EQ(summary, (local_runtime_orphans::ReapSummary{.found = 1}));
  local_runtime_orphans::ReapSummary again;
  ASSERT_TRUE(local_runtime_orphans::sweep(*next, again));
  // The first sweep removed the record, so a second finds nothing.
  EXPECT_EQ(again.found, 0u);
}

// A runtime destroyed among the statics at exit (after the ones it reaches) still stops its server,
// and the run ends normally instead of crashing in its destructor.
TEST_F(SpeechRuntimeTest, ARuntimeDestroyedAtExitStopsItsServerAndTheRunEndsNormally) {
  const auto model_path = model("base");
  auto probe = vtest::run(SPEECH_RUNTIME_PROBE, {root().string(), model_path.string(), "exit"});
  ASSERT_TRUE(probe) << probe.error().message;
  // An exit code of 0 rules out a crash while the statics are being destroyed.
  ASSERT_EQ(probe->exit_code, 0) << probe->err;
  const pid_t server = std::stoi(probe->out);
  bool ended = false;
  // Waits at most 400 x 5 ms = 2 s for the server to vanish or become a zombie.
  for (int i = 0; i < 400 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string pid, comm, state;
    ended = !(stat >> pid >> comm >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended) << "the server outlived the run";
}

}  // namespace

namespace {

// What the runtime writes must pass the journal's own rules, or the writer would drop it.
TEST_F(SpeechRuntimeTest, EveryJournalRecordOfAStartStopAndFailureIsAdmitted) {
  // Real model ids and session ids: the journal refuses made-up ones.
  model("large-v3-turbo-q5_0", {{"stderr_lines", 3}});
  model("small-q5_1", {{"mode", "exit"}});
  const json session{{"session_id", "3f2b9c1e-8d4a-4b6f-9e21-5a7c0d3e8f14"}};
  ASSERT_TRUE(runtime->ensure_whisper_server("large-v3-turbo-q5_0", session, nullptr, false));
  // The same call again brings the records of a reused server into the check as well.
  ASSERT_TRUE(runtime->ensure_whisper_server("large-v3-turbo-q5_0", session, nullptr, false));
  ASSERT_FALSE(runtime->ensure_whisper_server("small-q5_1", session, nullptr, false));
  runtime->clear_runtime_state();
  // The readers journal their return after the server has stopped, so without this wait their
  // records could miss the check.
  wait_for_readers();
  for (const auto& e : journal.sink().entries()) {
    std::string dropped;
    // Gathers the fields that break a rule just for the failure message; the verdict comes from
    // record_admitted, which looks at the whole record.
    for (const auto& [key, value] : e.fields.items())
      if (!runtime_journal::field_value_valid(key, value)) dropped += " " + key + "=" + value.dump();
    EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.module << " " << e.event << ":" << dropped;
  }
}

}  // namespace

namespace {

TEST_F(SpeechRuntimeTest, ABatchStartInProgressIsAbandonedWhenALiveSessionBegins) {
  model("slow", {{"mode", "hang"}});
  // The hanging server never becomes ready, so reuse_endpoint is still waiting when live work
  // begins 300 ms later. It must look at the live state during the wait and not just before the
  // start.
  std::thread live([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->live = 1;
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = runtime->reuse_endpoint("slow", json::object());
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the test program.
  live.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, lar::kYieldingStartup);
  // 5 s is far below the 30 s readiness limit, so the wait was broken off and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(runtime->child_pid());
  for (const auto& e : journal.sink().events_named("child_spawn"))
    EXPECT_FALSE(process_exists(e.fields["child_pid"].get<pid_t>()));
}

}  // namespace

// The evaluation modes refuse a job, a receipt or a data folder that is not exactly what the
// evaluation driver prepared, before anything runs or is written.
#include "main_entry/evaluation_launch.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/panic.h"
#include "core/thread_names.h"
#include "evaluation/launch_receipt.h"
#include "evaluation/result_file.h"
#include "model_catalog/speech_models.h"
#include "model_documents/model_documents.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"

namespace main_entry {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A model the catalogue lists for batch transcription.
std::string first_batch_model() {
  for (const Value& m : model_documents::built_in_speech_models())
    if (m.contains("id") && m["id"].is_string() && model_catalog::is_batch_model(m["id"].get<std::string>()))
      return m["id"].get<std::string>();
  return {};
}

class EvaluationLaunch : public ::testing::Test {
 protected:
  EvaluationLaunch() : run_(fs::canonical(dir_.path())) {}

  // A prepared data folder; `database` puts a previous workspace in it.
  void prepare(bool database = false) {
    fs::create_directories(data());
    write(data() / "evaluation-resources.json", "{}");
    if (database) write(data() / "voice.sqlite3", "old database");
  }
  fs::path data() const { return run_ / std::string(kEvaluationDataDir); }
  fs::path job(const Value& v) const {
    write(run_ / "job.json", v.dump());
    return run_ / "job.json";
  }
  std::string job_error(const Value& v) {
    auto r = check_evaluation_job(job(v));
    return r ? "" : r.error().message;
  }
  // A receipt naming this test executable; returns its digest for the job.
  std::string receipt(const std::string& kind = "vesperlyn-native-evaluation-build-v1") {
    const fs::path self = fs::canonical("/proc/self/exe");
    const Value r{{"kind", kind}, {"binary_path", self.string()}, {"binary_sha256", *core::sha256_file_hex(self)}};
    write(run_ / std::string(evaluation::kLaunchReceiptFile), r.dump());
    return *core::sha256_file_hex(run_ / std::string(evaluation::kLaunchReceiptFile));
  }

  vtest::TempDir dir_;
  fs::path run_;
};

TEST_F(EvaluationLaunch, JobFilesAndDataFoldersThatAreRefused) {
  prepare();
  const Value ok{{"schema_version", 1}, {"target", "transcription"}};
  EXPECT_EQ(job_error(ok), "");
  EXPECT_EQ(job_error(Value{{"schema_version", 1.0}, {"target", "transcription"}}), "Unsupported evaluation job");
  EXPECT_EQ(job_error(Value{{"schema_version", 2}, {"target", "transcription"}}), "Unsupported evaluation job");
  EXPECT_EQ(job_error(Value{{"schema_version", 1}, {"target", "everything"}}), "Unsupported evaluation job");
  // A workspace left by an earlier run.
  write(data() / "voice.sqlite3", "old");
  EXPECT_EQ(job_error(ok), "Expected a fresh prepared evaluation resource directory");
  fs::remove(data() / "voice.sqlite3");
  // Without its resources file.
  fs::remove(data() / "evaluation-resources.json");
  EXPECT_EQ(job_error(ok), "Expected a fresh prepared evaluation resource directory");
  // Reached through a link, even with every file in place.
  vtest::TempDir elsewhere;
  write(elsewhere.path() / "evaluation-resources.json", "{}");
  fs::remove_all(data());
  fs::create_directory_symlink(elsewhere.path(), data());
  EXPECT_EQ(job_error(ok), "Expected a fresh prepared evaluation resource directory");
}

// An entry whose metadata cannot be read is reported with the system's text, never taken for a
// missing one (a fresh folder) or a wrong one.
TEST_F(EvaluationLaunch, UnreadableEntriesGiveTheSystemsText) {
  const std::string loop = core::os_error_text(ELOOP);
  struct Case {
    const char* looping;  // the entry made a link to itself
    const char* target;
  };
  const Case cases[] = {
      {"voice.sqlite3", "transcription"},
      {"voice.sqlite3", "compatibility"},
      {"evaluation-resources.json", "processing"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    prepare();
    fs::remove(data() / c.looping);
    fs::create_symlink(c.looping, data() / c.looping);
    const Value job{{"schema_version", 1}, {"target", c.target}, {"previous_database_sha256", std::string(64, '0')}};
    EXPECT_EQ(job_error(job), loop) << c.looping << " " << c.target;
  }
  auto missing = check_evaluation_job(run_ / "no-such-job.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, core::os_error_text(ENOENT));
}

TEST_F(EvaluationLaunch, ACompatibilityProbeNeedsThePreviousDatabaseItNames) {
  prepare(true);
  const std::string digest = *core::sha256_file_hex(data() / "voice.sqlite3");
  Value job{{"schema_version", 1}, {"target", "compatibility"}, {"previous_database_sha256", digest}};
  auto accepted = check_evaluation_job(this->job(job));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_TRUE(accepted->previous_database_matches);
  EXPECT_EQ(accepted->data_dir, data());
  job["previous_database_sha256"] = std::string(64, '0');
  EXPECT_EQ(job_error(job), "Expected a fresh prepared evaluation resource directory");
}

TEST_F(EvaluationLaunch, ALiveReplayRunsOnlyOnTheExecutableItsReceiptNames) {
  prepare();
  Value job{{"schema_version", 1}, {"target", "transcription"}, {"execution_mode", "live-replay"}};
  job["native_build_receipt_sha256"] = receipt();
  EXPECT_EQ(job_error(job), "");
  // Upper-case hexadecimal is another text.
  std::string upper = job["native_build_receipt_sha256"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Value shouted = job;
  shouted["native_build_receipt_sha256"] = upper;
  EXPECT_EQ(job_error(shouted), "Native launch receipt identity changed");
  // Edited after the job was written, if only by a space.
  const fs::path file = run_ / std::string(evaluation::kLaunchReceiptFile);
  write(file, *core::fs::read_file(file) + " ");
  EXPECT_EQ(job_error(job), "Native launch receipt identity changed");
  // Another kind, with path and digest right.
  job["native_build_receipt_sha256"] = receipt("something-else");
  EXPECT_EQ(job_error(job), "Running native executable does not match launch receipt");
  // A receipt that is gone: the operating system's text from hashing it, nothing more.
  fs::remove(file);
  EXPECT_EQ(job_error(job), core::os_error_text(ENOENT));
}

TEST_F(EvaluationLaunch, PathIdentities) {
  using evaluation::normalize_path_identity;
  EXPECT_EQ(normalize_path_identity("/opt/Vesperlyn/app"), "/opt/Vesperlyn/app");
  EXPECT_EQ(normalize_path_identity("C:\\Tools\\App.exe"), normalize_path_identity("c:/tools/app.EXE"));
  EXPECT_EQ(normalize_path_identity("//?/UNC/Server/Share/a"), normalize_path_identity("//server/share/A"));
  EXPECT_EQ(normalize_path_identity("//?/C:/X"), "c:/x");
}

TEST_F(EvaluationLaunch, InstallationJobs) {
  vtest::TempDir resources;
  const std::string digest = receipt();
  const std::string batch = first_batch_model();
  ASSERT_FALSE(batch.empty());
  Value job{{"schema_version", 1},
            {"kind", "vesperlyn-evaluation-install-v1"},
            {"backend", nullptr},
            {"models", Value::array({batch})},
            {"resource_root", resources.path().string()},
            {"native_build_receipt_sha256", digest}};
  const auto error = [&](const Value& v) {
    auto r = check_evaluation_install(this->job(v));
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(error(job), "");
  // A folder whose metadata cannot be read (a loop of links on the way) is the system's own text.
  fs::create_symlink("loop", resources.path() / "loop");
  const std::string looping = (resources.path() / "loop" / "models").string();
  struct Case {
    const char* member;
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {"kind", "other", "Unsupported resource-only installation job"},
      {"backend", "cpu", "Resource-only installation uses process-local auto backend"},
      {"models", batch, "Missing explicit installation model IDs"},
      {"models", Value::array(), "Select at least one authorized model"},
      {"models", Value::array({1}), "Installation model must be an exact catalog ID"},
      {"models", Value::array({batch, batch}), "Installation model is not authorized or is repeated"},
      {"models", Value::array({"no-such-model"}), "Installation model is not authorized or is repeated"},
      {"resource_root", 5, "Explicit resource root is required"},
      {"resource_root", "relative/dir", "Installation root must be an existing absolute resource directory"},
      {"resource_root", "/no/such/dir", "Installation root must be an existing absolute resource directory"},
      {"resource_root", looping, core::os_error_text(ELOOP)},
  };
  for (const Case& c : cases) {
    Value v = job;
    v[c.member] = c.value;
    EXPECT_EQ(error(v), c.message) << c.member << "=" << c.value.dump();
  }
  Value with_auto = job;
  with_auto["backend"] = "auto";
  EXPECT_EQ(error(with_auto), "");
}

// The real program runs a job in its folder: no window, no user, the result files beside the job.
class EvaluationRun : public EvaluationLaunch {
 protected:
  vtest::RunResult run_job(const Value& v) {
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + home_.path().string()};
    o.timeout = std::chrono::seconds(60);
    auto r = vtest::run(vtest::test_binary_path("vesperlyn_app"), {"--evaluation-job", job(v).string()}, o);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : vtest::RunResult{};
  }
  Value result(const std::string& name) const { return Value::parse(*core::fs::read_file(run_ / name)); }
  std::string journal() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(data() / "runtime-journal"))
      if (e.is_regular_file()) all += *core::fs::read_file(e.path());
    return all;
  }
  vtest::TempDir home_;
};

TEST_F(EvaluationRun, ACompatibilityJobProbesTheEarlierWorkspaceAndEndsCleanly) {
  prepare();
  {
    auto ws = workspace::Workspace::open(data());
    ASSERT_TRUE(ws) << ws.error().message();
    workspace::WorkspaceState state(std::move(*ws));
    auto locked = workspace_database::lock_writer(state.writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Value{{"id", "m1"}, {"title", "Standup"}}));
  }
  const std::string digest = *core::sha256_file_hex(data() / "voice.sqlite3");
  auto r = run_job(Value{{"schema_version", 1}, {"target", "compatibility"}, {"previous_database_sha256", digest}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Value probe = result("native-compatibility.json");
  ASSERT_EQ(probe["records"].size(), 1u) << probe.dump();
  EXPECT_EQ(probe["records"][0]["memo"]["id"], "m1");
  EXPECT_FALSE(fs::exists(run_ / "native-failure.json"));
  // The way out is in the journal, with the worker's end observed.
  const std::string j = journal();
  EXPECT_NE(j.find("evaluation_loop_returned"), std::string::npos);
  EXPECT_NE(j.find("main_exit_observed_evaluation_loop_returned"), std::string::npos);
  // Nothing of the user's own data folder was made.
  EXPECT_TRUE(fs::is_empty(home_.path())) << fs::directory_iterator(home_.path())->path();
}

TEST_F(EvaluationRun, ATranscriptionJobWithoutASpeechModelStopsAfterItsReadinessSnapshot) {
  prepare();
  auto r = run_job(Value{{"schema_version", 1}, {"target", "transcription"}, {"model", "base"}, {"cases", Value::array()}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Evaluation failed: ASR prerequisite unavailable: ")) << r.err;
  const Value readiness = result("native-readiness.json");
  EXPECT_EQ(readiness["checking"], false);
  EXPECT_NE(readiness["asr"], true);
  const Value failure = result("native-failure.json");
  EXPECT_EQ("Evaluation failed: " + failure["error"].get<std::string>() + "\n", r.err);
  EXPECT_FALSE(failure.contains("stage"));

  // The same job again in the same folder: refused before anything runs, the files as they were.
  const std::string before = *core::fs::read_file(run_ / "native-readiness.json");
  const std::string failure_before = *core::fs::read_file(run_ / "native-failure.json");
  auto again = run_job(Value{{"schema_version", 1}, {"target", "transcription"}, {"model", "base"}, {"cases", Value::array()}});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Evaluation failed: Expected a fresh prepared evaluation resource directory\n");
  EXPECT_EQ(*core::fs::read_file(run_ / "native-readiness.json"), before);
  EXPECT_EQ(*core::fs::read_file(run_ / "native-failure.json"), failure_before);
}

// A live replay reaches the real catalogue through its port: the Whisper model it names is not in
// the fresh data folder, so the job ends at the model check before its readiness record.
TEST_F(EvaluationRun, ALiveReplayChecksItsModelInTheRealCatalogue) {
  prepare();
  const fs::path app = fs::canonical(vtest::test_binary_path("vesperlyn_app"));
  write(run_ / std::string(evaluation::kLaunchReceiptFile),
        Value{{"kind", "vesperlyn-native-evaluation-build-v1"},
              {"binary_path", app.string()},
              {"binary_sha256", *core::sha256_file_hex(app)}}
            .dump());
  const Value policy{{"protocol", "vesperlyn-live-replay-v1"}, {"sample_rate", 48000}, {"chunk_samples", 4800},
                     {"drain_timeout_seconds", 120},           {"translation", false}, {"batch_refinement", false}};
  auto r = run_job(Value{{"schema_version", 1},
                         {"target", "transcription"},
                         {"execution_mode", "live-replay"},
                         {"model", "small-q5_1"},
                         {"live_replay", policy},
                         {"cases", Value::array()},
                         {"native_build_receipt_sha256",
                          *core::sha256_file_hex(run_ / std::string(evaluation::kLaunchReceiptFile))}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(result("native-failure.json")["error"], "Model is not downloaded");
  EXPECT_FALSE(fs::exists(run_ / "native-readiness.json"));
}

TEST_F(EvaluationRun, AnInstallationThatCannotFetchItsModelSaysSoInItsResult) {
  vtest::TempDir resources;
  const fs::path app = fs::canonical(vtest::test_binary_path("vesperlyn_app"));
  const Value receipt{{"kind", "vesperlyn-native-evaluation-build-v1"},
                      {"binary_path", app.string()},
                      {"binary_sha256", *core::sha256_file_hex(app)}};
  write(run_ / std::string(evaluation::kLaunchReceiptFile), receipt.dump());
  const std::string batch = first_batch_model();
  const Value job{{"schema_version", 1},
                  {"kind", "vesperlyn-evaluation-install-v1"},
                  {"models", Value::array({batch})},
                  {"resource_root", resources.path().string()},
                  {"native_build_receipt_sha256", *core::sha256_file_hex(run_ / std::string(evaluation::kLaunchReceiptFile))}};
  vtest::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + home_.path().string()};
  o.timeout = std::chrono::seconds(60);
  auto r = vtest::run(app, {"--evaluation-install", this->job(job).string()}, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 1) << r->err;
  // The run ended by itself: its result says why, not a refusal at the entry.
  EXPECT_EQ(r->err.find("Evaluation installation failed"), std::string::npos) << r->err;
  const Value result = this->result("native-install-result.json");
  EXPECT_EQ(result["status"], "failed");
  ASSERT_EQ(result["results"].size(), 1u);
  EXPECT_EQ(result["results"][0]["model"], batch);
  EXPECT_TRUE(result["results"][0]["error"].is_string()) << result.dump();
  std::string journal;
  for (const auto& e : fs::recursive_directory_iterator(resources.path() / "runtime-journal"))
    if (e.is_regular_file()) journal += *core::fs::read_file(e.path());
  EXPECT_NE(journal.find("main_exit_observed_installer_loop_returned"), std::string::npos);
  // Started like a job run: the launch is recorded, so a fault from here on is journalled too.
  EXPECT_NE(journal.find(R"("event":"app_start")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("kind":"evaluation")"), std::string::npos) << journal;
}

// The faults a thread of an evaluation run raises below: a fault of ours on a line the journal
// must name, and an exception that escapes its thread. Both carry texts that must stay out of it.
constexpr uint32_t kFaultLine = __LINE__ + 2;
[[noreturn]] void fault_here() {
  core::panic("secret sk-live-planted /home/someone/meeting.wav");
}
[[noreturn]] void escape_thread() { throw std::runtime_error("secret sk-live-planted /home/someone/meeting.wav"); }

// Set in the environment of this program's rerun: the mode it enters, the job it runs, the result
// file after which it faults, and the fault.
constexpr const char* kModeVariable = "VESPERLYN_TEST_FAULTING_RUN_MODE";
constexpr const char* kJobVariable = "VESPERLYN_TEST_FAULTING_RUN_JOB";
constexpr const char* kResultVariable = "VESPERLYN_TEST_FAULTING_RUN_RESULT";
constexpr const char* kFaultVariable = "VESPERLYN_TEST_FAULTING_RUN_FAULT";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A fault in a process that runs an evaluation mode is journalled by the journal's own hook: the
// rerun of this test enters the mode as the program's entry does, and once the run has written its
// result one of its threads faults.
TEST(EvaluationModes, AFaultWhileTheyRunIsJournalledWithWhereItHappened) {
  if (const std::string job = env_text(kJobVariable); !job.empty()) {
    const std::string fault = env_text(kFaultVariable);
    const fs::path result = fs::path(job).parent_path() / env_text(kResultVariable);
    std::atomic<bool> returned{false};
    std::thread faulting([&] {
      core::set_current_thread_name("app-task");
      while (!returned.load() && !fs::exists(result)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fault == "panic") fault_here();
      escape_thread();
    });
    (void)run_evaluation_mode({"vesperlyn_app", env_text(kModeVariable), job});
    returned = true;
    faulting.join();
    return;
  }
  struct Case {
    const char* mode;
    const char* result;  // the file the run writes before its thread faults
    const char* fault;
    Value file;  // the record's file entry; null when the value rule refuses it
    uint32_t line;
    Value rejected;
  };
  const Case cases[] = {
      {"--evaluation-install", "native-install-result.json", "panic", "evaluation_launch_test.cc", kFaultLine, nullptr},
      // No source position: "unknown" is not a source file name, so the entry is dropped and counted.
      {"--evaluation-install", "native-install-result.json", "escape", nullptr, 0, 1},
      // A transcription job without its speech model, which ends after its readiness record.
      {"--evaluation-job", "native-failure.json", "panic", "evaluation_launch_test.cc", kFaultLine, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.fault);
    vtest::TempDir dir, resources, home;
    const fs::path run = fs::canonical(dir.path());
    const bool install = std::string_view(c.mode) == "--evaluation-install";
    Value job;
    fs::path journal_dir;
    if (install) {
      // The receipt names this program, which the rerun is.
      const fs::path self = fs::canonical("/proc/self/exe");
      write(run / std::string(evaluation::kLaunchReceiptFile),
            Value{{"kind", "vesperlyn-native-evaluation-build-v1"},
                  {"binary_path", self.string()},
                  {"binary_sha256", *core::sha256_file_hex(self)}}
                .dump());
      job = Value{{"schema_version", 1},
                  {"kind", "vesperlyn-evaluation-install-v1"},
                  {"models", Value::array({first_batch_model()})},
                  {"resource_root", resources.path().string()},
                  {"native_build_receipt_sha256",
                   *core::sha256_file_hex(run / std::string(evaluation::kLaunchReceiptFile))}};
      journal_dir = resources.path() / "runtime-journal";
    } else {
      const fs::path data = run / std::string(kEvaluationDataDir);
      fs::create_directories(data);
      write(data / "evaluation-resources.json", "{}");
      job = Value{{"schema_version", 1}, {"target", "transcription"}, {"model", "base"}, {"cases", Value::array()}};
      journal_dir = data / "runtime-journal";
    }
    write(run / "job.json", job.dump());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin",
             "HOME=" + home.path().string(),
             "XDG_DATA_HOME=" + home.path().string(),
             std::string(kModeVariable) + "=" + c.mode,
             std::string(kJobVariable) + "=" + (run / "job.json").string(),
             std::string(kResultVariable) + "=" + c.result,
             std::string(kFaultVariable) + "=" + c.fault};
    o.timeout = std::chrono::seconds(60);
    auto r = vtest::run(fs::canonical("/proc/self/exe"),
                        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, o);
    ASSERT_TRUE(r) << r.error().message;
    // The fault took its course after the hook: the process ended by its signal.
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->exit_code.has_value()) << r->out << r->err;
    ASSERT_TRUE(fs::exists(run / c.result)) << r->out << r->err;

    std::vector<Value> records;
    for (const auto& e : fs::recursive_directory_iterator(journal_dir)) {
      if (!e.is_regular_file() || !e.path().filename().string().starts_with("journal-") ||
          e.path().extension() == ".lease")
        continue;
      const std::string text = *core::fs::read_file(e.path());
      EXPECT_EQ(text.find("sk-live"), std::string::npos);
      EXPECT_EQ(text.find("meeting.wav"), std::string::npos);
      size_t at = 0;
      for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        records.push_back(Value::parse(text.substr(at, end - at)));
    }
    const auto find = [&](std::string_view event) -> const Value* {
      for (const Value& v : records)
        if (v.value("event", "") == event) return &v;
      return nullptr;
    };
    const Value* start = find("app_start");
    const Value* fault = find("panic_observed");
    ASSERT_TRUE(start && fault) << r->out << r->err;
    EXPECT_EQ((*start)["fields"]["kind"], "evaluation");
    // One record of the run's own journal, in its one sequence.
    EXPECT_EQ((*fault)["run_id"], (*start)["run_id"]);
    EXPECT_EQ((*fault)["process_instance_id"], (*start)["process_instance_id"]);
    EXPECT_GT((*fault)["seq"].get<uint64_t>(), (*start)["seq"].get<uint64_t>());
    EXPECT_EQ((*fault)["module"], "panic");
    EXPECT_EQ((*fault)["level"], "error");
    const Value& f = (*fault)["fields"];
    EXPECT_EQ(f.contains("file") ? f["file"] : Value(), c.file) << f.dump();
    EXPECT_EQ(f["line"], c.line);
    EXPECT_EQ(f["thread"], "app-task");
    EXPECT_EQ(f["outcome"], "observed_not_fatal_proof");
    EXPECT_EQ(f["panic"], true);
    EXPECT_EQ(f["reason_code"], "task_panicked");
    EXPECT_EQ(f.contains("rejected_fields") ? f["rejected_fields"] : Value(), c.rejected) << f.dump();
    EXPECT_TRUE(f["app_binary_uuid"].is_string()) << f.dump();
    EXPECT_TRUE(f.contains("process_launch_at") && f.contains("started_at")) << f.dump();
    // The report of the hook before it still came, with the fault's text.
    EXPECT_NE(r->err.find("sk-live-planted"), std::string::npos) << r->err;
  }
}

TEST(EvaluationResultFile, PrettySortedCreatedOnceAndSynced) {
  vtest::TempDir dir;
  const fs::path file = dir.path() / "native-failure.json";
  ASSERT_TRUE(evaluation::write_json_file(file, Value{{"stage", "setup"}, {"error", "x"}}));
  EXPECT_EQ(*core::fs::read_file(file), "{\n  \"error\": \"x\",\n  \"stage\": \"setup\"\n}");
  // Never replaced.
  auto again = evaluation::write_json_file(file, Value{{"other", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, core::os_error_text(EEXIST));
  EXPECT_EQ(*core::fs::read_file(file), "{\n  \"error\": \"x\",\n  \"stage\": \"setup\"\n}");
  // Into a folder that does not exist: nothing is made.
  EXPECT_FALSE(evaluation::write_json_file(dir.path() / "missing" / "a.json", Value::object()));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace main_entry

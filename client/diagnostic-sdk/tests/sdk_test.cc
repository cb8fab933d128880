#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk_test_files.h"

#include "core/cancel.h"
#include "core/clock.h"
#include "diagnostic_sdk/sdk.h"
#include "diagnostic_sdk/store.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;
using test_files::put;
using test_files::slurp;
using namespace std::chrono_literals;

constexpr const char* kChildRootVar = "VESPERLYN_SDK_TEST_CHILD_ROOT";
const std::string kTaskId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";


SdkOptions options_for(const fs::path& root) {
  SdkOptions o;
  o.root = root;
  o.device = DeviceInfo{"test-box", "model", "linux", "12", "x86_64"};
  o.build = BuildInfo{"1.2.3", "unavailable", "unavailable", "false", ""};
  return o;
}

std::vector<Json> lines_of(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// An open SDK that is shut down when the test ends, so no writer outlives the test's folder.
struct OpenedSdk {
  core::Result<std::shared_ptr<Sdk>> result;
  ~OpenedSdk() {
    if (result) (*result)->shutdown(5s);
  }
  explicit operator bool() const { return result.has_value(); }
  Sdk* operator->() const { return result->get(); }
  const core::Error& error() const { return result.error(); }
};
OpenedSdk open_sdk(SdkOptions o) { return OpenedSdk{Sdk::open(std::move(o))}; }

// Holds the writer thread inside its hook until released.
struct WriterGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void hook() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(SdkOpen, SecondOpenOfTheSameRootIsRefused) {
  vtest::TempDir tmp;
  auto first = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(first) << first.error().message;
  auto second = open_sdk(options_for(tmp.path()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "profile_in_use");
  first->record(EventInput::make("info", "app", "start"));
  EXPECT_TRUE(first->flush(5s));
  EXPECT_EQ(first->health()["events_written"], 2u);  // "initialized" and ours
}

TEST(SdkOpen, TreeSessionAndBuildMetadata) {
  vtest::TempDir tmp;
  auto opts = options_for(tmp.path());
  opts.device.name = std::string(150, 'n') + "\n" + std::string(150, 'm');
  opts.process_identity = Json{{"pid", 42}, {"run_id", kTaskId}, {"source_path", "/home/ann/secret"}};
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk) << sdk.error().message;
  for (const char* d : {"launches", "reports", "outbox"}) EXPECT_TRUE(fs::is_directory(tmp.path() / d)) << d;
  const Json session = Json::parse(slurp(sdk->session_dir() / "session.json"));
  EXPECT_EQ(session["device"]["name"], std::string(128, 'n'));
  EXPECT_EQ(session["build"]["binary_sha256"], "");
  EXPECT_EQ(session["process_identity"], (Json{{"pid", 42}, {"run_id", kTaskId}}));
  sdk->set_binary_sha256(std::string(64, 'A'));
  sdk->set_binary_sha256(std::string(63, 'a'));
  EXPECT_EQ(Json::parse(slurp(sdk->session_dir() / "session.json"))["build"]["binary_sha256"], "");
  sdk->set_binary_sha256(std::string(64, 'a'));
  EXPECT_EQ(Json::parse(slurp(sdk->session_dir() / "session.json"))["build"]["binary_sha256"], std::string(64, 'a'));
  // The executable is hashed on a thread of its own: a digest arriving after shutdown still reaches
  // the closed session's description, which the held profile keeps in place.
  sdk->shutdown(5s);
  sdk->set_binary_sha256(std::string(64, 'b'));
  EXPECT_EQ(Json::parse(slurp(sdk->session_dir() / "session.json"))["build"]["binary_sha256"], std::string(64, 'b'));
}

TEST(SdkOpen, CorruptQueueIsMovedAsideAndReported) {
  vtest::TempDir tmp;
  std::ofstream(tmp.path() / "queue.json") << "not json";
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(sdk);
  EXPECT_TRUE(fs::exists(tmp.path() / "queue.corrupt.json"));
  EXPECT_EQ(sdk->health()["last_error"], "queue_corrupt_moved_aside");
}

TEST(SdkOpen, RefusesARootWithSixtyFourSessions) {
  vtest::TempDir tmp;
  for (int i = 0; i < 64; ++i) {
    const auto dir = tmp.path() / "launches" / fmt::format("20250301T08{:02}{:02}Z-a1b2c3d4", i / 60, i % 60);
    fs::create_directories(dir);
    std::ofstream(dir / "active") << "";
  }
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_FALSE(sdk);
  EXPECT_EQ(sdk.error().message, "session_retention_pressure");
}

TEST(SdkAdmission, NeverBlocksAndCountsTheEventAfterAFullChannel) {
  vtest::TempDir tmp;
  auto gate = std::make_shared<WriterGate>();
  auto opts = options_for(tmp.path());
  opts.writer_hook = [gate] { gate->hook(); };
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk);
  gate->wait_entered();  // the writer holds the "initialized" event; the channel is empty
  for (int i = 0; i < 2048; ++i) sdk->record(EventInput::make("debug", "runtime", "observed"));
  EXPECT_EQ(sdk->health()["events_queue_full"], 0u);
  sdk->record(EventInput::make("debug", "runtime", "observed"));
  const Json h = sdk->health();
  EXPECT_EQ(h["events_queue_full"], 1u);
  EXPECT_EQ(h["events_dropped"], 1u);
  EXPECT_EQ(h["last_error"], "event_queue_full");
  gate->release();
  EXPECT_TRUE(sdk->flush(30s));
  EXPECT_EQ(sdk->health()["events_written"], 2049u);
}

TEST(SdkWriter, ManyRecordsSplitIntoFilesAtWholeRecordsNumberedWithoutAGap) {
  vtest::TempDir tmp;
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(sdk);
  const Json fields = {{"task_id", kTaskId}, {"elapsed_ms", 12}, {"stage", "transcribe"}};
  uint64_t recorded = 1;  // "initialized"
  while (recorded < 9000) {
    for (int i = 0; i < 1000; ++i, ++recorded)
      sdk->record(EventInput::make("info", "model_call", "finished").outcome("succeeded").fields(fields));
    ASSERT_TRUE(sdk->flush(30s));
  }
  EXPECT_EQ(sdk->health()["events_written"], recorded);
  EXPECT_EQ(sdk->health()["events_queue_full"], 0u);
  const fs::path dir = sdk->session_dir();
  const fs::path rotated = dir / "events.1.jsonl";
  ASSERT_TRUE(fs::exists(rotated));
  // The rotated file ends on a whole record and the next record would not have fitted.
  const std::string older = slurp(rotated);
  const std::string current = slurp(dir / "events.jsonl");
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(older.back(), '\n');
  EXPECT_LE(older.size(), store::kRotateBytes);
  EXPECT_GT(older.size() + current.find('\n') + 1, store::kRotateBytes);
  // Every record in order, numbered without a gap across the files.
  uint64_t seq = 0;
  for (const fs::path& file : {rotated, dir / "events.jsonl"})
    for (const Json& line : lines_of(file)) EXPECT_EQ(line["seq"].get<uint64_t>(), ++seq);
  EXPECT_EQ(seq, recorded);
}

TEST(SdkAdmission, ContractChecksIdsFieldsAndTruncation) {
  vtest::TempDir tmp;
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(sdk);
  sdk->record(EventInput::make("trace", "app", "start"));
  sdk->record(EventInput::make("info", "app", "nonsense"));
  sdk->record(EventInput::make("warn", "summary", "failed").fields(Json{{"task_id", kTaskId}, {"memo_id", 7}}));
  sdk->record(EventInput::make("info", "runtime", "observed").fields(Json{{"stage", std::string(200, 'a')},
                                                                              {"mode", std::string(200, 'b')},
                                                                              {"phase", std::string(200, 'c')}}));
  Json big = Json::object();
  for (int i = 0; i < 60; ++i) big[fmt::format("k{}", i)] = std::string(200, 'x');
  sdk->record(EventInput::make("info", "runtime", "observed").fields(big));
  ASSERT_TRUE(sdk->flush(5s));
  EXPECT_EQ(sdk->health()["events_invalid"], 2u);
  const auto events = lines_of(sdk->session_dir() / "events.jsonl");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["stage"], "initialized");
  EXPECT_EQ(events[0]["seq"], 1u);
  EXPECT_EQ(events[1]["task_id"], kTaskId);
  EXPECT_TRUE(events[1]["memo_id"].is_null());
  EXPECT_EQ(events[3]["fields"], Json::object());  // unknown keys dropped before any truncation
}

TEST(SdkAdmission, PlantedSecretsNeverReachTheEventFile) {
  vtest::TempDir tmp;
  const std::vector<std::string> secrets = {"sk-live-0123456789abcdef", "hunter2-password", "/home/ann/private.m4a",
                                            "AKIAIOSFODNN7EXAMPLE", "https://user:pw@example.test/x"};
  auto opts = options_for(tmp.path());
  opts.device.name = "box password: hunter2-password";
  opts.build.build_id = "Bearer sk-live-0123456789abcdef";
  opts.process_identity = Json{{"note", "see /home/ann/private.m4a"}, {"api_key", "AKIAIOSFODNN7EXAMPLE"}};
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk);
  for (const auto& s : secrets) {
    sdk->record(EventInput::make("info", "runtime", "observed")
                       .fields(Json{{"stage", s}, {"provider", s}, {"status", "Bearer " + s}, {s, "x"}}));
    sdk->record(EventInput::make("error", "model_call", "failed").fields(Json{{"error_class", s}}).reason("query_failed"));
  }
  ASSERT_TRUE(sdk->flush(5s));
  sdk->shutdown(5s);
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = slurp(entry.path());
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << entry.path();
  }
  EXPECT_EQ(lines_of(sdk->session_dir() / "events.jsonl").size(), 2 + 2 * secrets.size());
}

// Run as a child by the test below: records, makes it durable, then dies by SIGKILL.
TEST(SdkChild, RecordsThenIsKilled) {
  const char* root = std::getenv(kChildRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of SdkRecovery";
  auto opts = options_for(root);
  opts.process_identity = Json{{"pid", 4242}, {"run_id", kTaskId}, {"process_launch_at", "2025-03-01T08:15:30.123Z"}};
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk) << sdk.error().message;
  sdk->record(EventInput::make("info", "app", "start"));
  ASSERT_TRUE(sdk->flush(10s));
  ::raise(SIGKILL);
}

TEST(SdkRecovery, AnUncleanSessionAfterKillNineIsRecoveredAtTheNextOpen) {
  vtest::TempDir tmp;
  std::vector<std::string> env = vtest::sanitizer_environment();
  env.push_back(std::string(kChildRootVar) + "=" + tmp.path().string());
  env.push_back("PATH=/usr/bin:/bin");
  vtest::RunOptions run;
  run.env = env;
  auto child = vtest::run(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=SdkChild.RecordsThenIsKilled"}, run);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_FALSE(child->exit_code.has_value()) << child->out << child->err;  // killed, not exited
  const auto sessions = store::session_dirs(tmp.path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(fs::exists(sessions[0] / "active"));

  auto opts = options_for(tmp.path());
  opts.auto_report = true;
  opts.crash_identified = true;
  opts.previous_identity = Json{{"pid", 4242}, {"run_id", kTaskId}, {"process_launch_at", "2025-03-01T08:15:30.123Z"}};
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk) << sdk.error().message;
  const Json h = sdk->health();
  EXPECT_EQ(h["recovered_sessions"], 1u);
  EXPECT_EQ(h["previous_identity_available"], true);
  const Json recovered = Json::parse(slurp(sessions[0] / "recovered.json"));
  EXPECT_EQ(recovered["state"], "unclean_unconfirmed");
  EXPECT_EQ(recovered["crash_identified"], true);
  EXPECT_EQ(recovered["previous_identity_present"], true);
  const auto events = store::read_session_events(sessions[0]);
  EXPECT_EQ(events.events.size(), 2u);
  EXPECT_TRUE(events.gaps.empty());
}

TEST(SdkRecovery, ACleanShutdownLeavesNothingToRecover) {
  vtest::TempDir tmp;
  {
    auto sdk = open_sdk(options_for(tmp.path()));
    ASSERT_TRUE(sdk);
    sdk->shutdown(5s);
    EXPECT_FALSE(fs::exists(sdk->session_dir() / "active"));
    EXPECT_TRUE(fs::exists(sdk->session_dir() / "closed.json"));
  }
  auto opts = options_for(tmp.path());
  opts.auto_report = true;
  OpenedSdk sdk{core::fail("not opened")};
  // The first SDK's delivery thread lets go of the profile once it sees the shutdown.
  for (int i = 0; i < 500 && !sdk; ++i) {
    sdk.result = Sdk::open(opts);
    if (!sdk) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sdk) << sdk.error().message;
  EXPECT_EQ(sdk->health()["recovered_sessions"], 0u);
}

TEST(SdkShutdown, ClosesAdmissionAndCountsLateEvents) {
  vtest::TempDir tmp;
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(sdk);
  sdk->shutdown(5s);
  sdk->shutdown(5s);
  sdk->record(EventInput::make("error", "app", "start"));
  const Json h = sdk->health();
  EXPECT_EQ(h["session_active"], false);
  EXPECT_EQ(h["events_after_shutdown"], 1u);
  EXPECT_EQ(h["events_dropped"], 1u);
  EXPECT_EQ(h["reports_dropped"], 1u);
  const auto events = lines_of(sdk->session_dir() / "events.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["action"], "app");
  EXPECT_EQ(events[1]["stage"], "exit");
  const Json health_file = Json::parse(slurp(sdk->session_dir() / "health.json"));
  EXPECT_EQ(health_file["last_seq"], 2u);
  EXPECT_FALSE(sdk->flush(0s));
}

// Real time, but every sleep is a short poll, and the sleeps of one chosen thread are counted.
class WatchedClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return core::real_clock().wall_now(); }
  MonoTime mono_now() const override { return core::real_clock().mono_now(); }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel) const override {
    if (std::this_thread::get_id() == watched.load()) sleeps.fetch_add(1);
    return core::real_clock().sleep_for(std::min<std::chrono::nanoseconds>(d, 1ms), cancel);
  }
  std::atomic<std::thread::id> watched{};
  mutable std::atomic<int> sleeps{0};
};

TEST(SdkShutdown, AFlushAfterTheWriterEndedIsRefusedAtOnce) {
  vtest::TempDir tmp;
  // Detached SDK threads may still look at the clock after the test returns.
  static WatchedClock clock;
  auto opts = options_for(tmp.path());
  opts.clock = &clock;
  auto sdk = open_sdk(std::move(opts));
  ASSERT_TRUE(sdk);
  sdk->shutdown(30s);
  ASSERT_FALSE(sdk->health()["session_active"].get<bool>());
  ASSERT_TRUE(fs::exists(sdk->session_dir() / "closed.json"));
  // The writer is gone, so the flush waits for nothing: no sleep at all on the caller's thread.
  clock.watched = std::this_thread::get_id();
  EXPECT_FALSE(sdk->flush(2s));
  EXPECT_EQ(clock.sleeps.load(), 0);
  clock.watched = std::thread::id{};
}

TEST(SdkHealth, WithoutARemoteSink) {
  vtest::TempDir tmp;
  auto sdk = open_sdk(options_for(tmp.path()));
  ASSERT_TRUE(sdk);
  const Json h = sdk->health();
  EXPECT_EQ(h["credentials"], "disabled");
  EXPECT_EQ(h["remote"], "disabled");
  EXPECT_TRUE(h["credential_gap"].is_null());
  EXPECT_EQ(h["local_export"], "idle");
  EXPECT_TRUE(h["last_upload_at"].is_null());
  EXPECT_EQ(h["queue"]["reports"], 0u);
  EXPECT_EQ(h["auto_report"], false);
}

TEST(SafeErrorCode, OnlyShortSnakeCaseCodesPass) {
  EXPECT_EQ(safe_error_code("event_queue_full"), "event_queue_full");
  for (std::string bad : {std::string("Event"), std::string("a b"), std::string(), std::string(97, 'a'),
                          std::string("bearer_x"), std::string("write_failed: /home/ann")})
    EXPECT_EQ(safe_error_code(bad), "diagnostic_io_failure") << bad;
}

}  // namespace
}  // namespace diagnostic_sdk

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>

#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "crash_metadata/os_crashes.h"
#include "crash_metadata/stack_check.h"
#include "spool_import.h"
#include "journal_support.h"
#include "runtime_journal/journal.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace processes_test {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

vtest::RunResult run_probe(const fs::path& data, const std::string& mode, int count = 10) {
  vtest::RunOptions o;
  o.timeout = std::chrono::minutes(5);  // a probe the limit ends would pass for one a fault ended
  auto r = vtest::run(journal_test::probe(), {data.string(), mode, std::to_string(count)}, o);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(r && r->timed_out) << mode;
  return r ? *r : vtest::RunResult{};
}

Json status_after(const fs::path& data) {
  auto r = run_probe(data, "status");
  return Json::parse(r.out, nullptr, false);
}

// A probe that keeps its segment (and the segment's lease) open until killed.
core::process::Child spawn_holder(const fs::path& data) {
  core::process::SpawnOptions o;
  o.program = journal_test::probe();
  o.args = {data.string(), "hold", "5"};
  auto c = core::process::Child::spawn(o);
  if (!c) std::abort();
  return std::move(*c);
}

struct Holder {
  core::process::Child child;
  explicit Holder(const fs::path& data) : child(spawn_holder(data)) {
    // "ready" once its lines are synced; the pipe is non-blocking, so poll with a deadline.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ready\n");
  }
  void kill9() {
    ::kill(child.pid(), SIGKILL);
    (void)child.wait(10s);
  }
};

void set_old_mtime(const fs::path& p, time_t when) {
  timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(JournalProcesses, TwoWritersShareOneFolderAndAThirdSweepsOnlyUnlockedOldFiles) {
  vtest::TempDir dir;
  Holder holder(dir.path());
  ASSERT_EQ(run_probe(dir.path(), "write", 20).exit_code, 0);
  auto segs = journal_test::segments(dir.path());
  ASSERT_EQ(segs.size(), 2u);
  // The holder's segment becomes the oldest file, beside nineteen old ones nobody holds.
  fs::path held;
  for (const auto& s : segs)
    if (s.filename().string().find(std::to_string(holder.child.pid())) != std::string::npos) held = s;
  ASSERT_FALSE(held.empty());
  set_old_mtime(held, 1000);
  for (int i = 0; i < 19; ++i) {
    const fs::path p = dir.path() / "runtime-journal" / fmt::format("journal-old-{:02}.jsonl", i);
    std::ofstream(p) << "{}\n";
    set_old_mtime(p, 2000 + i);
  }
  // 21 files now; the third writer adds one and must get down to 20: two old files go.
  ASSERT_EQ(run_probe(dir.path(), "write", 1).exit_code, 0);
  EXPECT_TRUE(fs::exists(held)) << "a leased segment was removed";
  EXPECT_FALSE(fs::exists(dir.path() / "runtime-journal" / "journal-old-00.jsonl"));
  EXPECT_FALSE(fs::exists(dir.path() / "runtime-journal" / "journal-old-01.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "runtime-journal" / "journal-old-02.jsonl"));
  EXPECT_EQ(journal_test::segments(dir.path()).size(), 20u);
  // Both writers' lines are whole and their sequences have no holes.
  std::map<std::string, std::vector<uint64_t>> seqs;
  for (const auto& l : journal_test::journal_lines(dir.path())) {
    if (!l.is_object() || !l.contains("run_id")) continue;
    seqs[l["run_id"].get<std::string>()].push_back(l["seq"].get<uint64_t>());
  }
  EXPECT_EQ(seqs.size(), 3u);
  for (auto& [run, s] : seqs) {
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s.back(), s.size()) << run;
  }
  holder.kill9();
}

TEST(JournalProcesses, TheNextStartTellsANormalQuitFromAKilledProcess) {
  vtest::TempDir first_run;
  Json s = status_after(first_run.path());
  EXPECT_EQ(s["status"]["previous_session"], "none");
  EXPECT_TRUE(s["status"]["previous_pid"].is_null());

  vtest::TempDir quit;
  ASSERT_EQ(run_probe(quit.path(), "write").exit_code, 0);
  // A refused second start after it is never taken for the previous run.
  ASSERT_TRUE(runtime_journal::record_startup_attempt(
      quit.path(), "startup_already_running", Json{{"outcome", "skipped"}, {"reason_code", "instance_lock_held"}}));
  s = status_after(quit.path());
  EXPECT_EQ(s["status"]["previous_session"], "main_exit_observed_cleanup_unknown");

  vtest::TempDir killed;
  Holder holder(killed.path());
  const pid_t pid = holder.child.pid();
  holder.kill9();
  s = status_after(killed.path());
  EXPECT_EQ(s["status"]["previous_session"], "open_unknown");
  EXPECT_EQ(s["status"]["previous_pid"], pid);
  EXPECT_EQ(s["status"]["previous_identity"]["pid"], pid);
}

// The session's identity is on disk once the start returns: a process killed at that moment, with
// nothing flushed, is still known to the next start.
TEST(JournalProcesses, AProcessKilledRightAfterItsStartIsKnownToTheNextStart) {
  vtest::TempDir dir;
  auto killed = run_probe(dir.path(), "kill-at-start");
  EXPECT_FALSE(killed.exit_code.has_value()) << killed.err;
  Json s = status_after(dir.path());
  EXPECT_EQ(s["status"]["previous_session"], "open_unknown") << s.dump();
  ASSERT_TRUE(s["status"]["previous_pid"].is_number()) << s.dump();
  EXPECT_EQ(s["status"]["previous_identity"]["pid"], s["status"]["previous_pid"]);
  EXPECT_TRUE(s["status"]["previous_identity"]["app_binary_uuid"].is_string()) << s.dump();
}

// A flush asked before the journal starts fails, and the started journal's status counts it.
TEST(JournalProcesses, AFlushBeforeTheStartIsCountedInTheStatus) {
  vtest::TempDir dir;
  const Json s = Json::parse(run_probe(dir.path(), "early-flush").out, nullptr, false);
  EXPECT_EQ(s["early_flush_failed"], true) << s.dump();
  EXPECT_EQ(s["status"]["flush_requests"], 2) << s.dump();
  EXPECT_EQ(s["status"]["flush_completed"], 2) << s.dump();
  EXPECT_EQ(s["status"]["flush_ok"], true) << "the last flush, after the start, succeeded";
}

// Records made before the journal starts are checked, counted and shown to the diagnostic bridge,
// and stored nowhere.
TEST(JournalProcesses, RecordsBeforeTheStartReachTheBridgeAndTheCountsButNoFile) {
  vtest::TempDir dir;
  const Json s = Json::parse(run_probe(dir.path(), "early-records").out, nullptr, false);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["bridged"], (Json::array({Json{{"activity", "step"}, {"count", 41}, {"rejected_fields", 1}, {"scope", "app"}}})))
      << s.dump();
  EXPECT_EQ(s["status"]["invalid_records"], 1) << s.dump();
  EXPECT_EQ(s["status"]["field_dropped"], 0) << "only records the started journal builds count their dropped fields";
  for (const auto& l : journal_test::journal_lines(dir.path()))
    EXPECT_NE(l["fields"].value("count", 0), 41) << l.dump();
}

// After the start, a record whose module or event is outside the allow-lists is counted and
// written nowhere, while its neighbours are written.
TEST(JournalProcesses, ARecordOfAnUnlistedModuleOrEventIsCountedAndNotWritten) {
  vtest::TempDir dir;
  const Json s = Json::parse(run_probe(dir.path(), "unlisted").out, nullptr, false);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["flushed"], true) << s.dump();
  EXPECT_EQ(s["status"]["invalid_records"], 2) << s.dump();
  size_t kept = 0;
  for (const auto& l : journal_test::journal_lines(dir.path())) {
    EXPECT_NE(l.value("module", ""), "translation") << l.dump();
    EXPECT_NE(l.value("event", ""), "summary_started") << l.dump();
    EXPECT_NE(l["fields"].value("stage", ""), "refused") << l.dump();
    if (l.value("event", "") == "step" && l["fields"].value("stage", "") == "prepare") ++kept;
  }
  EXPECT_EQ(kept, 1u);
}

// Records may come while the process exits, after the last flush and after the static objects of
// the program are destroyed, whether the journal ever started, started, or failed to start with a
// thread still recording: the process still ends cleanly (under the address sanitizer, without a
// report).
TEST(JournalProcesses, RecordsWhileTheProcessExitsLeaveItClean) {
  for (const std::string mode : {"exit-records", "exit-records-started", "exit-records-thread"}) {
    SCOPED_TRACE(mode);
    vtest::TempDir dir;
    const auto r = run_probe(dir.path(), mode);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

TEST(JournalProcesses, ACrashedChildLeavesAReportTheNextScanMatches) {
  vtest::TempDir dir;
  auto crashed = run_probe(dir.path(), "crash");
  EXPECT_FALSE(crashed.exit_code.has_value()) << crashed.err;  // ended by the signal
  Json s = status_after(dir.path());
  const Json& crashes = s["crashes"];
  ASSERT_EQ(crashes["matched"], true) << crashes.dump();
  EXPECT_EQ(crashes["source"], "linux_ips") << "the observation names this system's reports";
  const Json& report = crashes["report"];
  EXPECT_EQ(report["match_status"], "exact_pid_interval_launch_app_uuid");
  EXPECT_EQ(report["pid"], s["status"]["previous_pid"]);
  EXPECT_EQ(report["signal_name"], "SIGSEGV");
  EXPECT_EQ(report["exception_type"], "EXC_BAD_ACCESS");
  EXPECT_EQ(report["app_image_uuid"], s["status"]["previous_identity"]["app_binary_uuid"]);
  const Json& stack = report["faulting_stack"];
  EXPECT_TRUE(stack["gap"].is_null()) << stack.dump();
  EXPECT_GE(stack["frames"].size(), 1u);
  EXPECT_LE(stack["frames"].size(), 64u);
}

// The spool's reconcile moves the handler's file from raw into reports/<id>/report.ips; the scan
// reads the spool through its own reader and still matches the report, and its stack checks out.
TEST(JournalProcesses, ACrashReportMovedIntoTheSpoolIsStillMatched) {
  vtest::TempDir dir;
  auto crashed = run_probe(dir.path(), "crash");
  EXPECT_FALSE(crashed.exit_code.has_value()) << crashed.err;
  calbrest_crash_core::CaptureContext context;
  context.app_id = "vesperlyn";
  context.app_version = "0.2.1";
  context.environment = "production";
  context.platform = "linux";
  context.architecture = "x86_64";
  context.spool_directory = crash_metadata::crash_spool_dir(dir.path());
  auto moved = calbrest_crash_core::reconcile(context);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_TRUE(fs::is_empty(crash_metadata::crash_report_dir(dir.path())) ||
              !fs::exists(crash_metadata::crash_report_dir(dir.path()) / (*moved)[0].manifest.file_name));
  ASSERT_EQ(crash_metadata::spooled_report_files(context.spool_directory).size(), 1u);
  Json s = status_after(dir.path());
  const Json& crashes = s["crashes"];
  ASSERT_EQ(crashes["matched"], true) << crashes.dump();
  EXPECT_EQ(crashes["report"]["pid"], s["status"]["previous_pid"]);
  EXPECT_EQ(crash_metadata::check_native_stack(crashes["report"]["faulting_stack"]),
            crashes["report"]["faulting_stack"]);
  // A spooled file edited after filing no longer matches its manifest and is not read.
  const fs::path file = crash_metadata::spooled_report_files(context.spool_directory)[0];
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_TRUE(crash_metadata::spooled_report_files(context.spool_directory).empty());
  EXPECT_EQ(status_after(dir.path())["crashes"]["matched"], false);
}

// sigaltstack is per thread: a thread with no alternate stack of its own dies of a stack overflow
// before the handler can write anything. A fault on a second thread right after the start, before
// anything was flushed, is matched too: the session's identity is written before the start returns.
TEST(JournalProcesses, AFaultOnAnyThreadLeavesAReport) {
  std::vector<std::string> modes = {"crash-thread", "crash-at-start-thread", "crash-overflow", "crash-overflow-thread"};
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer gives the threads it starts no alternate stack (the address sanitizer does, and
  // plain builds give one to every thread): there an overflow on a second thread ends the process
  // with no report.
  modes.pop_back();
#endif
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    vtest::TempDir dir;
    auto crashed = run_probe(dir.path(), mode);
    EXPECT_FALSE(crashed.exit_code.has_value()) << crashed.err;
    Json s = status_after(dir.path());
    const Json& crashes = s["crashes"];
    ASSERT_EQ(crashes["matched"], true) << crashes.dump() << crashed.err;
    const Json& report = crashes["report"];
    EXPECT_EQ(report["pid"], s["status"]["previous_pid"]);
    EXPECT_EQ(report["signal_name"], "SIGSEGV");
    EXPECT_EQ(report["exception_type"], "EXC_BAD_ACCESS");
    EXPECT_GE(report["faulting_stack"]["frames"].size(), 1u) << report.dump();
  }
}

TEST(JournalProcesses, AFaultRecordsFileLineAndThreadButNeverTheMessage) {
  vtest::TempDir dir;
  auto r = run_probe(dir.path(), "panic");
  EXPECT_FALSE(r.exit_code.has_value());
  std::vector<Json> panics;
  for (const auto& l : journal_test::journal_lines(dir.path()))
    if (l.is_object() && l.value("event", "") == "panic_observed") panics.push_back(l);
  ASSERT_EQ(panics.size(), 1u);
  const Json& f = panics[0]["fields"];
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_EQ(f["file"], "journal_probe.cc");
  EXPECT_GT(f["line"].get<uint64_t>(), 0u);
  EXPECT_EQ(f["thread"], "vesperlyn-recorder");
  EXPECT_EQ(f["outcome"], "observed_not_fatal_proof");
  EXPECT_EQ(f["panic"], true);
  const std::string all = journal_test::all_journal_text(dir.path());
  EXPECT_EQ(all.find("sk-live"), std::string::npos);
  EXPECT_EQ(all.find("meeting.wav"), std::string::npos);
  EXPECT_NE(r.err.find("sk-live-planted"), std::string::npos);  // the previous hook still reported it
}

}  // namespace

}  // namespace processes_test

/*
 * Checks the snapshot against a made-up /proc tree, a temporary SQLite file and a hand-driven
 * clock, so that most fields have exact expected values. Connection opens are counted for the
 * whole process, which is why the first test takes one sample to clear them before it counts its
 * own. The last test covers the thread's shutdown instead of the values.
 */
#include "resource_health/resource_health.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <source_location>

#include "core/journal.h"
#include "storage/sqlite.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"
#include "testing/temp_dir.h"

namespace resource_health {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A /proc of our own: this process, two children (a model server and a web-view network
// process) and a stranger that is not ours.
fs::path fake_proc(const fs::path& root) {
  // sample() builds its paths from getpid(), so the tree has to use the real process id.
  const std::string me = std::to_string(::getpid());
  write(root / me / "status", "Name:\tx\nVmHWM:\t  4096 kB\nVmRSS:\t  3072 kB\n");
  // Just the names in fd are counted, so empty plain files will do.
  write(root / me / "fd" / "0", "");
  write(root / me / "fd" / "1", "");
  // 4194304 - 3145728 = 1048576 kB in use, which is the 1024 MiB expected below.
  write(root / "meminfo", "SwapTotal:  4194304 kB\nSwapFree:   3145728 kB\n");
  auto child = [&](const std::string& pid, const std::string& comm, long parent, int mib) {
    write(root / pid / "stat", pid + " (" + comm + ") S " + std::to_string(parent) + " 1 1\n");
    write(root / pid / "comm", comm + "\n");
    write(root / pid / "status", "VmRSS:\t" + std::to_string(mib * 1024) + " kB\n");
  };
  child("900001", "whisper-server", ::getpid(), 2);
  child("900002", "WebKitNetworkPr", ::getpid(), 5);
  // The name would count as web content, so it is the parent check alone that keeps this process
  // out of the totals.
  child("900003", "WebKitWebProces", 1, 7);
  return root;
}

TEST(ResourceHealth, ASnapshotCountsOurChildrenAndResetsTheActivityCounters) {
  vtest::TempDir dir;
  SamplerOptions o;
  o.proc_root = fake_proc(dir.path() / "proc").string();
  // Runs the callback on the spot, so the reply is there before the wait begins and no second
  // thread is involved.
  o.post_task = [](std::function<void()> f) { f(); };
  o.take_webview_terminations = [] { return uint64_t{2}; };
  const std::string db = (dir.path() / "voice.sqlite3").string();
  ASSERT_TRUE(storage::Connection::open(db));
  (void)sample(o);  // settles what earlier tests opened
  for (int i = 0; i < 3; ++i) {  // a pool reuses its idle connection: one open each
    // The pool dies at the end of each round, so no idle connection carries over and three rounds
    // make three opens.
    workspace_database::ReadPool pool(db);
    ASSERT_TRUE(pool.checkout(false));
  }
  const auto f = sample(o);
  EXPECT_EQ(f["outcome"], "ok");
  EXPECT_EQ(f["projection_db_opens"], 3);
  EXPECT_EQ(f["webview_terminations"], 2);
  EXPECT_EQ(f["rss_mb"], 3);
  EXPECT_EQ(f["phys_footprint_peak_mb"], 4);
  EXPECT_EQ(f["swap_used_mb"], 1024);
  EXPECT_EQ(f["open_fds"], 2);
  EXPECT_EQ(f["ai_child_mb"], 2);
  EXPECT_EQ(f["webview_mb"], 5);  // the stranger's 7 MiB are not ours
  EXPECT_EQ(f["webview_process_count"], 1);
  EXPECT_EQ(f["webkit_webcontent_mb"], 0);
  EXPECT_EQ(f["async_runtime_stalled"], false);
  // The sample before this one took the three opens, and none has happened since.
  EXPECT_EQ(sample(o)["projection_db_opens"], 0);
}

TEST(ResourceHealth, ATaskRuntimeThatNeverRunsThePingReadsAsStalled) {
  SamplerOptions o;
  o.post_task = [](std::function<void()>) {};  // dropped: the reply never comes
  // The default clock is the real one, so this call waits out the full two seconds.
  const auto f = sample(o);
  EXPECT_EQ(f["async_runtime_lag_ms"], 2000);
  EXPECT_EQ(f["async_runtime_stalled"], true);
}

// A hold of a second or more names its holder; a shorter one with nobody waiting, and a free
// lock, name none.
TEST(ResourceHealth, TheWriterLockHolderIsNamedOnlyForALongHold) {
  vtest::TempDir dir;
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  ASSERT_TRUE(conn) << conn.error().message;
  core::ManualClock clock;
  // The writer measures holds on the manual clock, which makes 5 ms and then 5 + 995 = 1000 ms
  // exact; the second value just reaches the naming threshold.
  workspace_database::WorkspaceWriter writer(std::move(*conn), /*tracked=*/true, clock);
  SamplerOptions o;
  // With no such directory the /proc fields drop out, while the lock fields are still filled in.
  o.proc_root = (dir.path() / "no-proc").string();
  {
    // This statement and the next must stay on adjacent lines: the expected line number is worked
    // out as the one directly above the source_location call.
    auto held = workspace_database::lock_writer(writer);
    const uint32_t line = std::source_location::current().line() - 1;
    clock.advance(std::chrono::milliseconds(5));
    const auto brief = sample(o);
    EXPECT_EQ(brief["db_lock_held_ms"], 5);
    EXPECT_EQ(brief["db_lock_waiters"], 0);
    EXPECT_FALSE(brief.contains("file"));
    EXPECT_FALSE(brief.contains("line"));
    clock.advance(std::chrono::milliseconds(995));
    const auto f = sample(o);
    EXPECT_EQ(f["db_lock_held_ms"], 1000);
    EXPECT_EQ(f.value("file", ""), "resource_health_test.cc");
    EXPECT_EQ(f.value("line", 0u), line);
  }
  const auto f = sample(o);
  EXPECT_EQ(f["db_lock_held_ms"], 0);
  EXPECT_FALSE(f.contains("file"));
  EXPECT_FALSE(f.contains("line"));
}

TEST(ResourceHealth, StoppingBeforeTheFirstSnapshotRecordsNothing) {
  runtime_journal::ScopedCapture journal;
  // The first snapshot is due after five seconds, and stop() closes the channel well before that.
  auto h = ResourceHealth::start(SamplerOptions{});
  h->stop();
  // The second call finds the channel already reset and returns.
  h->stop();
  EXPECT_TRUE(journal.sink().events_named("resource_health").empty());
}

}  // namespace
}  // namespace resource_health

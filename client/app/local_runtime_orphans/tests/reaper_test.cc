/*
 * Runs sweeps, registration and unregistration against real child processes in a temporary data
 * folder. Records get there through register_child or through write_record, which takes forged
 * fields and holds no owner lock. Most tests then sweep under a fresh owner, so that the records
 * look like those of an earlier run. They compare the whole summary, the record files that remain,
 * and the child's state or the signal that ended it.
 */
#include "local_runtime_orphans/reaper.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "core/journal.h"
#include "core/process.h"
#include "core/uuid.h"
#include "local_runtime_orphans/child_process_record.h"
#include "runtime_journal/field_rules.h"
#include "testing/temp_dir.h"

namespace local_runtime_orphans {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::process::Child;

// An application data folder with a server program (a copy of the shell, named as a runtime
// server) in its runtimes folder, and servers started from it as real children.
class ReaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are resolved first because server_ is compared with the executable a process
    // reports, and the system reports that with symbolic links resolved.
    root_ = fs::canonical(dir_.path());
    server_ = root_ / "local-ai-runtimes" / "whisper-1.0" / "whisper-server";
    fs::create_directories(server_.parent_path());
    fs::copy_file("/bin/sh", server_);
    fs::permissions(server_, fs::perms::owner_all);
  }

  // The server waits on its stdin; `stubborn` ignores SIGTERM.
  Child start_server(bool stubborn = false) {
    // The shell blocks in read for as long as its stdin pipe is open and empty. With an empty
    // stdin the read would return at once and the server would be gone before the test used it.
    auto child = Child::spawn({.program = server_,
                               .args = {"-c", stubborn ? "trap '' TERM; read x" : "read x"},
                               .stdin_mode = core::process::Stdio::Pipe,
                               .stdout_mode = core::process::Stdio::Null,
                               .stderr_mode = core::process::Stdio::Null});
    EXPECT_TRUE(child) << child.error().message;
    // Until the shell has replaced the spawn image its identity is not yet the server's.
    for (int i = 0; i < 2000; ++i) {
      // The loop polls up to 2000 times with 1 ms pauses. A stubborn server must also have set its
      // trap, since a SIGTERM that came earlier would still end it and the test for SIGKILL would
      // see the wrong signal.
      auto exe = core::process::process_exe(child->pid());
      if (exe && *exe == server_ && (!stubborn || ignores_term(child->pid()))) break;
      std::this_thread::sleep_for(1ms);
    }
    return std::move(*child);
  }
  // The shell has run its trap: SIGTERM is in the ignored set of /proc/<pid>/status.
  static bool ignores_term(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    // The line holds a hexadecimal mask in which signal n is bit n - 1. SIGTERM is 15, so a mask
    // of 0000000000004000 shifted right by 14 gives 1. The first 7 characters are the name with
    // its colon, and stoull skips the blank after them.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
  }
  std::shared_ptr<Registry> registry() { return Registry::create(root_, core::new_uuid_v4()); }
  fs::path folder() const { return root_ / "local-runtime-orphans"; }
  // Lists only the .json files, so lock files, the cursor and temporary files do not count. A
  // missing folder gives an empty list, and the names are sorted because directory iteration has
  // no fixed order.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    if (!fs::exists(folder())) return out;
    for (auto& e : fs::directory_iterator(folder()))
      if (e.path().extension() == ".json") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void write_record(const std::string& name, const ChildProcessRecord& r) {
    fs::create_directories(folder());
    std::ofstream(folder() / name) << write_child_record(r);
  }
  // Has to be called while the child is alive, as the identity is read from the running process.
  ChildProcessRecord record_for(const Child& c, const std::string& owner) {
    auto id = live_process_identity(c.pid());
    EXPECT_TRUE(id);
    return {static_cast<uint32_t>(c.pid()), *id, owner};
  }
  // A wait of 0 ms only polls. A result without a status inside means that the child still runs; a
  // failed wait counts as not running.
  static bool running(Child& c) {
    auto w = c.wait(0ms);
    return w && !w->has_value();
  }
  // Each call makes a registry with a new owner id, since a sweep passes over the records of its
  // own run. The registry ends with the call, and its lock with it.
  ReapSummary sweep_as_new_run(const core::Clock& clock = core::real_clock()) {
    auto next = registry();
    ReapSummary s;
    EXPECT_TRUE(sweep(*next, s, clock));
    return s;
  }

  vtest::TempDir dir_;
  fs::path root_, server_;
  core::ManualClock clock_;
};

TEST_F(ReaperTest, AServerLeftByAnEndedRunIsTerminatedAndItsRecordRemoved) {
  Child server = start_server();
  {
    // The inner scope holds the only reference, so leaving it releases the owner lock. Were the
    // lock still held, the sweep would leave the server alone.
    auto earlier = registry();
    ASSERT_TRUE(register_child(*earlier, server.pid()));
    ASSERT_EQ(records().size(), 1u);
  }  // the earlier run ends
  // Counters that are not named here are 0, so the comparison also demands that nothing was
  // killed, mismatched or failed.
  EXPECT_EQ(sweep_as_new_run(), (ReapSummary{.found = 1, .terminated = 1}));
  auto status = server.wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGTERM);
  EXPECT_TRUE(records().empty());
}

TEST_F(ReaperTest, AServerThatIgnoresTermIsKilledAfterTheGracePeriod) {
  Child server = start_server(true);
  write_record(fmt::format("{}-{}.json", "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11", server.pid()),
               record_for(server, "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11"));
  const auto before = clock_.mono_now();
  // The grace period runs on the manual clock given to the sweep, and the next check measures it
  // on that same clock.
  EXPECT_EQ(sweep_as_new_run(clock_), (ReapSummary{.found = 1, .killed = 1}));
  EXPECT_GE(clock_.mono_now() - before, 1900ms);
  auto status = server.wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST_F(ReaperTest, RecordsThatDoNotNameTheLiveProcessAreDroppedWithoutASignal) {
  Child server = start_server();
  const std::string owner = "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11";
  const auto good = record_for(server, owner);
  const std::string name = fmt::format("{}-{}.json", owner, server.pid());
  // Copies the matching record and applies one change, so that each case fails for a single
  // reason.
  auto with = [&](auto change) {
    ChildProcessRecord r = good;
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    std::string file;
    ChildProcessRecord record;
  };
  const std::string other_exe = (root_ / "local-ai-runtimes" / "llama-1" / "llama-server").string();
  // The first four cases keep the right file name and alter the identity. The fifth has a correct
  // record under a name with another pid, and in the last one name and record agree but the owner
  // is not a UUID.
  const Case cases[] = {
      {"another start time", name, with([](auto& r) { r.identity.birth_time += 1'000'000; })},
      {"another pid generation", name, with([](auto& r) { r.identity.pid_version += 1; })},
      {"another executable", name,
       with([&](auto& r) { r.identity.executable_path.assign(other_exe.begin(), other_exe.end()); })},
      {"a foreign executable", name, with([](auto& r) {
         const std::string p = "/bin/sh";
         r.identity.executable_path.assign(p.begin(), p.end());
       })},
      {"a name with another pid", fmt::format("{}-{}.json", owner, server.pid() + 1), good},
      {"an owner that is no UUID", fmt::format("x-{}.json", server.pid()), with([](auto& r) { r.owner = "x"; })},
  };
  // The other program really exists at a path the folder and name rules allow, so that case can
  // fail only by comparison with the running program.
  fs::create_directories(root_ / "local-ai-runtimes" / "llama-1");
  fs::copy_file(server_, other_exe);
  for (const auto& c : cases) {
    write_record(c.file, c.record);
    const ReapSummary s = sweep_as_new_run();
    EXPECT_EQ(s, (ReapSummary{.found = 1, .skipped_mismatch = 1})) << c.what;
    // The dropped record also leaves the folder empty for the next case, which relies on that for
    // its count of one.
    EXPECT_TRUE(records().empty()) << c.what;
    EXPECT_TRUE(running(server)) << c.what;
  }
}

// A server whose program was replaced while it ran (an update of the runtime) cannot be judged by
// its path: the record stays for a later start and nothing is signalled.
TEST_F(ReaperTest, AServerWhoseProgramWasReplacedKeepsItsRecordAsAnError) {
  Child server = start_server();
  const std::string owner = "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11";
  write_record(fmt::format("{}-{}.json", owner, server.pid()), record_for(server, owner));
  // The file is removed before the copy because copy_file refuses an existing target. The running
  // server keeps its old, now unlinked program, while the path names a new file.
  fs::remove(server_);
  fs::copy_file("/bin/sh", server_);
  fs::permissions(server_, fs::perms::owner_all);
  EXPECT_EQ(sweep_as_new_run(), (ReapSummary{.found = 1, .errors = 1}));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(running(server));
}

// The data folder's path is walked refusing every symbolic link, not only its last one.
TEST_F(ReaperTest, ARootReachedThroughASymbolicLinkIsNotSwept) {
  const fs::path real = root_ / "real";
  fs::create_directories(real / "local-runtime-orphans");
  // A sweep deletes such a leftover temporary file, as the test of stale temps shows, so finding
  // it at the end proves that nothing behind the link was touched.
  std::ofstream(real / "local-runtime-orphans" / "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11-x.tmp") << "{";
  auto through = Registry::create(real, core::new_uuid_v4());
  // The folder is moved and a link put where it was, after the registry made its root canonical.
  fs::rename(real, root_ / "moved");
  fs::create_directory_symlink(root_ / "moved", real);
  ReapSummary s;
  auto r = sweep(*through, s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("open failed"), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::exists(root_ / "moved" / "local-runtime-orphans" / "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11-x.tmp"));
}

TEST_F(ReaperTest, GoneProcessesStaleTempsAndLiveOwnersRecords) {
  // A record of a process that has ended: found, deleted, nothing else counted.
  Child ended = start_server();
  // The identity must be taken before the child is ended; afterwards there is no process to read
  // it from.
  const auto gone = record_for(ended, "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11");
  ASSERT_TRUE(ended.terminate(20s));
  write_record(fmt::format("{}-{}.json", gone.owner, gone.pid), gone);
  std::ofstream(folder() / "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11-x.tmp") << "{";

  // Another live process (an evaluation run) shares the folder: its server stays.
  Child theirs = start_server();
  // This registry stays in scope during the sweep, so its lock is held. An flock belongs to the
  // open file and not to the process, which lets one test process play two runs that exclude each
  // other.
  auto evaluation = registry();
  ASSERT_TRUE(register_child(*evaluation, theirs.pid()));

  // Only the found counter moves: neither a process that had already ended nor a server left alone
  // raises any other.
  EXPECT_EQ(sweep_as_new_run(), (ReapSummary{.found = 3}));
  EXPECT_TRUE(running(theirs));
  EXPECT_EQ(records(), std::vector<std::string>{fmt::format("{}-{}.json", evaluation->owner(), theirs.pid())});
  EXPECT_FALSE(fs::exists(folder() / "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11-x.tmp"));
}

TEST_F(ReaperTest, ASweepExaminesAtMost64RecordsAndTheNextOneGoesOnAfterTheCursor) {
  // Valid records of pids that no process holds: each is examined and found gone.
  const std::string owner = "8f14e45f-ceea-467f-a0e6-0d5c3c2c9a11";
  // Linux gives out pids below pid_max, so numbers from pid_max + 10 upwards belong to no process.
  // With 32768 the records name 32778 to 32847.
  std::ifstream max_in("/proc/sys/kernel/pid_max");
  uint32_t pid_max = 0;
  max_in >> pid_max;
  ASSERT_GT(pid_max, 100u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 70; ++i) {
    const uint32_t pid = pid_max + 10 + i;  // above every possible pid
    ChildProcessRecord r{pid, {}, owner};
    const std::string p = server_.string();
    // The path is an allowed one, so the records pass the path rule and are settled as gone, not
    // dropped as mismatches.
    r.identity.executable_path.assign(p.begin(), p.end());
    r.identity.birth_time = 1;
    const std::string name = fmt::format("{}-{}.json", owner, pid);
    write_record(name, r);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // All 70 records count as found although 64 are examined, which leaves 6. The cursor holds the
  // name of the last one examined, the 64th in sorted order and therefore index 63.
  EXPECT_EQ(sweep_as_new_run(), (ReapSummary{.found = 70}));
  EXPECT_EQ(records().size(), 6u);
  std::ifstream cursor(folder() / "sweep.cursor");
  std::string text((std::istreambuf_iterator<char>(cursor)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, names[63]);
  EXPECT_EQ(sweep_as_new_run(), (ReapSummary{.found = 6}));
  EXPECT_TRUE(records().empty());
}

TEST_F(ReaperTest, RegistrationRefusesForeignProgramsAndUnregistrationWaitsForTheExit) {
  auto reg = registry();
  auto sleeper = Child::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper);
  auto refused = register_child(*reg, sleeper->pid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code, "invalid_data");
  // The test program itself runs from outside the runtimes folder and is refused like the sleeper.
  EXPECT_FALSE(register_child(*reg, ::getpid()));

  Child server = start_server();
  ASSERT_TRUE(register_child(*reg, server.pid()));
  // The call returns nothing, so its effect shows only in the record files.
  unregister_child(*reg, server.pid());
  EXPECT_EQ(records().size(), 1u);  // still running
  ASSERT_TRUE(server.terminate(20s));
  unregister_child(*reg, server.pid());
  EXPECT_TRUE(records().empty());
}

TEST_F(ReaperTest, NoRegistryFolderMeansNothingFoundAndTheStartUpSweepJournalsIt) {
  EXPECT_EQ(sweep_as_new_run(), ReapSummary{});
  // The capture has to be in place before the reaper starts, because the summary is journalled
  // from the reaper's thread.
  runtime_journal::ScopedCapture journal;
  start_reaper(root_).join();
  std::vector<runtime_journal::Entry> entries;
  for (int i = 0; i < 20000 && entries.empty(); ++i) {  // hang guard
    entries = journal.sink().events_named("orphan_reap");
    if (entries.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, "local-ai");
  EXPECT_TRUE(runtime_journal::record_admitted(entries[0].module, entries[0].event, entries[0].fields))
      << entries[0].fields.dump();
  EXPECT_EQ(entries[0].fields["found"], 0);
  EXPECT_EQ(entries[0].fields["errors"], 0);
  // The installed registry is process-wide and outlives this test. The other tests pass their own
  // registry to each call, so they do not depend on whether this one ran before them.
  ASSERT_TRUE(installed_registry());
  EXPECT_FALSE(start_reaper(root_).joinable());  // a second start does nothing
}

}  // namespace
}  // namespace local_runtime_orphans

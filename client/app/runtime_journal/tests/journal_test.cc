/*
 * Exercises the runtime journal against real files: records go in through record_at_level, a
 * background writer puts them on disk as JSON lines, and the tests compare those lines with the
 * counters in status(). The fixture gives each of its tests a temporary directory and a started
 * journal, and flush_within is the point after which the files can be inspected. Failures are
 * produced with armed faults, a file size limit and flock locks held by a second handle. Reader
 * tests write segment files by hand and check what read_scoped_events counts. Retention counters
 * live outside a single journal, so several tests compare them with a value taken beforehand.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/fault.h"
#include "core/fs.h"
#include "core/journal.h"
#include "journal_support.h"
#include "runtime_journal/journal.h"
#include "runtime_journal/journal_instance.h"
#include "runtime_journal/reader.h"
#include "runtime_journal/retention.h"
#include "runtime_journal/vocabulary_tables.h"
#include "testing/temp_dir.h"

namespace runtime_journal {
namespace journal_cases {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Start options for a journal under test: the identity probe and executable hash are switched off,
// and the binary UUID is a fixed literal so that tests can compare it with what the records carry.
JournalOptions quiet() {
  JournalOptions o;
  o.probe_identity = false;
  o.hash_executable = false;
  o.app_binary_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return o;
}

// Shared setup for tests that need a running journal. Tests that measure files, arm a fault or
// take a lock flush first, because starting the journal already queues records of its own and
// those would otherwise be caught up in the test's conditions.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = Journal::start(dir_.path(), "normal", quiet()); }
  // Faults are armed through free functions and so outlive the fixture; clearing them here covers
  // a test that an ASSERT ended before its own disarm_all.
  void TearDown() override { core::fault::disarm_all(); }

  // Parses the files anew on each call and returns copies, so a caller has to flush first and call
  // again to see later records. A line without an "event" key compares as an empty string and is
  // passed over.
  std::vector<Json> lines_of(std::string_view event) {
    std::vector<Json> out;
    for (auto& l : journal_test::journal_lines(dir_.path()))
      if (l.value("event", "") == event) out.push_back(l);
    return out;
  }

  // Declared before journal_ on purpose: members are destroyed in reverse order, so the fixture
  // lets go of the journal before the directory object is destroyed.
  vtest::TempDir dir_;
  std::shared_ptr<Journal> journal_;
};

// The executable's digest: a readable file gives its SHA-256, anything else the word "unavailable".
TEST(ExecutableDigest, AFileItCannotReadIsUnavailable) {
  vtest::TempDir dir;
  const auto known = dir.path() / "program";
  // The temporary stream closes at the end of this statement, so the three bytes are in the file
  // before the digest is taken.
  std::ofstream(known, std::ios::binary) << "abc";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> path;
    std::string digest;
  } cases[] = {
      {"no path", std::nullopt, "unavailable"},
      {"missing file", dir.path() / "gone", "unavailable"},
      {"a folder (reading fails)", dir.path(), "unavailable"},
      {"a known file", known, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_executable(c.path), c.digest) << c.name;
}

TEST_F(JournalTest, EveryLineHasTheElevenKeysInByteOrderWithTheIdentityFields) {
  // Two values here are meant to lose: the level "trace" comes out as "info", and the caller's
  // started_at gives way to the journal's own start time. Neither counts as a rejected field, as
  // the checks below show.
  journal_->record_at_level("app", "step", Json{{"stage", "prepare"}, {"started_at", "2000-01-01T00:00:00+00:00"}}, "trace");
  ASSERT_TRUE(journal_->flush_within(2s));
  const std::string text = journal_test::all_journal_text(dir_.path());
  ASSERT_FALSE(text.empty());
  // rfind with position 0 can match only at the very start, so this is a prefix test: "at" sorts
  // first among the keys and has to open the line.
  EXPECT_EQ(text.rfind("{\"at\":", 0), 0u);
  auto steps = lines_of("step");
  ASSERT_EQ(steps.size(), 1u);
  const Json& r = steps[0];
  EXPECT_TRUE(valid_record(r)) << r.dump();
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["fields"]["started_at"], journal_->context().started_at.value());
  EXPECT_EQ(r["fields"]["app_binary_uuid"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(r["fields"]["stage"], "prepare");
  EXPECT_FALSE(r["fields"].contains("rejected_fields"));
  // The build's source revision, taken from this checkout when the program was built.
  auto builds = lines_of("build_identity");
  ASSERT_EQ(builds.size(), 1u);
  const std::string commit = builds[0]["fields"].value("source_commit", "");
  // A full revision is 40 lowercase hex digits; the next check finds the first character outside
  // that set and expects none.
  EXPECT_EQ(commit.size(), 40u) << commit;
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  EXPECT_TRUE(builds[0]["fields"]["source_dirty"] == "clean" || builds[0]["fields"]["source_dirty"] == "dirty")
      << builds[0].dump();
}

TEST_F(JournalTest, RefusedModulesUseNoSequenceAndRefusedFieldsAreCounted) {
  // The sequence number is read before the refused call because a number spent on a record that is
  // never written would later look like a gap to the reader.
  const uint64_t before = journal_->context().seq->load();
  journal_->record_at_level("Journal", "step", Json::object(), "info");
  EXPECT_EQ(journal_->context().seq->load(), before);
  // Fields that are not a JSON object, here a string and a null, do not make the record invalid:
  // only the refused module adds to invalid_records.
  journal_->record_at_level("app", "step", "x", "info");
  journal_->record_at_level("app", "step", Json(), "info");
  Json many = Json::object();
  // None of the names k0 to k455 is in the vocabulary, so they add 456 to field_dropped. The two
  // payloads above add one between them, which gives the 457 expected below.
  for (int i = 0; i < 456; ++i) many["k" + std::to_string(i)] = i;
  journal_->record_at_level("app", "step", many, "info");
  ASSERT_TRUE(journal_->flush_within(2s));
  const Json s = journal_->status();
  EXPECT_EQ(s["invalid_records"], 1);
  EXPECT_EQ(s["field_dropped"], 1 + 456);
  for (const auto& r : lines_of("step")) EXPECT_EQ(r["fields"].size(), 3u) << r.dump();
}

TEST_F(JournalTest, OversizedRecordsKeepTheirKeysWithTheTruncationMarker) {
  // Every count and flag key at its widest value makes a record well past 8192 bytes.
  Json fields = Json::object();
  // Keys are taken from the vocabulary table so that they are accepted and really add to the size;
  // invented keys would be dropped and the record would stay small. The largest uint64_t prints as
  // 20 digits, and false is one character longer than true.
  for (size_t i = 0; i < tables::kKeys_count; ++i) {
    const auto& k = tables::kKeys[i];
    if (k.form == tables::Form::Count) fields[std::string(k.key)] = std::numeric_limits<uint64_t>::max();
    if (k.form == tables::Form::Flag) fields[std::string(k.key)] = false;
  }
  journal_->record_at_level("app", "step", fields, "info");
  // A small record straight after the large one shows that the truncation touches only the record
  // that was too long.
  journal_->record_at_level("app", "step", Json{{"count", 1}}, "info");
  ASSERT_TRUE(journal_->flush_within(2s));
  auto steps = lines_of("step");
  ASSERT_EQ(steps.size(), 2u);
  const Json& big = steps[0];
  // The original fields are replaced as a whole, not cut: what remains is the marker and the size
  // the record would have had, which must exceed kMaxRecordBytes. The result still has to pass
  // valid_record.
  EXPECT_EQ(big["fields"].size(), 2u);
  EXPECT_EQ(big["fields"]["truncated"], true);
  EXPECT_GT(big["fields"]["bytes"].get<uint64_t>(), kMaxRecordBytes);
  EXPECT_TRUE(valid_record(big));
  EXPECT_EQ(steps[1]["fields"]["count"], 1);
  EXPECT_EQ(journal_->status()["truncated"], 1);
}

TEST_F(JournalTest, DiskFullIsReportedWithItsPhaseAndTheNextGoodWriteRestoresHealth) {
  struct Case {
    const char* point;
    const char* phase;
  };
  // Both passes use the same journal. The failure counts are kept by phase, so each pass expects 1
  // for its own phase even though the second pass follows an earlier failure.
  for (const Case c : {Case{"journal.append", "append"}, Case{"journal.sync", "sync"}}) {
    // The queue must be empty before the fault is armed; otherwise an earlier record could hit it,
    // and last_write_failure would not name the "step" event and its task.
    ASSERT_TRUE(journal_->flush_within(2s));
    core::fault::arm(c.point, ENOSPC);
    journal_->record_at_level("app", "step", Json{{"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, "info");
    // The result is ignored because this write is meant to fail; the call only gives the writer
    // time to reach the fault. What happened is read from status().
    journal_->flush_within(2s);
    Json s = journal_->status();
    EXPECT_EQ(s["last_error"], "disk_full") << c.point;
    EXPECT_EQ(s["writable"], false);
    const Json& f = s["last_write_failure"];
    EXPECT_EQ(f["phase"], c.phase);
    EXPECT_EQ(f["reason_code"], "disk_full");
    // True for both phases: once an append has been tried, a failure cannot prove that no bytes
    // reached the file.
    EXPECT_EQ(f["record_may_exist"], true);
    EXPECT_EQ(f["os_code"], ENOSPC);
    EXPECT_EQ(f["event"], "step");
    EXPECT_EQ(f["task_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(s["write_failures_by_phase"][c.phase], 1);
    core::fault::disarm_all();
    // Disarming alone does not restore health. The writable flag and last_error change back after
    // a record has been written, so one more is sent.
    journal_->record_at_level("app", "step", Json::object(), "info");
    ASSERT_TRUE(journal_->flush_within(2s));
    s = journal_->status();
    EXPECT_EQ(s["writable"], true);
    EXPECT_EQ(s["last_error"], "none");
  }
}

// A full disk takes part of a line: the cut is removed, so the next record is a line of its own.
TEST_F(JournalTest, ARecordCutByAFullFileLeavesEveryLineReadable) {
  // All earlier records must be on disk before the size is measured, or the limit computed from it
  // would cut one of them and not the record sent below.
  ASSERT_TRUE(journal_->flush_within(2s));
  const auto files = journal_test::segments(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  // The file size limit stands in for the full disk: the write stops 64 bytes into the record.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write returns a short count or an error that the journal can handle.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. With a file of
  // 1000 bytes the limit becomes 1064, and 64 bytes of the next record fit.
  low.rlim_cur = rlim_t(size + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  journal_->record_at_level("app", "step", Json{{"stage", "prepare"}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
                            "info");
  journal_->flush_within(2s);
  // The limit applies to the whole process, so it is put back, along with the signal handler,
  // before the checks and the next record write anything.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(journal_->status()["writable"], false);
  journal_->record_at_level("app", "step", Json{{"count", 2}}, "info");
  ASSERT_TRUE(journal_->flush_within(2s));

  const std::string text = journal_test::all_journal_text(dir_.path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t lines = 0, start = 0;
  // Each pass takes the text from start up to the next newline and then steps over it. A leftover
  // piece of the cut record would be joined to the following line and fail to parse.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(Json::accept(line)) << line;
  }
  auto steps = lines_of("step");
  // Two "step" records were sent and one remains: the cut record is gone, and the one sent after
  // the limit was lifted stands alone.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["fields"]["count"], 2);
}

TEST_F(JournalTest, RetentionPressureRefusesTheWriteAndTheCallerIsNotHeld) {
  ASSERT_TRUE(journal_->flush_within(2s));
  // Twenty data files of live writers (their leases locked here), one MiB each.
  std::vector<core::fs::UniqueFd> leases;
  for (int i = 0; i < 20; ++i) {
    const auto p = dir_.path() / "runtime-journal" / fmt::format("journal-other-{}.jsonl", i);
    std::ofstream(p) << std::string(1 << 20, 'x');
    // flock locks belong to the open file description, not to the process. A handle opened here
    // therefore conflicts with one the journal opens itself, which lets one process play the other
    // writers.
    core::fs::UniqueFd fd(::open((p.string() + ".lease").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    leases.push_back(std::move(fd));
  }
  journal_->record_at_level("app", "step", Json::object(), "info");
  journal_->flush_within(2s);
  const Json s = journal_->status();
  EXPECT_EQ(s["last_error"], "retention_pressure");
  EXPECT_EQ(s["last_write_failure"]["phase"], "retention");
  // Retention runs before the append, so a refusal at this stage is certain to have left nothing
  // of the record in the file, unlike the append and sync failures.
  EXPECT_EQ(s["last_write_failure"]["record_may_exist"], false);
  EXPECT_EQ(journal_test::segments(dir_.path()).size(), 21u);  // nothing of a live writer went
}

// Sets a file's modification time to `seconds` after the epoch (no link is followed).
void set_mtime(const fs::path& p, time_t seconds) {
  // The array holds access time and modification time, in that order; both get the same value.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // ASSERT_EQ leaves the function with a bare return, so it works only in a void helper, and a
  // failure here does not stop the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// An exclusive lock on `p` (created when absent) held by another handle, as a live writer holds it.
core::fs::UniqueFd hold_lock(const fs::path& p) {
  // The caller must keep the returned handle for as long as the lock is needed, since closing it
  // releases the lock. The file is created if absent, which is how tests make a lease and hold it
  // in one step.
  core::fs::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << p;
  return fd;
}

// Over the file limit the oldest data files go with their leases, skipping the writer's own file
// and files whose lease is held; a lease whose data file is gone goes once nobody holds it; a link
// named like a data file is neither counted nor removed.
TEST_F(JournalTest, RetentionRemovesTheOldestUnheldFilesAndOrphanLeases) {
  ASSERT_TRUE(journal_->flush_within(2s));
  const fs::path dir = dir_.path() / "runtime-journal";
  const auto own = journal_test::segments(dir_.path());
  ASSERT_EQ(own.size(), 1u);
  set_mtime(own[0], 1000);  // the oldest of all, and still kept
  auto old = [&](int i) { return dir / fmt::format("journal-old-{:02}.jsonl", i); };
  // With the journal's own file this makes 22 data files where 20 may stay, so two must go. Rising
  // times set the order: the own file and old(0) are the oldest but protected, so the choice falls
  // on old(1) and old(2).
  for (int i = 0; i < 21; ++i) {
    std::ofstream(old(i)) << "{}\n";
    set_mtime(old(i), 2000 + i);
  }
  // The name "target" does not look like a data file, so the only thing in question is the link
  // that points to it.
  std::ofstream(dir / "target") << "x";
  fs::create_symlink(dir / "target", dir / "journal-link.jsonl");
  const auto held = hold_lock(lease_path(old(0)));
  std::ofstream(dir / "journal-gone.jsonl.lease");
  const auto held_orphan = hold_lock(dir / "journal-gone-held.jsonl.lease");
  // Read before the sweep because the counter may already hold failures from earlier tests in the
  // same process.
  const uint64_t failures = retention_counters().failures.load();

  journal_->record_at_level("app", "step", Json::object(), "info");
  ASSERT_TRUE(journal_->flush_within(2s));
  EXPECT_EQ(journal_->status()["last_error"], "none");
  EXPECT_TRUE(fs::exists(own[0]));
  EXPECT_TRUE(fs::exists(old(0)));  // its lease is held
  for (int i : {1, 2}) {
    EXPECT_FALSE(fs::exists(old(i))) << i;
    EXPECT_FALSE(fs::exists(lease_path(old(i)))) << i;
  }
  EXPECT_TRUE(fs::exists(old(3)));
  // old(3) never had a lease. The sweep must not leave one behind for a file it decided to keep.
  EXPECT_FALSE(fs::exists(lease_path(old(3))));
  EXPECT_TRUE(fs::is_symlink(dir / "journal-link.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "journal-gone.jsonl.lease"));
  EXPECT_TRUE(fs::exists(dir / "journal-gone-held.jsonl.lease"));
  // 22 files less the two removed; the link named like a data file is not part of the count.
  EXPECT_EQ(retention_counters().observed_files.load(), 20u);
  EXPECT_EQ(retention_counters().failures.load(), failures);
}

// More than 4,096 entries stop the sweep before anything is deleted, and the write is refused.
TEST_F(JournalTest, RetentionOverTheScanLimitDeletesNothing) {
  ASSERT_TRUE(journal_->flush_within(2s));
  const fs::path dir = dir_.path() / "runtime-journal";
  for (int i = 0; i < 25; ++i) std::ofstream(dir / fmt::format("journal-old-{:02}.jsonl", i)) << "{}\n";
  // 25 and 4,070 make 4,095 entries, and the files the journal itself keeps in the folder take the
  // total past 4,096. The names do not match a data file, yet they still count towards the scan
  // limit.
  for (int i = 0; i < 4070; ++i) std::ofstream(dir / fmt::format("other-{}", i));
  const uint64_t pressure = retention_counters().pressure.load();

  journal_->record_at_level("app", "step", Json::object(), "info");
  journal_->flush_within(2s);
  const Json s = journal_->status();
  EXPECT_EQ(s["last_error"], "retention_scan_limit");
  EXPECT_EQ(s["last_write_failure"]["phase"], "retention");
  EXPECT_EQ(retention_counters().pressure.load(), pressure + 1);
  // The 25 planted files and the journal's own are all there, although that is more than the 20 a
  // completed sweep would leave.
  EXPECT_EQ(journal_test::segments(dir_.path()).size(), 26u);
}

// A gate another process holds past the 100 ms budget refuses the write after retries that are
// counted; once it is free, writing goes on.
TEST_F(JournalTest, AGateHeldPastItsBudgetRefusesTheWrite) {
  ASSERT_TRUE(journal_->flush_within(2s));
  const uint64_t retries = retention_counters().lock_retries.load();
  const uint64_t timeouts = retention_counters().lock_timeouts.load();
  {
    // Held in its own block so that the lock is released at the closing brace, before the next
    // record is sent.
    const auto gate = hold_lock(dir_.path() / "runtime-journal" / kRetentionGateName);
    journal_->record_at_level("app", "step", Json::object(), "info");
    journal_->flush_within(2s);
    const Json s = journal_->status();
    EXPECT_EQ(s["last_error"], "retention_busy");
    EXPECT_EQ(s["last_write_failure"]["phase"], "gate");
    EXPECT_EQ(retention_counters().lock_timeouts.load(), timeouts + 1);
    // The exact number of retries depends on timing, so only a lower bound is checked: at least
    // ten within the budget.
    EXPECT_GE(retention_counters().lock_retries.load(), retries + 10);
  }
  journal_->record_at_level("app", "step", Json{{"count", 2}}, "info");
  ASSERT_TRUE(journal_->flush_within(2s));
  EXPECT_EQ(journal_->status()["last_error"], "none");
  // Two records were sent and only the second is found: a record refused at the gate is not kept
  // back and written later.
  EXPECT_EQ(lines_of("step").size(), 1u);
}

TEST(JournalFlush, BeforeTheStartFailsAndIsStillCounted) {
  // These are the free functions, which take no journal instance. With no shared journal started,
  // flushing reports failure, status() still answers with a fixed three-key object and the context
  // is null, so callers need no check of their own first.
  EXPECT_FALSE(flush_within(2s));
  EXPECT_EQ(status(), (Json{{"initialized", false}, {"writable", false}, {"last_error", "not_initialized"}}));
  EXPECT_TRUE(shared_context_snapshot().is_null());
}

TEST_F(JournalTest, PlantedSecretsPathsAndTranscriptTextNeverReachTheFile) {
  // Five of the six entries must be refused: four carry text that is not a listed word under an
  // ordinary key, and "api_key" carries a token. Only "outcome" survives, so rejected_fields is 5.
  journal_->record_at_level("app", "step",
                            Json{{"stage", "sk-proj-PLANTEDKEY0123456789"},
                                 {"reason_code", "/home/someone/Recordings/board-meeting.wav"},
                                 {"kind", "the quarterly numbers are confidential"},
                                 {"api_key", "hf_PLANTEDTOKEN"},
                                 {"model", "Bearer PLANTEDBEARER"},
                                 {"outcome", "failed"}},
                            "info");
  ASSERT_TRUE(journal_->flush_within(2s));
  // The raw text of the files is searched, not the parsed fields, so a planted value would also be
  // found in a key, in another field or in another record.
  const std::string text = journal_test::all_journal_text(dir_.path());
  for (const char* planted : {"PLANTED", "board-meeting", "/home/", "quarterly", "confidential"})
    EXPECT_EQ(text.find(planted), std::string::npos) << planted;
  auto steps = lines_of("step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["fields"]["rejected_fields"], 5);
  EXPECT_EQ(steps[0]["fields"]["outcome"], "failed");
}

// The vocabulary is closed: keys, words and event names that no record of the program is asked to
// carry are dropped and counted, while the records other parts of the program write keep every
// field they name.
TEST_F(JournalTest, TheClosedVocabularyDropsUnlistedEntriesAndKeepsTheRecordsTheProgramWrites) {
  // Each entry holds exactly one key, which lets the checks below take its name from begin().
  // Several use a key that accepted records also use, such as "stage" or "reason_code", so there
  // it is the word and not the key that is refused.
  const Json unlisted[] = {
      {{"attachment_folders", 2}},          {{"clip_files", 3}},
      {{"audio_present", true}},            {{"retry", false}},
      {{"engine", "failed"}},               {{"stage", "cloud"}},
      {{"stage", "llama"}},                 {{"outcome", "removed"}},
      {{"phase", "salvaging"}},             {{"reason_code", "worker_busy"}},
      {{"reason_code", "session_file_unreadable"}}, {{"reason_code", "session_folder_unowned"}},
      {{"reason_code", "not_regular_file"}},        {{"error_class", "registration_refused"}},
      {{"error_class", "invalid_payload"}},         {{"reason_code", "runtime_install_failed"}},
      {{"error_class", "system_error"}},
  };
  uint64_t index = 0;
  for (Json fields : unlisted) {
    // The index travels in "count", an accepted key, so a written line can be matched to what was
    // sent: a line with count 3 belongs to {"retry", false}. The loop variable is a copy, so the
    // table keeps its single-key entries.
    fields["count"] = index++;
    journal_->record_at_level("app", "step", std::move(fields), "info");
  }
  for (const char* event : {"reconstruction_run_failed", "reconstruction_state_failed", "translation_adoption_failed"})
    journal_->record_at_level("recording", event, Json{{"outcome", "failed"}}, "error");

  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Kept {
    const char* module;
    const char* event;
    Json fields;
  };
  const Kept kept[] = {
      {"quarrix_config", "resolved",
       {{"source", "last_known_good"}, {"revision", 7}, {"reason_code", "remote_unavailable"}, {"telemetry_enabled", true}}},
      {"quarrix_runtime", "crash_upload_completed", {{"uploaded_reports", 2}, {"remaining_reports", 0}}},
      {"quarrix_runtime", "crash_upload_failed", {{"reason_code", "shared_runtime_error"}, {"remaining_reports", 1}}},
      {"onboarding", "window_state", {{"stage", "deactivate"}}},
      {"onboarding", "close_requested", {{"stage", "window"}}},
      {"onboarding", "permission_started", {{"operation_id", id}, {"step", "microphone"}, {"stage", "request"}}},
      {"recording.live", "control_transition", {{"session_id", id}, {"state", "stopping"}, {"revision", 3}}},
      {"recording.capture", "capture_integrity", {{"session_id", id}, {"outcome", "ok"}, {"committed", true}}},
      {"recording.stop", "finalizer_handoff",
       {{"session_id", id}, {"outcome", "failed"}, {"error_class", "thread_spawn_failed"}}},
      {"pipeline", "automatic_wait_requested",
       {{"memo_id", id}, {"reason_code", "import_requested"}, {"transcription", "waiting-model"}, {"summary", "waiting-transcript"}}},
      {"chain", "stage_end",
       {{"stage", "chunk"}, {"outcome", "failed"}, {"reason_code", "chunk_generation_failed"}, {"candidate_count", 4}}},
      {"chain", "stage_detail",
       {{"stage", "summary"}, {"reason_code", "summary_payload_unreadable"}, {"model_identity", "whisper-1"}}},
      {"app", "storage_settings_open_returned", {{"operation_id", id}, {"outcome", "success"}}},
  };
  // These records must pass untouched. A word or key removed from the vocabulary while a record
  // here still uses it shows up below as a rejected or missing field.
  for (const Kept& k : kept) journal_->record_at_level(k.module, k.event, k.fields, "info");
  ASSERT_TRUE(journal_->flush_within(2s));

  auto steps = lines_of("step");
  ASSERT_EQ(steps.size(), std::size(unlisted));
  for (const Json& line : steps) {
    const Json& f = line["fields"];
    const Json& sent = unlisted[f.value("count", size_t{0})];
    EXPECT_EQ(f.value("rejected_fields", 0), 1) << sent.dump();
    EXPECT_FALSE(f.contains(sent.begin().key())) << sent.dump();
  }
  // An unlisted event name costs the whole record, while an unlisted field costs only that field.
  // These three therefore leave no line and are counted as invalid_records.
  for (const char* event : {"reconstruction_run_failed", "reconstruction_state_failed", "translation_adoption_failed"})
    EXPECT_TRUE(lines_of(event).empty()) << event;
  for (const Kept& k : kept) {
    // Event names alone do not identify a record, since different modules may use the same one, so
    // the lines are narrowed down by module too.
    std::vector<Json> lines;
    for (auto& l : lines_of(k.event))
      if (l["module"] == k.module) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << k.module << "/" << k.event;
    const Json& f = lines[0]["fields"];
    EXPECT_FALSE(f.contains("rejected_fields")) << f.dump();
    // Only the fields that were sent are compared, because each line also carries identity fields.
    // A missing key reads as null, which equals none of the sent values.
    for (const auto& [key, value] : k.fields.items()) EXPECT_EQ(f.value(key, Json()), value) << k.event << " " << key;
  }
  const Json s = journal_->status();
  EXPECT_EQ(s["invalid_records"], 3);
  EXPECT_EQ(s["field_dropped"], std::size(unlisted));
}

// ---- reading back ----

Json good_record(uint64_t seq, const std::string& run, const std::string& at = "2026-01-01T00:00:00+00:00") {
  // A smallest valid record with all eleven keys. Tests change one thing in it, so a refusal can
  // be traced to that change.
  return Json{{"at", at},
              {"event", "step"},
              {"fields", Json::object()},
              {"level", "info"},
              {"module", "app"},
              {"mono_ms", 0},
              {"pid", 7},
              {"process_instance_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
              {"run_id", run},
              {"schema", 1},
              {"seq", seq}};
}

TEST(JournalReader, StrictValidationCountsBadLinesAsMalformed) {
  const std::string run = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // Five lines that each break a single rule: a twelfth key, sequence number 0, an unknown level,
  // a timestamp that is too long and an unknown module. With the half-written line at the end they
  // make the six malformed lines expected below.
  std::vector<Json> bad;
  Json twelve = good_record(1, run);
  twelve["extra"] = 1;
  bad.push_back(twelve);
  bad.push_back(good_record(0, run));
  Json fatal = good_record(1, run);
  fatal["level"] = "fatal";
  bad.push_back(fatal);
  Json long_at = good_record(1, run, "2026-01-01T00:00:00.000000000000000000000+00:00");
  bad.push_back(long_at);
  Json module = good_record(1, run);
  module["module"] = "nowhere";
  bad.push_back(module);
  vtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime-journal");
  std::ofstream out(dir.path() / "runtime-journal" / "journal-a.jsonl");
  for (const auto& b : bad) out << b.dump() << "\n";
  // Retained 1, 2, 5, 6 with a key the rules refuse on 2.
  for (uint64_t s : {1, 2, 5, 6}) {
    Json r = good_record(s, run);
    // A refused key does not make the line malformed: the event still counts among the four
    // validated ones, and the key is counted on its own in rejected_fields.
    if (s == 2) r["fields"]["not_a_key"] = 1;
    out << r.dump() << "\n";
  }
  out << good_record(7, run).dump().substr(0, 40);  // a half-written last line
  // Closed before reading so that the buffered bytes, including the cut last line, are in the
  // file.
  out.close();
  JournalReadout r = read_scoped_events(dir.path(), std::nullopt, {}, 0, 2'000'000'000);
  EXPECT_EQ(r.malformed, 6u);
  EXPECT_EQ(r.validated_events, 4u);
  EXPECT_EQ(r.rejected_fields, 1u);
  // Sequence numbers 3 and 4 are missing between 2 and 5. The malformed lines take no part in
  // this, although some of them carry a sequence number.
  EXPECT_EQ(r.sequence_gaps, 2u);
  EXPECT_EQ(r.summary["event_count"], 4);
}

TEST(JournalReader, GapsCountOnlyBetweenTheSelectedEndpointsOfEachRun) {
  const std::string run = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string task = "0f8fad5b-d9cb-469f-a165-70867728950e";
  vtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime-journal");
  std::ofstream out(dir.path() / "runtime-journal" / "journal-a.jsonl");
  for (uint64_t s : {1, 2, 5, 6, 9}) {
    Json r = good_record(s, run);
    // Only 2 and 6 belong to the task. Number 5 lies between them without being selected, but it
    // is in the file and so is no gap; 1, 5 and 9 are the three filtered events.
    if (s == 2 || s == 6) r["fields"]["task_id"] = task;
    out << r.dump() << "\n";
  }
  out.close();
  JournalReadout r = read_scoped_events(dir.path(), task, {}, 0, 2'000'000'000);
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.sequence_gaps, 2u);  // 3 and 4 between 2 and 6; nothing after 6 counts
  EXPECT_EQ(r.filtered_events, 3u);
}

TEST(JournalReader, AbsentFolderSaysSo) {
  vtest::TempDir dir;
  // The temporary directory has no "runtime-journal" folder. The reader reports that in the
  // summary, so a caller can tell an absent journal from an empty one.
  JournalReadout r = read_scoped_events(dir.path(), std::nullopt, {}, 0, 2'000'000'000);
  EXPECT_EQ(r.summary, (Json{{"available", false}, {"gap", "journal_directory_absent"},
                             {"source", "runtime-journal"}, {"source_count", 0}}));
}

}  // namespace journal_cases
}  // namespace runtime_journal

namespace runtime_journal {
namespace journal_cases {

// Fields of about 7 KB that every rule accepts, so a few hundred lines fill a segment.
Json wide_fields() {
  Json f = Json::object();
  for (size_t i = 0; i < tables::kKeys_count; ++i) {
    const auto& k = tables::kKeys[i];
    if (k.form != tables::Form::Count) continue;
    f[std::string(k.key)] = std::numeric_limits<uint64_t>::max();
    // Stops just past 7,000 bytes, which leaves room for the other keys of the record below
    // kMaxRecordBytes. A record above that limit would shrink to the truncation marker and hardly
    // fill a segment.
    if (f.dump().size() > 7000) break;
  }
  return f;
}

TEST_F(JournalTest, SegmentsRotateAtTwoMebibytesAndTheFifthRetiresTheFirst) {
  const Json f = wide_fields();
  const fs::path first = journal_test::segments(dir_.path()).at(0);
  auto name_of = [&](int k) { return fmt::format("{}.{}", first.filename().string(), k); };
  // Write until segment ".5" exists; the first segment goes with its lease at that switch.
  for (int i = 0; i < 2000 && !fs::exists(first.parent_path() / name_of(5)); ++i) {
    journal_->record_at_level("app", "step", f, "info");
    // Flushing after every 100 records keeps the queue short; without it the loop could outrun the
    // writer and records would be dropped.
    if (i % 100 == 99) {
      ASSERT_TRUE(journal_->flush_within(5s));
    }
  }
  ASSERT_TRUE(journal_->flush_within(5s));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(lease_path(first)));
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(fs::exists(first.parent_path() / name_of(k))) << k;
  // Segment 5 is left out because it is the current one and only partly filled.
  for (int k = 1; k <= 4; ++k) {
    const auto size = fs::file_size(first.parent_path() / name_of(k));
    EXPECT_LE(size, kSegmentBytes) << k;
    // A segment is closed only when the next line no longer fits. The unused space is therefore
    // smaller than the longest line, kMaxRecordBytes plus its newline.
    EXPECT_GT(size, kSegmentBytes - kMaxRecordBytes - 1) << k;  // full up to the next line
  }
  const Json s = journal_->status();
  EXPECT_EQ(s["rotated"], 5);
  EXPECT_EQ(s["write_failed"], 0);
  EXPECT_EQ(s["file"], name_of(5));
}

// While the writer is held up the queue fills and later records are dropped and counted; each
// dropped record still took its sequence number, so the lines written show the gap.
TEST_F(JournalTest, RecordsTheFullQueueRefusesAreCountedAndLeaveTheirSequenceNumbers) {
  // Opened without O_CREAT: the gate has to exist already as a result of starting the journal.
  core::fs::UniqueFd gate(::open((dir_.path() / "runtime-journal" / std::string(kRetentionGateName)).c_str(), O_RDWR));
  ASSERT_TRUE(gate);
  // Without LOCK_NB this waits until the writer has finished if it holds the gate at the moment.
  ASSERT_EQ(::flock(gate.get(), LOCK_EX), 0);
  constexpr int kRecords = static_cast<int>(kQueueCapacity) + 100;
  for (int i = 0; i < kRecords; ++i)
    journal_->record_at_level("pipeline", "stage_end", Json{{"stage", "prepare"}, {"step_index", i}}, "info");
  // Read while the gate is still locked, when the queue has had no chance to drain normally.
  const uint64_t drops = journal_->status()["queue_drops"].get<uint64_t>();
  EXPECT_GT(drops, 0u);
  EXPECT_LE(drops, static_cast<uint64_t>(kRecords));
  ASSERT_EQ(::flock(gate.get(), LOCK_UN), 0);
  ASSERT_TRUE(journal_->flush_within(30s));
  const std::vector<Json> lines = lines_of("stage_end");
  ASSERT_GE(lines.size(), 2u);
  // An upper bound and not an equality: records the writer took from the queue while the gate was
  // locked can be refused after the gate's time budget, and those are neither written nor counted
  // as queue drops.
  EXPECT_LE(lines.size() + drops, static_cast<size_t>(kRecords));
  const Json& first = lines.front();
  // Both numbers rise by one per call, dropped or not, so their distances must agree. If the first
  // line has step_index 0 and seq 10, the line with step_index 500 must have seq 510. Signed types
  // keep the subtraction from wrapping.
  for (const Json& line : lines)
    EXPECT_EQ(line["seq"].get<int64_t>() - first["seq"].get<int64_t>(),
              line["fields"]["step_index"].get<int64_t>() - first["fields"]["step_index"].get<int64_t>())
        << line.dump();
}

TEST_F(JournalTest, ALeaseInTheWayFailsTheRotationAndTheOldSegmentStaysCurrent) {
  const Json f = wide_fields();
  const fs::path first = journal_test::segments(dir_.path()).at(0);
  // A lease someone holds (an orphan nobody holds would be swept first).
  const fs::path in_the_way = lease_path(first.parent_path() / (first.filename().string() + ".1"));
  core::fs::UniqueFd held(::open(in_the_way.c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // 320 records of more than 7,000 bytes come to over 2,240,000 bytes, past the 2,097,152 of a
  // segment, so at least one rotation has to be tried.
  for (int i = 0; i < 320; ++i) journal_->record_at_level("app", "step", f, "info");
  ASSERT_TRUE(journal_->flush_within(10s));
  const Json s = journal_->status();
  EXPECT_GE(s["rotation_failures"].get<uint64_t>(), 1u);
  EXPECT_EQ(s["rotated"], 0);
  // The status still names the first segment: a failed switch changes nothing about the current
  // file, and the flush above succeeded with it.
  EXPECT_EQ(s["file"], first.filename().string());
  EXPECT_EQ(s["last_write_failure"]["phase"], "rotate");
}

TEST(StartupAttempts, OnlyTheTwoStartEventsAreKeptAndTheLogIsTrimmedAtALineBoundary) {
  vtest::TempDir dir;
  // An event that is not one of the two start events is refused before anything is touched, so not
  // even the folder is created.
  EXPECT_FALSE(record_startup_attempt(dir.path(), "step", Json::object()));
  EXPECT_FALSE(fs::exists(dir.path() / "runtime-journal"));
  ASSERT_TRUE(record_startup_attempt(dir.path(), "startup_already_running",
                                     Json{{"outcome", "skipped"}, {"reason_code", "instance_lock_held"},
                                          {"stage", "prepare"}}));
  const fs::path log = dir.path() / "runtime-journal" / "startup-attempts.jsonl";
  auto lines = journal_test::journal_lines(dir.path());
  EXPECT_TRUE(lines.empty());  // not a segment: the reader takes it by its own name
  std::string text = core::fs::read_file(log).value();
  Json line = Json::parse(text.substr(0, text.find('\n')));
  EXPECT_TRUE(valid_record(line)) << line.dump();
  // One of the three fields sent is refused and counted, while the record itself is kept.
  EXPECT_EQ(line["fields"]["rejected_fields"], 1);
  // An attempt that never became a run has no earlier start time, so both stamps are the same.
  EXPECT_EQ(line["fields"]["started_at"], line["at"]);
  EXPECT_EQ(line["level"], "info");
  // Past 256 KiB the log keeps its newest 192 KiB, starting at a whole line.
  {
    std::ofstream out(log, std::ios::app);
    // Repeating the first line whole keeps the file valid throughout. Each write is flushed
    // because the loop condition asks the file system for the size and would not see buffered
    // bytes.
    const std::string filler = text;  // whole valid lines
    while (fs::file_size(log) < 262'144 - 10) out << filler << std::flush;
  }
  // The log is now at most 10 bytes short of 262,144, so this record takes it past the limit and
  // triggers the trim.
  ASSERT_TRUE(record_startup_attempt(dir.path(), "startup_instance_lock_failed",
                                     Json{{"outcome", "failed"}, {"reason_code", "instance_lock_io"},
                                          {"system_error_code", 5}}));
  text = core::fs::read_file(log).value();
  EXPECT_LE(text.size(), 196'608u);
  EXPECT_TRUE(valid_record(Json::parse(text.substr(0, text.find('\n')))));
  // Searching from size - 2 skips the final newline and finds the one before the last line. For
  // "a\nb\n" the search starts at index 2, finds index 1 and yields "b\n".
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(last.find("startup_instance_lock_failed"), std::string::npos);
  JournalReadout r = read_scoped_events(dir.path(), std::nullopt, {}, 0, 4'000'000'000);
  EXPECT_EQ(r.malformed, 0u);
  // The log repeats one record many times and has lost its beginning, yet neither is taken for a
  // gap in a run's sequence.
  EXPECT_EQ(r.sequence_gaps, 0u);
}

TEST(StartupAttempts, ALinkedLogOrAFolderInPlaceOfTheLockIsRefused) {
  vtest::TempDir a;
  // A folder at the lock's path cannot be opened as a lock file, so the attempt is refused and not
  // written without the lock.
  fs::create_directories(a.path() / "runtime-journal" / "startup-attempts.jsonl.lock");
  EXPECT_FALSE(record_startup_attempt(a.path(), "startup_already_running", Json::object()));
  vtest::TempDir b;
  fs::create_directories(b.path() / "runtime-journal");
  // The link's target does not exist. Had the log been opened through the link, the file
  // "elsewhere" would have been created, which the last check rules out.
  fs::create_symlink(b.path() / "elsewhere", b.path() / "runtime-journal" / "startup-attempts.jsonl");
  EXPECT_FALSE(record_startup_attempt(b.path(), "startup_already_running", Json::object()));
  EXPECT_FALSE(fs::exists(b.path() / "elsewhere"));
}

// A log put in the program's place is never appended to through a second name, never waited on as
// a FIFO and never taken from another user: it is set aside with a journal line, and the next
// attempt starts a log of the program's own.
TEST(StartupAttempts, ALogThatIsNotTheProgramsOwnIsSetAsideAndNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Puts something else at the log's path; "outside" stands for a file that must keep its
    // content whatever the log path leads to.
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
    const char* reason;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"hard link", [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside, log); },
       "several_links"},
      {"FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not_regular"},
      {"writable by others",
       [](const fs::path& log, const fs::path& outside) {
         fs::copy_file(outside, log);
         // The mode is set with chmod because a mode given at creation would be reduced by the
         // umask.
         ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
       },
       "loose_mode"},
      {"another user's",
       [](const fs::path& log, const fs::path& outside) {
         fs::copy_file(outside, log);
         ASSERT_EQ(::chown(log.c_str(), 4242, 4242), 0);
       },
       "other_owner", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    const fs::path log = dir.path() / "runtime-journal" / "startup-attempts.jsonl";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(log.parent_path());
    ASSERT_TRUE(core::fs::write_new_file(outside, "theirs\n", 0600, false));
    c.plant(log, outside);
    // The capture has to exist before the attempt, since the line about the file set aside is
    // emitted during it.
    runtime_journal::ScopedCapture capture;
    // Setting the file aside does not rescue this attempt: it still returns false, and only the
    // second call below finds the path free and writes a new log.
    EXPECT_FALSE(record_startup_attempt(dir.path(), "startup_already_running", Json::object()));
    EXPECT_EQ(core::fs::read_file(outside).value_or(""), "theirs\n");
    const auto lines = capture.sink().events_named("file_set_aside");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["reason_code"], c.reason);
    EXPECT_EQ(lines[0].fields["file_role"], "startup-attempts");
    ASSERT_TRUE(record_startup_attempt(dir.path(), "startup_already_running", Json::object()));
    // lstat looks at the path itself, so a link left there would show as a link and fail the
    // regular-file check. One name and the process's own user id show that the log is newly made.
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid());
    EXPECT_EQ(core::fs::read_file(outside).value_or(""), "theirs\n");
  }
}

}  // namespace journal_cases
}  // namespace runtime_journal

namespace runtime_journal {
namespace journal_cases {

TEST(JournalStart, WhatTheFolderHoldsDecidesHowThePreviousRunIsKnown) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* session;
  };
  const Case cases[] = {
      {"absent folder", [](const fs::path&) {}, "none"},
      {"empty folder", [](const fs::path& d) { fs::create_directories(d / "runtime-journal"); }, "none"},
      {"only an unreadable file",
       [](const fs::path& d) { fs::create_directories(d / "runtime-journal" / "journal-old.jsonl"); }, "open_unknown"},
  };
  for (const auto& c : cases) {
    vtest::TempDir dir;
    c.prepare(dir.path());
    auto j = Journal::start(dir.path(), "normal", quiet());
    // Read without a flush: how the previous run ended is settled while the journal starts, before
    // it writes its own records. In all three cases no earlier process can be named, so its pid
    // and identity stay null.
    const Json s = j->status();
    EXPECT_EQ(s["previous_session"], c.session) << c.name;
    EXPECT_TRUE(s["previous_pid"].is_null()) << c.name;
    EXPECT_TRUE(s["previous_identity"].is_null()) << c.name;
  }
}

}  // namespace journal_cases
}  // namespace runtime_journal

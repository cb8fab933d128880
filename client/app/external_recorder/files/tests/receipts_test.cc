/*
 * Runs receive jobs against a real temporary library and then disturbs what they left behind:
 * changed audio, swapped folders, broken receipts, replaced temporary files. The usual path is
 * create, write, flush, set provenance and publish; recovery, acknowledgement or a sweep then
 * works from the receipt files on disk. The helpers each build one starting state: a published
 * job, a hand-written receipt or an abandoned transfer. The remaining tests cover local file
 * names, the library record, import ownership and the download task with faked media handling.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/digest.h"
#include "core/unicode.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/local_name.h"
#include "external_recorder/files/pending_results.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_file_ops.h"
#include "external_recorder/files/receive_job.h"
#include "receive_support.h"

namespace rjob = external_recorder::files;
using core::json::Value;
using namespace rfiles_test;

namespace {

// A job received and published with a provenance, so its receipt waits for management.
Value publish_one(const Library& lib, std::string_view name, std::string_view id, const std::string& bytes) {
  // EXPECT is used throughout, because the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  auto job = rjob::create_receive_job_for_library(lib.data, name, id, lib.record);
  EXPECT_TRUE(job) << job.error().message;
  EXPECT_TRUE(rjob::write_received_chunk(**job, bytes));
  EXPECT_TRUE(rjob::flush_received_audio(**job));
  EXPECT_TRUE(rjob::set_provenance(**job, Value{{"name", name}}));
  auto outcome = rjob::publish_received_audio(**job, false);
  EXPECT_TRUE(outcome) << outcome.error().message;
  // A failed publication gives a null Value, and the caller's own checks then fail on it.
  return outcome ? outcome->audio_receipt : Value();
}

// The check has three answers, and the test tells them apart: true for the copy as published,
// false for a copy that does not match, and an error for a record that cannot be compared at all.
TEST(VerifiedCopy, OnlyTheUnchangedFileInTheSameFolderCounts) {
  Library lib;
  const std::string bytes = audio_bytes(5000);
  const Value copy = publish_one(lib, "A.WAV", "a", bytes);
  EXPECT_TRUE(rjob::verified_computer_copy(copy).value());

  Value upper = copy;
  // The same digest in capital letters is a mismatch, not an error.
  upper["sha256"] = core::unicode::to_upper(copy["sha256"].get<std::string>());
  EXPECT_FALSE(rjob::verified_computer_copy(upper).value()) << "digests compare exactly";
  Value windows = copy;
  // Sixteen entries form a Windows file id; it yields an error here, not a plain false.
  windows["identity"]["windows_file_id"] = std::vector<int>(16, 1);
  EXPECT_FALSE(rjob::verified_computer_copy(windows)) << "such an identity never matches a file here";
  EXPECT_EQ(rjob::verified_computer_copy(Value()).error().message, "No verified computer copy");

  // Same size, new content, written in place (same inode).
  {
    std::fstream f(copy["path"].get<std::string>(), std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte at offset 10. The size stays 5000 and the inode is the same, so reading
    // the content is what reveals the change.
    f.seekp(10);
    f.put('\x7f');
  }
  EXPECT_FALSE(rjob::verified_computer_copy(copy).value());
}

// Path, size and content all agree after the swap; the identities in the receipt are what differ.
TEST(VerifiedCopy, ASwappedParentFolderIsNotTheCopy) {
  Library lib;
  const std::string bytes = audio_bytes(5000);
  const Value copy = publish_one(lib, "A.WAV", "a", bytes);
  // The same file content in a new folder of the same path.
  fs::rename(lib.path, lib.dir.path() / "old");
  fs::create_directory(lib.path);
  fs::copy_file(lib.dir.path() / "old" / "A.WAV", lib.path / "A.WAV");
  EXPECT_FALSE(rjob::verified_computer_copy(copy).value());
  // This check is given a path and a digest but no identity, so the copied file passes it.
  EXPECT_TRUE(rjob::reconcile_publication_receipt(lib.path / "A.WAV", copy["sha256"].get<std::string>()).value())
      << "the workspace audio itself still has that content";
  EXPECT_FALSE(rjob::reconcile_publication_receipt(lib.path / "A.WAV", std::string(64, '0')).value());
}

// Two jobs are published, one receipt or file is spoilt, and the recovery must fail as a whole.
// Once the fault is mended, the second job's result must come back complete.
TEST(PendingResults, OneReceiptThatCannotBeRecoveredBlocksTheRecoveryOfAll) {
  const std::string broken_receipt = "0b8e5a64-2f7d-4c1e-9a3b-5d6c7e8f9a0b.json";
  // spoil creates the fault, mend takes it away, and error is a part of the expected message.
  struct Case {
    const char* what;
    std::function<void(const Library&)> spoil;
    std::function<void(const Library&)> mend;
    std::string error;  // found in the error text
  };
  // The two ways of mending differ. The first acknowledges job-one, which drops it from later
  // recoveries; the second deletes the broken receipt, which belongs to neither job.
  const Case cases[] = {
      {"a published original changed",
       [](const Library& lib) { write_all_to(lib.path / "ONE.WAV", "changed"); },
       [](const Library& lib) { ASSERT_TRUE(rjob::acknowledge_job(lib.data, "job-one")); },
       "Published original changed; receipt preserved for review"},
      {"an unreadable receipt",
       [&](const Library& lib) { write_all_to(lib.jobs() / broken_receipt, "{not json"); },
       [&](const Library& lib) { fs::remove(lib.jobs() / broken_receipt); }, "key must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    const std::string first = audio_bytes(3000, 1), second = audio_bytes(4000, 2);
    (void)publish_one(lib, "ONE.WAV", "job-one", first);
    // This receipt is compared after the mending to show that the other job's fault did not alter
    // it.
    const Value two = publish_one(lib, "TWO.WAV", "job-two", second);
    c.spoil(lib);
    auto recovered = rjob::recover_pending_results(lib.data);
    ASSERT_FALSE(recovered) << "no partial list";
    EXPECT_NE(recovered.error().message.find(c.error), std::string::npos) << recovered.error().message;
    // Mended, the other job is there again, untouched.
    c.mend(lib);
    recovered = rjob::recover_pending_results(lib.data);
    ASSERT_TRUE(recovered) << recovered.error().message;
    // Two results remain when a stray receipt was deleted, and one when job-one was acknowledged.
    ASSERT_EQ(recovered->size(), c.error == "key must be a string" ? 2u : 1u);
    const Value& last = recovered->back();
    // The order of the results is not relied on: job-two is either the last one or, with two
    // results, the first.
    const Value& result = last["job_id"] == "job-two" ? last : recovered->front();
    EXPECT_EQ(result["copy"], two);
    EXPECT_EQ(result["provenance"], (Value{{"name", "TWO.WAV"}}));
    // Acknowledging twice is harmless, an unknown id too.
    ASSERT_TRUE(rjob::acknowledge_job(lib.data, "job-two"));
    ASSERT_TRUE(rjob::acknowledge_job(lib.data, "job-two"));
    ASSERT_TRUE(rjob::acknowledge_job(lib.data, "nobody"));
    // Acknowledging ends the bookkeeping for a job; its published audio stays in the library.
    EXPECT_EQ(read_all(lib.path / "TWO.WAV"), second);
  }
}

// An unreadable receipt is the acknowledgement's error (whichever the listing reaches first), and
// it stays for review; once it is gone the acknowledgement finishes.
TEST(PendingResults, AnUnreadableReceiptStopsTheAcknowledgement) {
  Library lib;
  publish_one(lib, "A.WAV", "job-a", audio_bytes(100));
  const std::string unreadable = "0b8e5a64-2f7d-4c1e-9a3b-5d6c7e8f9a0b.json";
  // An empty array is valid JSON but not a manifest object.
  write_all_to(lib.jobs() / unreadable, "[]");
  auto acknowledged = rjob::acknowledge_job(lib.data, "job-a");
  ASSERT_FALSE(acknowledged);
  EXPECT_FALSE(acknowledged.error().message.empty());
  EXPECT_TRUE(fs::exists(lib.jobs() / unreadable));
  EXPECT_TRUE(fs::exists(lib.path / "A.WAV"));
  fs::remove(lib.jobs() / unreadable);
  // The same call that failed now succeeds, so the failed attempt left the job in a state that can
  // be acknowledged.
  ASSERT_TRUE(rjob::acknowledge_job(lib.data, "job-a"));
  EXPECT_TRUE(names_in(lib.jobs()).empty()) << "the acknowledged job's receipt went";
  EXPECT_TRUE(fs::exists(lib.path / "A.WAV"));
}

// Starts from a valid receipt and changes one thing at a time, so each refusal has a single cause.
TEST(CleanupReceipts, ChecksTokenNamesAndEntries) {
  Library lib;
  rjob::Manifest m;
  m.token = "4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30";
  m.destination = "/x";
  const std::string name = m.token + ".json";
  // A token, an absolute destination and the matching file name are enough; an empty file list
  // passes.
  EXPECT_TRUE(rjob::check_receipt(m, name));
  auto refused = [&](rjob::Manifest bad, std::string file) { return rjob::check_receipt(bad, file).error().message; };
  const std::string invalid = "Invalid recorder cleanup receipt; preserved all referenced files";
  rjob::Manifest upper = m;
  // Capitals and braces still spell the same UUID, and the file name is changed along with the
  // token, so the refusal comes from the spelling. A token that is no UUID has a message of its
  // own.
  upper.token = core::unicode::to_upper(m.token);
  EXPECT_EQ(refused(upper, upper.token + ".json"), invalid);
  rjob::Manifest braced = m;
  braced.token = "{" + m.token + "}";
  EXPECT_EQ(refused(braced, braced.token + ".json"), invalid);
  rjob::Manifest junk = m;
  junk.token = "not-a-uuid";
  EXPECT_EQ(refused(junk, "not-a-uuid.json"), "Invalid recorder receipt token");
  rjob::Manifest files = m;
  // A known name listed twice is refused, and so is a single entry with a name the job does not
  // use.
  files.files = {{"original.part", {}}, {"original.part", {}}};
  EXPECT_EQ(refused(files, name), invalid);
  files.files = {{"other.part", {}}};
  EXPECT_EQ(refused(files, name), invalid);
  rjob::Manifest relative = m;
  relative.destination = "x";
  EXPECT_EQ(refused(relative, name), invalid);
  // The file name must be the token followed by .json, even when the manifest itself is valid.
  EXPECT_EQ(refused(m, "other.json"), invalid);
  // Sweeping a data folder that does not exist reports nothing and does not create it.
  EXPECT_TRUE(rjob::sweep_cleanup_storage(lib.dir.path() / "nowhere").empty());
  EXPECT_FALSE(fs::exists(lib.dir.path() / "nowhere"));
}

TEST(CleanupReceipts, SweepLeavesWhatItCannotProve) {
  Library lib;
  fs::create_directories(lib.jobs());
  // The link points at a file that exists and can normally be read, so the refusal is about the
  // link and not about a missing target.
  fs::create_symlink("/etc/passwd", lib.jobs() / "4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30.json");
  // Spaces alone hold no JSON value.
  write_all_to(lib.jobs() / "5f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30.json", std::string(65537, ' '));
  const auto problems = rjob::sweep_cleanup_storage(lib.data);
  ASSERT_EQ(problems.size(), 2u);
  // Directory entries come in no fixed order, so the messages are looked up and not compared by
  // position.
  std::set<std::string> got(problems.begin(), problems.end());
  EXPECT_TRUE(got.count("Invalid recorder receipt 5f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30.json; preserved"));
  bool link_refused = false;
  for (const auto& p : problems) link_refused |= p.starts_with("Cannot safely read recorder receipt 4f0c7a52");
  EXPECT_TRUE(link_refused);
  // Both entries are still there: a receipt that cannot be read is reported, not deleted.
  EXPECT_EQ(names_in(lib.jobs()).size(), 2u);
}

// The file is swapped while the job is still open, and closing the job must notice it by identity,
// since the name is unchanged.
TEST(CleanupReceipts, AReplacedOwnedFileIsKeptWithTheReason) {
  Library lib;
  auto job = rjob::create_receive_job_for_library(lib.data, "A.WAV", "a", lib.record);
  ASSERT_TRUE(job);
  const fs::path temp = lib.path / rjob::temporary_folder_name((*job)->manifest.token);
  fs::remove(temp / "original.part");
  write_all_to(temp / "original.part", "someone else's");
  const auto problems = rjob::close_receive_files(**job);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "File identity changed; preserved " + (temp / "original.part").string());
  EXPECT_EQ(read_all(temp / "original.part"), "someone else's");
  const auto kept = rjob::Manifest::from_json(read_all(lib.jobs() / ((*job)->manifest.token + ".json"))).value();
  // The reason is also stored in the receipt on disk, so it outlives the process that found it.
  EXPECT_EQ(kept.cleanup_errors, problems);
}

// A receipt written by hand for a save folder, with its identity as it is now.
rjob::Manifest receipt_for(const fs::path& destination, std::string token) {
  // The identity is read at the time of the call, so a test that swaps the folder has to call this
  // before the swap.
  rjob::Manifest m;
  m.token = std::move(token);
  m.job_id = "j";
  m.destination = destination;
  auto folder = external_recorder::pinned::PinnedDirectory::open_nofollow(destination);
  EXPECT_TRUE(folder);
  if (folder) m.destination_identity = folder->identity().value();
  m.phase = "saved";
  return m;
}

// Drives one clean-up function through its outcomes: leave everything, keep the receipt, delete
// the receipt, or refuse because the folder changed.
TEST(CleanupReceipts, TheJobsStateDecidesWhatItsCleanUpRemoves) {
  Library lib;
  auto storage = rjob::open_cleanup_storage(lib.data, true);
  ASSERT_TRUE(storage) << storage.error().message;
  const std::string token = "4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30";
  const fs::path receipt_file = lib.jobs() / (token + ".json");

  // A conversion still waits for publication: nothing at all changes.
  rjob::Manifest waiting = receipt_for(lib.path, token);
  // One published path against two receipts is the waiting state; management_pending is set in
  // this case and in the next.
  waiting.management_pending = true;
  waiting.published = {lib.path / "A.WAV"};
  waiting.receipts = {Value::object(), Value::object()};
  ASSERT_TRUE(rjob::write_manifest_in(*storage, waiting));
  const std::string before = read_all(receipt_file);
  EXPECT_TRUE(rjob::clean_up_job(*storage, waiting).empty());
  // Compares the bytes, so even a rewrite with a new phase or error list would show.
  EXPECT_EQ(read_all(receipt_file), before);

  // No temporary folder left: the receipt stays while the batch state still needs it ...
  rjob::Manifest pending = waiting;
  // Dropping a receipt makes it one path and one receipt, which ends the wait for publication. The
  // change is made in memory alone; the clean-up gets the manifest as an argument.
  pending.receipts.pop_back();
  EXPECT_TRUE(rjob::clean_up_job(*storage, pending).empty());
  EXPECT_TRUE(fs::exists(receipt_file));
  // ... and goes once management is complete.
  pending.management_pending = false;
  EXPECT_TRUE(rjob::clean_up_job(*storage, pending).empty());
  EXPECT_FALSE(fs::exists(receipt_file));

  // A save folder replaced by another at the same path: nothing in it is touched.
  rjob::Manifest moved = receipt_for(lib.path, token);
  fs::create_directory(lib.path / rjob::temporary_folder_name(token));
  write_all_to(lib.path / rjob::temporary_folder_name(token) / "original.part", "kept");
  ASSERT_TRUE(rjob::write_manifest_in(*storage, moved));
  fs::rename(lib.path, lib.dir.path() / "moved-away");
  fs::create_directory(lib.path);
  // Moves the temporary folder itself into the new save folder, so the file to protect lies
  // exactly where the clean-up would look for it. What no longer matches is the identity of the
  // save folder.
  fs::rename(lib.dir.path() / "moved-away" / rjob::temporary_folder_name(token), lib.path / rjob::temporary_folder_name(token));
  const auto problems = rjob::clean_up_job(*storage, moved);
  ASSERT_EQ(problems, std::vector<std::string>{"Save folder identity changed; preserved " + lib.path.string()});
  EXPECT_EQ(read_all(lib.path / rjob::temporary_folder_name(token) / "original.part"), "kept");
  // The refusal leaves the receipt in place and writes the reason into it.
  EXPECT_EQ(rjob::Manifest::from_json(read_all(receipt_file)).value().cleanup_errors, problems);
}

// Pads a valid manifest with spaces up to the limit and then one byte past it. The JSON is the
// same both times, so the size alone decides.
TEST(CleanupReceipts, AReceiptOfExactlyTheLimitIsRead) {
  Library lib;
  auto storage = rjob::open_cleanup_storage(lib.data, true);
  ASSERT_TRUE(storage);
  rjob::Manifest m = receipt_for(lib.path, "4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30");
  const std::string name = m.token + ".json";
  const std::string text = m.to_json().value();
  // A text of n bytes gets limit minus n spaces, which makes a file of exactly the limit.
  write_all_to(lib.jobs() / name, text + std::string(rjob::kManifestMaxBytes - text.size(), ' '));
  EXPECT_TRUE(rjob::read_receipt(*storage, name)) << "white space may follow the object";
  write_all_to(lib.jobs() / name, text + std::string(rjob::kManifestMaxBytes + 1 - text.size(), ' '));
  EXPECT_EQ(rjob::read_receipt(*storage, name).error().message, "Invalid recorder publication receipt; preserved");
}

// A job left as a process that died mid-transfer leaves it: receipt and temporary folder.
std::string abandon_job(const Library& lib, std::string_view id) {
  // Once closed is set, the job's destructor leaves the receipt and the temporary folder where
  // they are, and the callers depend on that. The returned token is copied before the job is
  // destroyed.
  auto job = rjob::create_receive_job_for_library(lib.data, "A.WAV", id, lib.record);
  EXPECT_TRUE(job) << job.error().message;
  if (!job) return {};
  EXPECT_TRUE(rjob::write_received_chunk(**job, audio_bytes(64)));
  (*job)->closed = true;
  return (*job)->manifest.token;
}

// Finishing one job must not touch another job's files, and must not fail over a receipt that
// belongs to neither.
TEST(CleanupReceipts, OpenJobsRootFinishesTheNamedJobOnlyAndJoinsItsProblems) {
  Library lib;
  // A missing data folder is a success with nothing to do, and it stays missing.
  EXPECT_TRUE(rjob::open_jobs_root(lib.dir.path() / "nowhere", "item-a"));
  EXPECT_FALSE(fs::exists(lib.dir.path() / "nowhere"));

  const std::string a = abandon_job(lib, "item-a");
  // The bystander: its receipt and temporary folder have to survive both calls below.
  const std::string b = abandon_job(lib, "item-b");
  // Someone else's receipt that cannot be read is the start-up sweep's concern, not this job's.
  write_all_to(lib.jobs() / "5f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30.json", std::string(65537, ' '));
  ASSERT_TRUE(fs::exists(lib.path / rjob::temporary_folder_name(a)));
  auto finished = rjob::open_jobs_root(lib.data, "item-a");
  EXPECT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(fs::exists(lib.jobs() / (a + ".json")));
  EXPECT_FALSE(fs::exists(lib.path / rjob::temporary_folder_name(a)));
  EXPECT_TRUE(fs::exists(lib.jobs() / (b + ".json")));
  EXPECT_TRUE(fs::exists(lib.path / rjob::temporary_folder_name(b)));

  // Two jobs of one id whose files were replaced: both kept, both reasons, one a line.
  std::vector<std::string> temps;
  // Both jobs share the id but have tokens of their own, so they have separate receipts and
  // temporary folders.
  for (int i = 0; i < 2; ++i) {
    const fs::path temp = lib.path / rjob::temporary_folder_name(abandon_job(lib, "item-c"));
    // Written beside it first, so the replacement cannot reuse the inode.
    write_all_to(temp / "replacement", "someone else's");
    // The rename puts the new file in place of the received one under the same name, so just the
    // identity tells them apart.
    fs::rename(temp / "replacement", temp / "original.part");
    temps.push_back((temp / "original.part").string());
  }
  auto refused = rjob::open_jobs_root(lib.data, "item-c");
  ASSERT_FALSE(refused);
  const std::string& message = refused.error().message;
  // Two messages joined by a line break contain exactly one newline; a trailing one would make the
  // count 2.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  for (const auto& temp : temps) {
    EXPECT_NE(message.find("File identity changed; preserved " + temp), std::string::npos) << message;
    EXPECT_EQ(read_all(temp), "someone else's");
  }
  EXPECT_TRUE(fs::exists(lib.path / rjob::temporary_folder_name(b)));
}

// The empty name and names made of spaces or dots alone are trimmed to nothing and get the
// fallback. Slash, colon and tab each become an underscore.
TEST(LocalName, Rules) {
  // The limit is 160 bytes, cut between characters: 159 letters plus an accented letter of two
  // bytes make 161, so the whole letter goes and 159 remain. Names that Windows reserves for
  // devices get an underscore in front, whatever their case, extension or space before the dot.
  // COM0, COM10 and CONSOLE are not reserved and stay as they are.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "Recording.bin"},
      {"   ", "Recording.bin"},
      {"...", "Recording.bin"},
      {"a/b:c.WAV", "a_b_c.WAV"},
      {std::string(200, 'x'), std::string(160, 'x')},
      {std::string(159, 'x') + "\u00e9", std::string(159, 'x')},
      {"con.txt", "_con.txt"},
      {"CON .wav", "_CON .wav"},
      {"LPT1", "_LPT1"},
      {"com\u00b2.wav", "_com\u00b2.wav"},
      {"COM0.wav", "COM0.wav"},
      {"CONSOLE.wav", "CONSOLE.wav"},
      {"COM10", "COM10"},
      {" .REC001.WAV. ", "REC001.WAV"},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(rjob::local_file_name(c.in), c.out) << c.in;
}

// Covers the record from both sides: preparing again gives an equal record, and checking refuses a
// path or folder that no longer fits it.
TEST(RecorderLibrary, PreparedOnceAndCheckedEachTime) {
  Library lib;
  EXPECT_EQ(rjob::check_recorder_library(lib.record).value(), lib.path);
  // The whole record is compared, identities included, so a folder deleted and created anew would
  // not pass as reuse.
  EXPECT_EQ(rjob::prepare_recorder_library(lib.data).value(), lib.record) << "an existing library is reused";
  EXPECT_EQ(rjob::check_recorder_library(Value{{"path", nullptr}}).error().message, "Recorder library is unavailable");
  Value renamed = lib.record;
  // Both identities stay correct and just the last part of the path is wrong, so the path
  // comparison has to catch it.
  renamed["path"] = (lib.data / "other").string();
  EXPECT_EQ(rjob::check_recorder_library(renamed).error().message,
            "Recorder library changed. Existing files were preserved; restart the app before continuing");
  fs::rename(lib.path, lib.data / "aside");
  // The link leads to the very folder that was recorded; it is refused all the same, because a
  // link under the library's name does not count as the library.
  fs::create_directory_symlink(lib.data / "aside", lib.path);
  EXPECT_FALSE(rjob::check_recorder_library(lib.record));
}

// Uses up one record properly, then replays two outdated records against a new file of the same
// name.
TEST(ImportOwnership, RemovesOnlyTheFileItCreated) {
  vtest::TempDir dir;
  const fs::path file = dir.path() / "part.wav";
  write_all_to(file, "partial");
  std::optional<Value> slot;
  {
    core::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    slot = rjob::record_import_ownership(file, fd.get()).value();
  }
  // The clean-up empties the slot it is given, so this copy is needed to try the first record
  // again later.
  std::optional<Value> copy = slot;
  // A second link keeps the first inode in use, so no later file here can take its number.
  fs::create_hard_link(file, dir.path() / "held.wav");
  rjob::clean_up_partial_import(slot);
  EXPECT_FALSE(slot);
  EXPECT_FALSE(fs::exists(file));
  // Another file under the name, moved aside so its inode stays in use too.
  write_all_to(file, "again");
  // Owns the second file, which is then renamed away before its clean-up runs.
  std::optional<Value> second;
  {
    core::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    second = rjob::record_import_ownership(file, fd.get()).value();
  }
  fs::rename(file, dir.path() / "kept.wav");
  write_all_to(file, "a new file of the same name");
  // The name exists but leads to another file than the one recorded, so nothing is removed.
  rjob::clean_up_partial_import(second);
  EXPECT_EQ(read_all(file), "a new file of the same name");
  // The oldest record names the same path too, and its identity belongs to the file still held by
  // the hard link.
  rjob::clean_up_partial_import(copy);
  EXPECT_TRUE(fs::exists(file));
}

// Stands in for the media side of the file operations and notes what it is told. Its ports capture
// this, so the object has to outlive the operations that use them; the test declares it first for
// that reason.
struct FakeMedia {
  std::vector<std::string> events;
  std::optional<rjob::PublicationOutcome> saved;
  rjob::ReceiveFilePorts ports(std::string codec) {
    rjob::ReceiveFilePorts p;
    p.validate = [codec](const fs::path& in, const std::optional<fs::path>& out,
                         const std::atomic<uint32_t>&) -> core::Result<external_recorder::service::ValidatedAudio> {
      if (out) write_all_to(*out, "RIFF" + read_all(in).substr(0, 10));
      return external_recorder::service::ValidatedAudio{out ? "pcm_s16le" : codec, 1.5, 16000, 1};
    };
    p.append_event = [this](std::string_view e, const Value&) { events.emplace_back(e); };
    p.record_saved_copy = [this](const external_recorder::service::SavedCopy&, const rjob::PublicationOutcome& o) {
      saved = o;
    };
    return p;
  }
};

// Runs the download task with real file operations and faked validation. The first case is
// published as received, the second also needs a conversion.
TEST(ReceiveFileOps, TheDownloadTaskEndsInThePublishedJob) {
  for (const auto& [name, codec, converted] :
       {std::tuple<std::string, std::string, bool>{"REC001.WAV", "pcm_s16le", false}, {"REC002.MP3", "aac", true}}) {
    SCOPED_TRACE(name);
    Library lib;
    auto job = rjob::create_receive_job_for_library(lib.data, name, "dl-1", lib.record);
    ASSERT_TRUE(job);
    const std::string bytes = audio_bytes(9000);
    ASSERT_TRUE(rjob::write_received_chunk(**job, bytes));
    FakeMedia media;
    rjob::ReceiveJobFileOps ops(**job, media.ports(codec));
    // Stays 0 throughout, so the task is not cancelled.
    const std::atomic<uint32_t> cancel{0};
    auto done = external_recorder::service::finish_downloaded_file({.ops = &ops, .job_id = "dl-1", .cancel = cancel});
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(media.saved);
    // The receipt for the original describes the received bytes in both cases, not the converted
    // file.
    EXPECT_EQ(media.saved->original_receipt["sha256"], core::sha256_hex(bytes));
    // A separate path for the original exists just when a conversion was published beside it,
    // which also makes the count in the library 2 and not 1.
    EXPECT_EQ(media.saved->original_path.has_value(), converted);
    EXPECT_EQ(published_names_count(lib), converted ? 2u : 1u);
  }
}

}  // namespace

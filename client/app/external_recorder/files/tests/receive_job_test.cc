/*
 * Drives recordings through their whole path on real files: a job is created under a library, fed
 * chunks, flushed, published under a free name and closed. Many assertions parse the JSON receipt
 * back from disk, because that file has to agree with the job in memory. Order is part of what is
 * tested: flushing moves the phase from receiving to verifying, publishing leaves it at saved, and
 * calls made too early or twice must be refused with fixed messages. The refusal tests also look
 * at which files remain afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/digest.h"
#include "core/unicode.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "receive_support.h"

namespace rjob = external_recorder::files;
using core::json::Value;
using namespace rfiles_test;

namespace {

// A refused creation is recorded as a test failure and comes back as nullptr, since EXPECT_TRUE
// does not stop the function.
rjob::ReceiveJobPtr new_job(const Library& lib, std::string_view name = "REC001.WAV", std::string_view id = "job-1") {
  auto job = rjob::create_receive_job_for_library(lib.data, name, id, lib.record);
  EXPECT_TRUE(job) << job.error().message;
  return job ? std::move(*job) : nullptr;
}

// Parses the receipt file named after the job's token, so assertions see what was written out and
// not the manifest held in memory.
rjob::Manifest manifest_on_disk(const Library& lib, const rjob::ReceiveJob& job) {
  return rjob::Manifest::from_json(read_all(lib.jobs() / (job.manifest.token + ".json"))).value();
}

TEST(ReceiveJob, CreationRecordsRealIdentitiesAndReceives) {
  Library lib;
  auto job = new_job(lib);
  ASSERT_TRUE(job);
  const auto on_disk = manifest_on_disk(lib, *job);
  EXPECT_EQ(on_disk.phase, "receiving");
  EXPECT_EQ(on_disk.output_name, "REC001.WAV");
  // One buffer is refilled three times: library folder, part file, temporary folder. Each check
  // refers to the latest stat call, so these lines can't be reordered freely.
  struct stat st {};
  ASSERT_EQ(::stat(lib.path.c_str(), &st), 0);
  // The device number as the platform reports it, widened to 64 bits and nothing else.
  EXPECT_EQ(on_disk.destination_identity.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(on_disk.destination_identity.inode, static_cast<uint64_t>(st.st_ino));
  ASSERT_EQ(on_disk.files.size(), 1u);
  const fs::path temp = lib.path / rjob::temporary_folder_name(job->manifest.token);
  ASSERT_EQ(::stat((temp / "original.part").c_str(), &st), 0);
  EXPECT_EQ(on_disk.files[0].identity.inode, static_cast<uint64_t>(st.st_ino));
  // The 0777 mask drops the file type bits, leaving owner-only permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(names_in(temp), std::vector<std::string>{"original.part"});

  const std::string bytes = audio_bytes(200000);
  ASSERT_TRUE(rjob::write_received_chunk(*job, bytes.substr(0, 1000)));
  // Taking the digest midway must not finish the hash: after the last chunk it still has to match
  // all 200000 bytes, with the empty chunk adding nothing.
  const std::string between = rjob::digest_hex(*job);
  EXPECT_EQ(between, core::sha256_hex(bytes.substr(0, 1000)));
  ASSERT_TRUE(rjob::write_received_chunk(*job, ""));
  ASSERT_TRUE(rjob::write_received_chunk(*job, bytes.substr(1000)));
  EXPECT_EQ(rjob::digest_hex(*job), core::sha256_hex(bytes));
  ASSERT_TRUE(rjob::flush_received_audio(*job));
  EXPECT_EQ(manifest_on_disk(lib, *job).received, bytes.size());
  EXPECT_EQ(manifest_on_disk(lib, *job).phase, "verifying");
  // Once flushed, even an empty chunk is refused, although one was accepted while the file was
  // open.
  EXPECT_EQ(rjob::write_received_chunk(*job, "").error().message, "Recorder temporary file is already closed");
  ASSERT_TRUE(rjob::flush_received_audio(*job)) << "a second flush checks again and writes again";
}

TEST(ReceiveJob, SecondJobWaitsForTheStorageLockAndJobIdsKeepCharacters) {
  Library lib;
  auto first = new_job(lib);
  ASSERT_TRUE(first);
  // A different name and job id do not help while the first job is open, because the lock covers
  // the storage and not one recording.
  auto second = rjob::create_receive_job_for_library(lib.data, "B.WAV", "job-2", lib.record);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("Recorder cleanup storage is in use by another transfer or cleanup: "))
      << second.error().message;
  EXPECT_TRUE(rjob::close_receive_files(*first).empty());
  first.reset();
  EXPECT_TRUE(names_in(lib.jobs()).empty()) << "a job that published nothing leaves no receipt";
  std::string long_id;
  // Each of these characters takes two bytes in UTF-8, so the id is 200 characters in 400 bytes.
  // Keeping 128 characters means 256 bytes; a cut at 128 bytes would leave 64 and fail the check.
  for (int i = 0; i < 200; ++i) long_id += "\u00e9";
  auto third = rjob::create_receive_job_for_library(lib.data, "C.WAV", long_id, lib.record);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(core::unicode::scalar_count((*third)->manifest.job_id), 128u);
}

TEST(ReceiveJob, FixedLibraryMustStillBeTheSameFolder) {
  Library lib;
  // The renamed folder keeps its inode and still exists, so the new folder at the same path has a
  // different one. The path alone would look unchanged; the recorded identity is what gives the
  // swap away.
  fs::rename(lib.path, lib.dir.path() / "data" / "moved");
  fs::create_directory(lib.path);
  auto job = rjob::create_receive_job_for_library(lib.data, "A.WAV", "j", lib.record);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message, "Recorder library changed; this batch's fixed destination was preserved");
  EXPECT_EQ(rjob::check_recorder_library(lib.record).error().message,
            "Recorder library changed. Existing files were preserved; restart the app before continuing");
  EXPECT_EQ(rjob::create_receive_job_for_library(lib.data, "A.WAV", "j", Value::object()).error().message,
            "Recorder library is unavailable");
}

// A transfer that is fully received and flushed but not yet published. The job is declared after
// the library, so it is destroyed first, while its temporary directory still exists.
struct Received {
  Library lib;
  rjob::ReceiveJobPtr job;
  std::string bytes = audio_bytes(70000);
  explicit Received(std::string_view name = "REC001.WAV") {
    job = new_job(lib, name);
    EXPECT_TRUE(rjob::write_received_chunk(*job, bytes));
    EXPECT_TRUE(rjob::flush_received_audio(*job));
  }
  fs::path temp() const { return lib.path / rjob::temporary_folder_name(job->manifest.token); }
};

TEST(Publication, TakesTheFirstFreeNameAndNeverReplaces) {
  Received r;
  // With candidates 0 and 1 taken, the search must settle on number 2 and leave both existing
  // files as they were.
  write_all_to(r.lib.path / "REC001.WAV", "one");
  write_all_to(r.lib.path / "REC001 (1).WAV", "two");
  ASSERT_TRUE(rjob::set_provenance(*r.job, Value{{"device", "KVB-1"}}));
  auto outcome = rjob::publish_received_audio(*r.job, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->audio_path, r.lib.path / "REC001 (2).WAV");
  EXPECT_TRUE(outcome->cleanup_errors.empty());
  EXPECT_EQ(read_all(r.lib.path / "REC001.WAV"), "one");
  EXPECT_EQ(read_all(r.lib.path / "REC001 (1).WAV"), "two");
  EXPECT_EQ(read_all(outcome->audio_path), r.bytes);
  EXPECT_EQ(outcome->audio_receipt["sha256"], core::sha256_hex(r.bytes));
  EXPECT_EQ(outcome->audio_receipt["size_bytes"], r.bytes.size());
  EXPECT_TRUE(rjob::verified_computer_copy(outcome->audio_receipt).value());
  EXPECT_FALSE(fs::exists(r.temp())) << "closing removed the temporary folder";
  // Management is pending: the receipt stays for the batch state, now "saved".
  const auto kept = rjob::Manifest::from_json(read_all(r.lib.jobs() / (r.job->manifest.token + ".json"))).value();
  EXPECT_EQ(kept.phase, "saved");
  EXPECT_FALSE(kept.pending_publication);
  EXPECT_EQ(kept.published, std::vector<fs::path>{r.lib.path / "REC001 (2).WAV"});
  EXPECT_EQ(rjob::publish_received_audio(*r.job, false).error().message,
            "Recorder publication has already been attempted; do not retry it");
}

TEST(Publication, CandidateNames) {
  // The number goes before the last extension, so a.b.mp3 becomes a.b (9999).mp3. A leading dot
  // does not start an extension, and n = 0 means the wanted name unchanged.
  struct Case {
    std::string wanted;
    int n;
    std::string name;
  } cases[] = {{"REC001.WAV", 0, "REC001.WAV"}, {"REC001.WAV", 2, "REC001 (2).WAV"}, {"Memo", 1, "Memo (1)"},
               {".hidden", 3, ".hidden (3)"},   {"a.b.mp3", 9999, "a.b (9999).mp3"}};
  for (const auto& c : cases) EXPECT_EQ(rjob::publication_candidate(c.wanted, c.n), c.name) << c.wanted;
  EXPECT_EQ(rjob::conversion_name_for("REC001.MP3"), "REC001.wav");
}

TEST(Publication, ConversionIsPublishedBesideTheOriginal) {
  Received r("REC001.MP3");
  write_all_to(r.lib.path / "REC001.wav", "taken");
  // The first call adds a second file to the manifest; asking again returns the same path and
  // leaves the count at two.
  const fs::path conv = rjob::conversion_path(*r.job).value();
  EXPECT_EQ(rjob::conversion_path(*r.job).value(), conv);
  EXPECT_EQ(r.job->manifest.files.size(), 2u);
  write_all_to(conv, "RIFF....WAVE converted");
  auto outcome = rjob::publish_received_audio(*r.job, true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The two names are numbered independently: the conversion moves to (1) because REC001.wav is
  // taken, while the original keeps its plain name.
  EXPECT_EQ(outcome->audio_path, r.lib.path / "REC001 (1).wav");
  EXPECT_EQ(outcome->original_path, r.lib.path / "REC001.MP3");
  EXPECT_EQ(read_all(outcome->audio_path), "RIFF....WAVE converted");
  EXPECT_EQ(read_all(*outcome->original_path), r.bytes);
}

TEST(Publication, RefusesChangedOrEmptyAudioAndMovesNothing) {
  {
    Received r;
    {
      // The inner scope closes the stream, so the extra byte is on disk before publishing looks at
      // the file: 70001 bytes instead of the 70000 received.
      std::ofstream out(r.temp() / "original.part", std::ios::binary | std::ios::app);
      out << 'x';
    }
    auto outcome = rjob::publish_received_audio(*r.job, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Received audio changed before publication");
    EXPECT_EQ(names_in(r.temp()), std::vector<std::string>{"original.part"});
    EXPECT_FALSE(fs::exists(r.lib.path / "REC001.WAV"));
  }
  {
    Library lib;
    auto job = new_job(lib);
    // Flushing a job that received nothing succeeds; the empty file is turned away at publication.
    ASSERT_TRUE(rjob::flush_received_audio(*job));
    EXPECT_EQ(rjob::publish_received_audio(*job, false).error().message, "Validated audio file is empty");
  }
  {
    Library lib;
    auto job = new_job(lib);
    // This job was not flushed, so both publishing and converting are refused.
    EXPECT_EQ(rjob::publish_received_audio(*job, false).error().message, "Finish receiving before publishing audio");
    EXPECT_EQ(rjob::conversion_path(*job).error().message, "Finish receiving before converting audio");
  }
}

TEST(Publication, StopsAfterTenThousandTakenNames) {
  Received r("Memo");
  write_all_to(r.lib.path / "Memo", "x");
  // Together with the plain Memo file this takes numbers 0 to 9999, which is every candidate the
  // search may try.
  for (int n = 1; n < rjob::kPublicationCandidates; ++n) write_all_to(r.lib.path / fmt::format("Memo ({})", n), "x");
  auto outcome = rjob::publish_received_audio(*r.job, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Too many files with the same recording name in the save folder");
  const auto on_disk = rjob::Manifest::from_json(read_all(r.lib.jobs() / (r.job->manifest.token + ".json"))).value();
  ASSERT_TRUE(on_disk.pending_publication);
  // The intended path is already in the receipt although nothing was moved, so after the failure
  // it still names the last candidate.
  EXPECT_EQ((*on_disk.pending_publication)["path"], (r.lib.path / "Memo (9999)").string());
  EXPECT_EQ(names_in(r.temp()), std::vector<std::string>{"original.part"});
}

TEST(ReceiveJob, ReplacedSaveFolderStopsTheJobAndPreservesFiles) {
  Received r;
  const fs::path aside = r.lib.dir.path() / "aside";
  fs::rename(r.lib.path, aside);
  fs::create_directory(r.lib.path);
  EXPECT_EQ(rjob::publish_received_audio(*r.job, false).error().message,
            "Save folder identity changed; temporary files have been preserved");
  // Closing reports the swapped folder as a problem instead of deleting by path, and the audio
  // stays intact in the folder that was moved aside.
  const auto problems = rjob::close_receive_files(*r.job);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("Save folder identity changed; preserved ")) << problems[0];
  EXPECT_EQ(read_all(aside / rjob::temporary_folder_name(r.job->manifest.token) / "original.part"), r.bytes);
}

}  // namespace

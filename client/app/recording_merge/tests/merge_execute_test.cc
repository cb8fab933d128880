// A merge end to end over real files: three formats joined, and what a repeated request, a
// change during decoding and the staging recovery leave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "core/digest.h"
#include "core/wav_reader.h"
#include "merge_fixture.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"
#include "recording_merge/merge_status.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;
namespace fs = std::filesystem;

// A file that does not open records a failure and counts as 0 samples, so the caller's comparison
// fails as well instead of reading through an error.
uint64_t samples_of(const fs::path& wav) {
  auto r = core::WavReader::open(wav);
  EXPECT_TRUE(r.has_value()) << wav;
  return r ? r->total_samples() : 0;
}

// Runs whole merges against the fixture's workspace. The cases share one set of three sources and
// may install a step hook, which a merge calls with the name of the step it has reached.
class MergeExecution : public merge_test::MergeFixture {
 protected:
  // The hook is set through a free function and not kept in the fixture, so it would outlive the
  // test. Clearing it here also covers a test that an ASSERT ended early, whose hook may refer to
  // locals that are gone.
  void TearDown() override { rm::set_merge_step_hook({}); }
  // The sources differ in container, sample rate and channel count, so joining them needs a common
  // format. Their lengths add up to 1.0 + 0.5 + 0.75 = 2.25 s, and all three lie in folder "f1".
  void three_sources() {
    save(source_memo("a", "Alpha", make_audio("a.flac", 1.0), 1.0));
    save(source_memo("b", "Beta", make_audio("b.mp3", 0.5, 48000, 2), 0.5));
    save(source_memo("c", "Gamma", make_audio("c.wav", 0.75, 48000), 0.75));
  }
  // Counts direct children only. A folder that does not exist counts as 0, so "nothing is left"
  // holds both for a folder that was emptied and for one that was never made.
  size_t entries(const fs::path& d) {
    std::error_code ec;
    if (!fs::exists(d, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
};

TEST_F(MergeExecution, ThreeFormatsBecomeOneRecordingPublishedWithItsClaim) {
  three_sources();
  // The given request id is stored with a prefix: "r1" comes back below as "manual:r1".
  auto merged = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"request_id", "r1"}});
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  const Value m = load((*merged)["id"].get<std::string>());
  // Without a title in the request the name is built from the first source and the number of the
  // others: three sources give "Alpha + 2 more".
  EXPECT_EQ(m["title"], "Alpha + 2 more");
  EXPECT_EQ(m["merged"], true);
  EXPECT_EQ(m["merge_request_id"], "manual:r1");
  EXPECT_EQ(m["status"], "ready");
  EXPECT_EQ(m["folder_id"], "f1");
  EXPECT_EQ(m["source_name"], "combined.wav");
  ASSERT_EQ(m["merge_sources"].size(), 3u);
  EXPECT_EQ(m["segments"].size(), 3u);
  // Each source calls its speaker SPEAKER_00. The merged recording puts a prefix before the label,
  // which keeps equal labels of different sources apart.
  EXPECT_EQ(m["speaker_names"]["m2:SPEAKER_00"], "Ann");
  for (const auto& e : m["merge_sources"]) {
    // A SHA-256 digest written in hex has 64 digits.
    EXPECT_EQ(e["audio_sha256"].get<std::string>().size(), 64u);
    EXPECT_GT(e["audio_size"].get<uint64_t>(), 0u);
  }
  // audio.wav holds exactly the sum of what each source decoded to.
  const uint64_t total = samples_of(m["source_path"].get<std::string>());
  // The sum uses the lengths found by decoding, not the stored ones, which is why the sample count
  // can be compared exactly. At 16,000 samples a second, 2.25 s would be 36,000 samples. Rounding
  // is needed because a sum of doubles may end just below the whole number.
  double seconds = 0;
  for (const auto& e : m["merge_sources"]) seconds += e["source_duration"].get<double>();
  EXPECT_EQ(total, static_cast<uint64_t>(std::llround(seconds * 16000)));
  // The nominal 2.25 s gets a tolerance of 0.05 s, or 800 samples, because lossy coding such as
  // MP3 may pad the audio at its ends.
  EXPECT_NEAR(m["duration"].get<double>(), 2.25, 0.05);
  EXPECT_EQ(m["merge_status"]["stale"], false);
  // The link back is a list, so the expected value is an array even for one merge.
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(load(id)["merged_into"], Value::array({m["id"]}));
  EXPECT_EQ(entries(dir() / "merge-staging"), 0u);

  // The same request returns the same recording and creates nothing.
  auto again = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"request_id", "r1"}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)["id"], m["id"]);
  // A second folder here would mean that the repeated request had built its own recording before
  // answering with the first one.
  EXPECT_EQ(entries(dir() / "uploads"), 1u);
  // The request id is the same but the title is now given. The merge must refuse this, because
  // returning the recording made under "Alpha + 2 more" would silently drop the requested name.
  auto other = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"request_id", "r1"}, {"title", "X"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message,
            "This merge request already belongs to a different selection or name. Start a new request");
  // By now one merge has been published, one was answered from the earlier result and one was
  // refused. All three ways out must have given back their running slot and their reserved disk
  // space.
  EXPECT_EQ(rm::running_merges(), 0u);
  EXPECT_EQ(rm::reserved_disk_bytes(), 0u);
}

// The reasons are collected into one message instead of stopping at the first bad source, so a
// user can correct the whole selection in one go.
TEST_F(MergeExecution, SourceChecksReportEveryUnusableRecordingAtOnce) {
  three_sources();
  Value trashed = load("a");
  // The new title shows that the message quotes the stored record.
  trashed["title"] = "Standup";
  trashed["deleted_at"] = "2026-01-01T00:00:00Z";
  save(trashed);
  // "missing" has no record and therefore no title to quote, so the message can only give the
  // number of such recordings.
  auto r = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "missing"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "These recordings cannot be merged: \"Standup\" is in Trash; one selected recording is no longer "
            "available. Remove them or finish processing first.");
  // Both "b" and "c" are usable by themselves, and only their folders differ, "f2" against "f1".
  // That leaves the folder check as the reason for the refusal.
  Value moved = load("b");
  moved["folder_id"] = "f2";
  save(moved);
  r = rm::execute_merge(ws(), Value{{"source_memo_ids", {"b", "c"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Merge recordings from the same workspace only");
}

// Each case alters source "b" once decoding has begun, when the merge has already accepted its
// sources. The merge must notice before it publishes, and must leave no staging, no upload and no
// link on a source.
TEST_F(MergeExecution, ASourceChangedDuringDecodingPublishesNothing) {
  struct Case {
    const char* what;
    // The functions capture nothing and get the fixture as an argument, so the table can be built
    // before the loop.
    std::function<void(MergeExecution&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"transcript edited",
       [](MergeExecution& f) {
         Value b = f.load("b");
         b["segments"][0]["text"] = "edited";
         f.save(b);
       },
       "A source recording changed during merging. Try again to merge the current version"},
      {"audio replaced by other bytes of the same length",
       [](MergeExecution& f) {
         const auto path = f.load("b")["source_path"].get<std::string>();
         // Opening for both reading and writing keeps the existing content; output mode alone
         // would truncate the file.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         // Overwriting the last four bytes leaves the length as it was, so comparing sizes cannot
         // reveal the change.
         file.seekp(-4, std::ios::end);
         file.write("\x01\x02\x03\x04", 4);
       },
       "A source recording's audio changed during merging. Try again to merge the current audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes the audio again and saves the records again, which undoes what the previous case did
    // to "b".
    three_sources();
    bool changed = false;
    rm::set_merge_step_hook([&](std::string_view step) {
      // The flag limits the change to the first report of this step, however often the merge
      // reports it.
      if (step == "decoding" && !changed) {
        changed = true;
        c.change(*this);
      }
    });
    auto r = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}});
    // Removes the hook while the locals it refers to still exist. The next pass has its own
    // `changed` flag and installs a new hook for it.
    rm::set_merge_step_hook({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(entries(dir() / "merge-staging"), 0u);
    EXPECT_EQ(entries(dir() / "uploads"), 0u);
    // Source "a" was not touched by the case, so a link on it could only come from a publication
    // that went partly through.
    EXPECT_FALSE(load("a").contains("merged_into"));
  }
}

TEST_F(MergeExecution, ACancelDuringDecodingLeavesNothing) {
  three_sources();
  rm::set_merge_step_hook([](std::string_view step) {
    // Cancelling needs the prefixed key, "manual:" and the request id, and not the bare "c1" of
    // the request.
    if (step == "decoding") rm::request_cancel("manual:c1");
  });
  auto r = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "c1"}});
  ASSERT_FALSE(r.has_value());
  // The cancellation surfaces as a failed read of the source being decoded, so the message names
  // the first source, "Alpha".
  EXPECT_EQ(r.error().message, "Could not read \"Alpha\": Merge cancelled");
  EXPECT_EQ(entries(dir() / "merge-staging"), 0u);
  EXPECT_EQ(entries(dir() / "uploads"), 0u);
}

// Each source gets a different fate after the merge: "a" goes to the trash, "b" is edited and "c"
// loses its audio. The annotation then has to describe the sources as they are now, not as they
// were when merged.
TEST_F(MergeExecution, AnnotationShowsTrashedMissingAndChangedSources) {
  three_sources();
  auto merged = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}});
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  const std::string id = (*merged)["id"];
  Value a = load("a");
  a["deleted_at"] = "2026-01-01T00:00:00Z";
  save(a);
  Value b = load("b");
  // Only a speaker's name changes and the transcript text stays, yet this must already make the
  // merge stale.
  b["speaker_names"]["SPEAKER_00"] = "Bob";
  save(b);
  Value c = load("c");
  // A path that is not absolute is treated like absent audio.
  c["source_path"] = "relative.wav";
  save(c);
  Value m = load(id);
  {
    // The annotation works on a connection, so the writer is locked for the call. `load` takes the
    // same lock for itself, which is why the recording is read before this block.
    auto guard = workspace_database::lock_writer(ws().writer());
    rm::annotate_merge_sources(guard.guard.connection(), m);
  }
  EXPECT_EQ(m["merge_sources"][0]["availability"], "trashed");
  // Being in the trash concerns the record only; its audio file is still there.
  EXPECT_EQ(m["merge_sources"][0]["audio_available"], true);
  EXPECT_EQ(m["merge_sources"][1]["stale"], true);
  EXPECT_EQ(m["merge_sources"][2]["availability"], "audio-missing");
  // The trashed source is the one counted as missing, as no record was removed.
  EXPECT_EQ(m["merge_status"]["missing_count"], 1);
  EXPECT_EQ(m["merge_status"]["audio_missing_count"], 1);
  // The counts overlap: 1 missing, 1 without audio and 2 stale make 4 for three sources, so a
  // source can be counted under more than one heading.
  EXPECT_EQ(m["merge_status"]["stale_count"], 2);
  EXPECT_EQ(m["merge_status"]["stale"], true);
}

class MergeRecovery : public merge_test::MergeFixture {};

// A staging folder with a receipt is judged by whether the store holds a memo of that id. Without
// one, both staging and upload go; with one, only the staging goes. A folder without a receipt is
// judged by its age.
TEST_F(MergeRecovery, OpenRemovesWhatAnInterruptedMergeLeft) {
  // The temporary folder's own path may run through a symlink, so it is resolved before paths are
  // built from it.
  const fs::path root = fs::canonical(dir());
  const std::string unpublished = "6f1c3f7e-1d2a-4b3c-8d4e-5f6a7b8c9d0e";
  const std::string published = "7f1c3f7e-1d2a-4b3c-8d4e-5f6a7b8c9d0e";
  // Only this id gets a record, which is the sole difference between the two interrupted merges.
  // The audio file it names is never written.
  save(Value{{"id", published}, {"title", "p"}, {"source_path", (root / "uploads" / published / "audio.wav").string()}});
  for (const auto& id : {unpublished, published}) {
    fs::create_directories(root / "merge-staging" / id);
    fs::create_directories(root / "uploads" / id);
    std::ofstream(root / "merge-staging" / id / "receipt.json")
        << R"({"memo_id":")" << id << R"(","request_key":"k","version":1})";
  }
  // Neither folder gets a receipt, so nothing ties them to a memo.
  fs::create_directories(root / "merge-staging" / "old");
  fs::create_directories(root / "merge-staging" / "young");
  // "old" is made to look 3,601 s old, "young" a minute old.
  const auto now = std::chrono::system_clock::now();
  // Sets the access and the modification time, both in whole seconds. An ASSERT in a lambda leaves
  // only the lambda, so the test would go on after a failure.
  auto set_mtime = [](const fs::path& p, std::chrono::system_clock::time_point t) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // The times are set last, because creating an entry inside a folder would renew its modification
  // time.
  set_mtime(root / "merge-staging" / "old", now - std::chrono::seconds(3601));
  set_mtime(root / "merge-staging" / "young", now - std::chrono::seconds(60));
  {
    auto guard = workspace_database::lock_writer(ws().writer());
    rm::recover_merge_staging(dir(), guard.guard.connection());
  }
  EXPECT_FALSE(fs::exists(root / "merge-staging" / unpublished));
  EXPECT_FALSE(fs::exists(root / "uploads" / unpublished));
  EXPECT_FALSE(fs::exists(root / "merge-staging" / published));
  EXPECT_TRUE(fs::exists(root / "uploads" / published));
  EXPECT_FALSE(fs::exists(root / "merge-staging" / "old"));
  EXPECT_TRUE(fs::exists(root / "merge-staging" / "young"));
}

TEST_F(MergeRecovery, ASymlinkedStagingRootIsRefusedAndLeftAlone) {
  const fs::path root = fs::canonical(dir());
  fs::create_directories(root / "elsewhere" / "x");
  fs::create_directory_symlink(root / "elsewhere", root / "merge-staging");
  // "x" is a real folder when reached through the link, so the symlink in the middle of the path
  // is what causes the refusal.
  EXPECT_EQ(rm::ensure_owned_directory(root / "merge-staging" / "x").error().message,
            "A merge output path contains a symlink or non-directory");
  {
    auto guard = workspace_database::lock_writer(ws().writer());
    rm::recover_merge_staging(dir(), guard.guard.connection());
  }
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "x"));
  // A relative path is refused with a message of its own, apart from the symlink case.
  EXPECT_EQ(rm::ensure_owned_directory("relative/dir").error().message,
            "A merge output path is not an absolute owned directory");
}

}  // namespace

namespace {

// Reconstruction hands the merge the sources as it stored them; what a read adds to a memo on its
// way out (the timing view marks every segment) is no change of the source.
class ReconstructionMerge : public MergeExecution {
 protected:
  // The base must run first, as it opens the workspace whose writer is locked below.
  void SetUp() override {
    MergeExecution::SetUp();
    // The hooks are shared by the process, so a copy is kept for TearDown to put back.
    saved_hooks_ = *workspace_database::neighbour_hooks();
    // The run's job, which the merge reads for a cancellation stored meanwhile.
    auto guard = workspace_database::lock_writer(ws().writer());
    ASSERT_TRUE(workspace_database::save_record(guard.guard.connection(), "reconstruction_job",
                                                Value{{"id", "rk"}, {"run_key", "rk"}, {"cancel_requested", false}}));
  }
  void TearDown() override {
    workspace_database::set_neighbour_hooks(saved_hooks_);
    MergeExecution::TearDown();
  }
  // The sources as the stored rows hold them, with their audio's digest.
  Value snapshots(std::initializer_list<const char*> ids) {
    // One lock is held across all the reads, so no other writer can change a source between two
    // snapshots.
    Value out = Value::array();
    auto guard = workspace_database::lock_writer(ws().writer());
    for (const char* id : ids) {
      auto memo = storage::load_memo(guard.guard.connection(), id);
      // The result has two layers: the read may fail, or it may succeed and find no such memo.
      // Both must be ruled out before the value is used.
      EXPECT_TRUE(memo && *memo) << id;
      Value snap = memo && *memo ? **memo : Value::object();
      snap["reconstruction_audio_sha256"] = core::sha256_file_hex(snap["source_path"].get<std::string>()).value();
      out.push_back(std::move(snap));
    }
    return out;
  }
  // Builds the request as a reconstruction run would. The group id "rk:g0" doubles as the request
  // id, and the run key "rk" is the one of the job that SetUp saved.
  core::Result<Value> merge(Value snaps) {
    rm::MergeOptions options;
    options.reconstruction = Value{{"device_id", "D"},
                                   {"auto_summary", false},
                                   {"intermediate", false},
                                   {"source_snapshots", std::move(snaps)},
                                   {"reconstruction", {{"state", "grouped"}, {"run_key", "rk"}, {"group_id", "rk:g0"},
                                                       {"original_ids", Value::array({"a", "b"})}}}};
    return rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "rk:g0"}, {"title", "Alpha + 1 more"}},
                             options);
  }
  workspace_database::NeighbourHooks saved_hooks_;
};

TEST_F(ReconstructionMerge, ReadDecorationsOfTheSourcesAreNoChange) {
  save(source_memo("a", "Alpha", make_audio("a.wav", 0.5, 16000), 0.5));
  save(source_memo("b", "Beta", make_audio("b.wav", 0.5, 16000), 0.5));
  const Value snaps = snapshots({"a", "b"});
  // Starts from the current hooks and replaces one, so the others keep working during the merge.
  workspace_database::NeighbourHooks hooks = saved_hooks_;
  hooks.timing_validation_view = [](Value& memo) {
    if (auto it = memo.find("segments"); it != memo.end() && it->is_array())
      for (Value& seg : *it) seg["playback_available"] = true;
  };
  // Installed only after the snapshots were taken, so they lack the mark that a decorated read of
  // the same segments would carry.
  workspace_database::set_neighbour_hooks(std::move(hooks));
  auto merged = merge(snaps);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(load((*merged)["id"].get<std::string>())["merged"], true);
}

// The test alters the snapshot and not the stored source. To the merge the difference is the same,
// and the stored records stay usable for the next case.
TEST_F(ReconstructionMerge, ASourceChangedSinceItsSnapshotKeepsTheOriginals) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
  };
  const Case cases[] = {
      {"revision", [](Value& m) { m["revision"] = 2; }},
      {"transcript", [](Value& m) { m["segments"][0]["text"] = "edited"; }},
      {"folder", [](Value& m) { m["folder_id"] = "f2"; }},
      {"audio", [](Value& m) { m["reconstruction_audio_sha256"] = std::string(64, '0'); }},
  };
  save(source_memo("a", "Alpha", make_audio("a.wav", 0.5, 16000), 0.5));
  save(source_memo("b", "Beta", make_audio("b.wav", 0.5, 16000), 0.5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken afresh in each pass, so a case differs from the store in its own member only.
    Value snaps = snapshots({"a", "b"});
    // The snapshot is older than the stored source.
    c.change(snaps[1]);
    auto merged = merge(std::move(snaps));
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message, "A reconstruction source changed before publication; originals were kept");
  }
}

}  // namespace

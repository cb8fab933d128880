// Import sessions end to end: begin, chunks and finish of a generated WAV; the begin, chunk and
// cancel refusals with their exact texts; and the version access every path gives back.
#include <sys/resource.h>

#include <csignal>

#include "workspace/imports/import_memo.h"
#include "workspace/imports/tests/import_fixture.h"

namespace import_test {
namespace {

class ImportSessions : public ImportFixture {};

TEST_F(ImportSessions, AGeneratedWavBecomesADraftMemoWithAllDefaults) {
  const uint64_t before = accesses();
  std::string wav = make_wav(16000 * 2);
  // The Windows path is cut to its last part, which becomes both title and source_name; the copy
  // on disk is named audio with the extension in lower case.
  auto memo = import_bytes("C:\\Users\\x\\Talk.WAV", wav, vtest::json(R"({"automatic_processing":false})"));
  ASSERT_TRUE(memo) << memo.error().message;
  const std::string id = (*memo)["id"];
  EXPECT_EQ(core::canonical_uuid(id), id);
  Value expected = vtest::json(R"({
    "title":"Talk.WAV","source_name":"Talk.WAV","source_kind":"local","folder_id":"","status":"draft",
    "step":"Saved locally","progress":0,"duration":2.0,"language":"follow-interface",
    "transcription_language_preference":"follow-interface","summary_language":"follow-interface",
    "template":"general-summary","diarize":true,"segments":[],"speaker_names":{},"translations":{},"notes":"",
    "starred":false,"deleted_at":null,"revision":1,"bookmarks":[],"error":"","warning":"",
    "recorder_source_identity":null,"recorder_source_sha256":null,"recorder_device_id":null,"recorder_file":null,
    "recorder_auto_transcribe":null,"recorder_auto_summary":null,"recorder_transcription_state":null,
    "recorder_summary_state":null,
    "auto_processing":{"transcription":"off","summary":"off","explicit_override":false}})");
  for (const auto& [key, value] : expected.items()) EXPECT_EQ((*memo)[key], value) << key;
  // Nothing moves the manual clock during the import, so the test's own reading matches exactly
  // and both times are equal.
  EXPECT_EQ((*memo)["created_at"], core::now_rfc3339(clock_));
  EXPECT_EQ((*memo)["updated_at"], (*memo)["created_at"]);
  const std::filesystem::path file = (*memo)["source_path"].get<std::string>();
  EXPECT_EQ(file, dir_.path() / "uploads" / id / "audio.wav");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wav);
  auto stored = stored_memo(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["title"], "Talk.WAV");
  // A finished import gives up its session and, with it, the version access taken at begin.
  EXPECT_EQ(sessions_.size(), 0u);
  EXPECT_EQ(accesses(), before);
}

TEST_F(ImportSessions, BeginRefusesBadSizesAndNames) {
  const uint64_t before = accesses();
  struct Case {
    const char* name;
    uint64_t size;
    const char* message;  // nullptr: accepted
  };
  // Begin sees just the declared size, so the largest allowed import is accepted without sending a
  // byte. The name dir/ has nothing left after the slash, song. has an empty extension, and the
  // bare name mp3 passes although it has no dot. Clip.MKV shows that both kinds of slash separate
  // folders and that the extension's case does not matter.
  for (Case c :
       {Case{"a.mp3", 0, "File is not valid audio"},
        Case{"a.mp3", workspace::kMaxImportBytes + 1, "Choose a non-empty audio file no larger than 2 GB"},
        Case{"a.mp3", workspace::kMaxImportBytes, nullptr}, Case{"dir/", 10, "Invalid filename"},
        Case{"song.", 10, "Choose an audio or video file"},
        Case{"notes.txt", 10, "Choose an audio or video file"}, Case{"mp3", 10, nullptr},
        Case{"/a/b\\Clip.MKV", 10, nullptr}}) {
    SCOPED_TRACE(c.name);
    journal_.sink().clear();
    auto r = workspace::upload_begin(ctx(), c.name, c.size);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(accesses(), before);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(accesses(), before + 1);
      // An accepted begin holds one access until its session ends, so it is cancelled here to
      // bring the count back for the next case.
      ASSERT_TRUE(workspace::upload_cancel(ctx(), *r));
      EXPECT_EQ(accesses(), before);
    }
    if (c.size == 0) {
      auto rejected = journal_.sink().events_named("rejected");
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].fields["reason_code"], "media-too-short");
    }
  }
  EXPECT_EQ(workspace::import_extension("Clip.MKV"), "mkv");
  EXPECT_EQ(workspace::desktop_import_extensions().size(), 25u);
}

TEST_F(ImportSessions, ChunksMustFollowInOrderWithinTheSize) {
  // Ten bytes more than a full chunk, so the upload needs two chunks, and both the chunk limit and
  // the declared size can be overrun by a single byte below.
  auto id = workspace::upload_begin(ctx(), "a.wav", workspace::kMaxChunkBytes + 10);
  ASSERT_TRUE(id);
  std::string mib(workspace::kMaxChunkBytes, 'x');
  std::string over(workspace::kMaxChunkBytes + 1, 'x');
  const std::string bad(workspace::kBadChunk);
  // This chunk would fit the declared size, so it is the limit for a single chunk that refuses it.
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, 0, bytes_of(over)).error().message, bad);
  EXPECT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(mib)));
  // The offset must equal the bytes received so far, which is now kMaxChunkBytes, so both 0 and 5
  // are refused.
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, 0, bytes_of("abc")).error().message, bad);  // repeats a range
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, 5, bytes_of("abc")).error().message, bad);  // leaves a gap
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, workspace::kMaxChunkBytes, bytes_of(std::string(11, 'y')))
                .error()
                .message,
            bad);  // runs past the size
  // An empty chunk at the right offset is accepted and moves nothing on: the ten bytes sent below
  // still start at the same offset.
  EXPECT_TRUE(workspace::upload_chunk(ctx(), *id, workspace::kMaxChunkBytes, bytes_of("")));
  EXPECT_EQ(workspace::upload_chunk(ctx(), "nope", 0, bytes_of("a")).error().message,
            workspace::kSessionNotFound);
  // Finishing early keeps the session open for more chunks.
  EXPECT_EQ(workspace::upload_finish(ctx(), *id, Value::object()).error().message,
            workspace::kNotFinishedSaving);
  EXPECT_TRUE(workspace::upload_chunk(ctx(), *id, workspace::kMaxChunkBytes, bytes_of(std::string(10, 'y'))));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "uploads" / *id / "audio.wav"),
            workspace::kMaxChunkBytes + 10);
}

TEST_F(ImportSessions, AFailedWriteKeepsTheReceivedCount) {
  auto id = workspace::upload_begin(ctx(), "a.wav", 6);
  ASSERT_TRUE(id);
  {
    // The fault ends with the block. The retry at offset 0 is accepted only because the failed
    // write did not count its three bytes as received.
    core::fault::Scoped fault("import.chunk_write", ENOSPC);
    auto r = workspace::upload_chunk(ctx(), *id, 0, bytes_of("abc"));
    EXPECT_EQ(r.error().message, core::os_error_text(ENOSPC));
  }
  EXPECT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of("abc")));
}

// A file-size limit makes the kernel write part of a chunk before it refuses the rest.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would end the process by default; when it is ignored, the write fails with EFBIG
    // instead. This must be in place before the limit drops.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered, so the destructor may raise it again without privileges. The
    // limit applies to the whole process, so an object of this class should live no longer than
    // the write it is meant for.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so no write can meet the lowered limit with the default action
    // back.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ImportSessions, AChunkThatFailsHalfWayLeavesNoExtraBytesAndItsRetryGivesTheWholeFile) {
  const std::string wav = make_wav(64);
  // The file has 172 bytes, so each half is 86 bytes and the limit below is 91.
  const size_t half = wav.size() / 2;
  auto id = workspace::upload_begin(ctx(), "a.wav", wav.size());
  ASSERT_TRUE(id);
  const std::filesystem::path file = dir_.path() / "uploads" / *id / "audio.wav";
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(wav.substr(0, half))));
  const std::string rest = wav.substr(half);
  {
    FileSizeLimit limit(half + 5);  // room for 5 bytes of the second chunk
    // The kernel takes five bytes and then refuses the rest. The file must afterwards be back at
    // 86 bytes, where the received count still stands, for the retry to join on.
    auto r = workspace::upload_chunk(ctx(), *id, half, bytes_of(rest));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, core::os_error_text(EFBIG));
  }
  EXPECT_EQ(std::filesystem::file_size(file), half);
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, half, bytes_of(rest)));
  auto memo = workspace::upload_finish(ctx(), *id, Value::object());
  ASSERT_TRUE(memo) << memo.error().message;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wav);
}

TEST_F(ImportSessions, FinishRefusesAFileWhoseSizeIsNotTheReceivedCount) {
  const std::string wav = make_wav(64);
  // The file is changed behind the session's back after all 172 bytes have arrived: xyz makes it
  // 175, and the empty string selects a cut to 171.
  for (const std::string& stray : {std::string("xyz"), std::string()}) {
    auto id = workspace::upload_begin(ctx(), "a.wav", wav.size());
    ASSERT_TRUE(id);
    ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of(wav)));
    const std::filesystem::path file = dir_.path() / "uploads" / *id / "audio.wav";
    if (stray.empty())
      std::filesystem::resize_file(file, wav.size() - 1);
    else
      std::ofstream(file, std::ios::binary | std::ios::app) << stray;
    auto finished = workspace::upload_finish(ctx(), *id, Value::object());
    ASSERT_FALSE(finished) << "a damaged file became a memo";
    EXPECT_EQ(finished.error().message, workspace::kBadChunk);
    EXPECT_EQ(sessions_.size(), 1u);  // kept for a cancel
    ASSERT_TRUE(workspace::upload_cancel(ctx(), *id));
  }
}

TEST_F(ImportSessions, CancelRemovesTheFolderAndIsIdempotent) {
  const uint64_t before = accesses();
  auto id = workspace::upload_begin(ctx(), "a.wav", 6);
  ASSERT_TRUE(id);
  ASSERT_TRUE(workspace::upload_chunk(ctx(), *id, 0, bytes_of("abc")));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "uploads" / *id));
  EXPECT_TRUE(workspace::upload_cancel(ctx(), *id));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads" / *id));
  EXPECT_EQ(accesses(), before);
  // A second cancel and one for an unknown id both succeed, while a chunk for the cancelled id is
  // told that the session is gone.
  EXPECT_TRUE(workspace::upload_cancel(ctx(), *id));
  EXPECT_TRUE(workspace::upload_cancel(ctx(), "never-existed"));
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, 3, bytes_of("abc")).error().message,
            workspace::kSessionNotFound);
}

TEST_F(ImportSessions, ExclusiveGateRefusesBeginAndStaysOccupiedWhileOpen) {
  version_access::set_install_draining(true);
  auto refused = workspace::upload_begin(ctx(), "a.wav", 6);
  // Switched off before the checks, since the flag outlives this test and a failed check must not
  // leave it on for later ones.
  version_access::set_install_draining(false);
  EXPECT_EQ(refused.error().message, version_access::kUpdateDraining);
  auto id = workspace::upload_begin(ctx(), "a.wav", 6);
  ASSERT_TRUE(id);
  // The callback returns an empty list, yet the drain's answer is not empty while the session
  // holds its access.
  EXPECT_FALSE(version_access::gate().begin_update_drain([] { return std::vector<std::string>{}; }).empty());
  ASSERT_TRUE(workspace::upload_cancel(ctx(), *id));
}

TEST_F(ImportSessions, APoisonedTableRefusesEveryOperation) {
  auto id = workspace::upload_begin(ctx(), "a.wav", 6);
  ASSERT_TRUE(id);
  sessions_.poison_for_tests();
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(workspace::upload_chunk(ctx(), *id, 0, bytes_of("a")).error().message, poisoned);
  // Cancel accepts even an unknown id, but not a poisoned table.
  EXPECT_EQ(workspace::upload_cancel(ctx(), *id).error().message, poisoned);
  EXPECT_EQ(workspace::upload_finish(ctx(), *id, Value::object()).error().message, poisoned);
}

}  // namespace
}  // namespace import_test

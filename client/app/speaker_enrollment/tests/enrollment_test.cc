/*
 * Runs enrolment against a workspace database and a wav file on disk, with a function the tests
 * control in place of the embedding model. The fixture stores a recording, then plants a preview
 * under the revision computed from that recording and its audio; body() puts this revision into
 * the request, so a change to either makes the request stale. Some tests swap in an embedder that
 * edits, deletes or waits, which places an event between the first checks and the final
 * transaction. After a successful enrolment a new request needs refresh_preview() first, while a
 * retry of the old one does not.
 */
#include "speaker_enrollment/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/time.h"
#include "speaker_enrollment/sample_preview.h"
#include "speaker_workspace_support.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {
namespace {

constexpr const char* kEnrolMemo = "33333333-3333-4333-8333-333333333333";

Value sample(int i, double start, double end) {
  return Value{{"id", "sample-" + std::to_string(i)}, {"start", start}, {"end", end}, {"duration", end - start}};
}

class Enrollment : public ::testing::Test, public test::SpeakerWorkspaceFixture {
 protected:
  // The order matters: the audio's hash goes into the recording, and both go into the revision, so
  // the wav must exist first and the preview comes last.
  void SetUp() override {
    test::write_wav(wav(), 60);
    const std::string hash = core::sha256_file_hex(wav()).value();
    memo_ = save_memo(
        {{"id", kEnrolMemo},
         {"provenance",
          {{"speaker_diarization",
            {{"turns", Value::array({Value{{"start", 0}, {"end", 40}, {"speaker", "SPEAKER_00"}}})},
             {"audio_sha256", hash}}}}}});
    refresh_preview();
  }
  // The preview the user heard of the recording as it is now, with excerpts of the lengths the
  // checks care about. Each enrolment changes the recording, so the next needs a new preview.
  void refresh_preview() {
    revision_ = sample_preview_revision(load_memo(kEnrolMemo), "SPEAKER_00", core::sha256_file_hex(wav()).value());
    // Planted by hand because these ranges overlap each other. Samples 0 to 3 sit on either side
    // of the 5 and 30 second limits; 4 and 5 touch at 12 and add up to 2 + 3 = 5 s; 6 overlaps
    // both of them; 7 is an empty range.
    const Value samples = Value::array({sample(0, 0, 4.99), sample(1, 0, 5), sample(2, 0, 30), sample(3, 0, 30.01),
                                        sample(4, 10, 12), sample(5, 12, 15), sample(6, 11, 13),
                                        Value{{"id", "sample-7"}, {"start", 5}, {"end", 5}}});
    auto guard = workspace_database::lock_writer_checked(state().writer());
    // The row is keyed by revision, so refreshing an unchanged recording keeps the preview that is
    // already there.
    auto st = guard->connection().prepare("INSERT OR IGNORE INTO speaker_sample_previews(revision,payload) VALUES(?1,?2)");
    ASSERT_TRUE(st->bind_text(1, revision_));
    ASSERT_TRUE(st->bind_text(2, core::json::write_compact(Value{{"samples", samples}, {"revision", revision_}})));
    ASSERT_TRUE(st->execute());
  }
  std::filesystem::path wav() const { return dir() / "uploads" / kEnrolMemo / "normalized.wav"; }
  // A valid request with the members of `extra` laid over it. The value "<absent>" removes a
  // member altogether, which differs from sending it empty: a name of "" still counts as a name
  // given.
  Value body(Value extra = Value::object()) {
    Value b{{"confirmed", true}, {"request_id", "req-1"}, {"revision", revision_}, {"sample_ids", {"sample-1"}},
            {"name", "Ann"}};
    for (auto& [k, v] : extra.items()) {
      if (v == "<absent>") b.erase(k);
      else b[k] = v;
    }
    return b;
  }
  // Builds the workspace anew for each call, so an embedder_ assigned just before is the one used.
  // The model check reads model_usable_ only when it is called.
  core::Result<Value> enroll(const Value& b) {
    SpeakerWorkspace ws{state().writer(), dir() / "uploads", state().voiceprint_key(),
                        [this] { return core::Result<bool>(model_usable_); }, embedder_};
    return enroll_recording_speaker(ws, kEnrolMemo, "SPEAKER_00", b);
  }
  bool model_usable_ = true;
  // The name is joined into the SQL because a table name cannot be a bound parameter; pass
  // literals only.
  int64_t rows(const char* table) {
    auto guard = workspace_database::lock_writer_checked(state().writer());
    return guard->connection().query_int64(std::string("SELECT COUNT(*) FROM ") + table).value();
  }

  // The recording as SetUp saved it. Later edits do not update it, so comparing it with a fresh
  // load shows whether anything was written.
  Value memo_;
  std::string revision_;
  // Counts runs of the default embedder; a test that replaces embedder_ must count for itself.
  // Atomic because the pipe test reads it from a second thread while an enrolment runs.
  std::atomic<int> embeds_{0};
  // Never opens the audio, so only the enrolment's own hashing reads the file; the pipe test
  // relies on this when it expects exactly two reads.
  EmbedSamples embedder_ = [this](const std::filesystem::path&, const std::string& speaker,
                                  const std::vector<SampleRange>& ranges) -> core::Result<SampleEmbedding> {
    ++embeds_;
    double seconds = 0;
    for (const auto& r : ranges) seconds += r.end - r.start;
    return SampleEmbedding{speaker, std::vector<float>(192, 0.5f), seconds};
  };
};

// Several cases carry two flaws, and the message expected is that of the check that runs first.
// For example, an empty request_id with an empty revision must complain about the request ID.
TEST_F(Enrollment, RefusalsComeInStepOrderAndWriteNothing) {
  const std::string long_id(201, 'r');
  auto unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    Value changes;
    const char* error;
  };
  // The selection cases fix the order as well. 101 copies of sample-1 are refused for their number
  // before they are seen as duplicates. Samples 4 and 6 come to only 4 s, yet the overlap is
  // reported, not the length. Sample-1 twice makes 10 s, an allowed length, so only the duplicate
  // check can refuse it.
  const Case cases[] = {
      {{{"confirmed", "true"}, {"request_id", ""}}, "Listen to the excerpts and explicitly confirm before saving voice samples"},
      {{{"request_id", ""}, {"revision", ""}}, "A request ID is required"},
      {{{"request_id", long_id}}, "A request ID is required"},
      {{{"revision", ""}, {"name", 5}}, "Refresh the voice sample preview first"},
      {{{"revision", "unknown"}, {"name", 5}}, "Preview these excerpts before enrolling"},
      {{{"speaker_id", unknown}, {"name", ""}}, "Choose either a new person's name or an existing speaker"},
      {{{"name", 5}}, "Choose either a new person's name or an existing speaker"},
      {{{"name", "   "}}, "Name must contain 1\u2013200 characters"},
      {{{"speaker_id", unknown}, {"name", "<absent>"}}, "Speaker not found"},
      {{{"sample_ids", Value::array()}}, "Select voice excerpts first"},
      {{{"sample_ids", Value(std::vector<std::string>(101, "sample-1"))}}, "Select voice excerpts first"},
      {{{"sample_ids", {"sample-1", "sample-99"}}}, "A selected excerpt is not part of this preview"},
      {{{"sample_ids", {"sample-7"}}}, "Invalid excerpt range"},
      {{{"sample_ids", {"sample-4", "sample-6"}}}, "Do not select duplicate or overlapping voice excerpts"},
      {{{"sample_ids", {"sample-1", "sample-1"}}}, "Do not select duplicate or overlapping voice excerpts"},
      {{{"sample_ids", {"sample-0"}}}, "Select between 5 and 30 seconds of speech"},
      {{{"sample_ids", {"sample-3"}}}, "Select between 5 and 30 seconds of speech"},
  };
  for (const Case& c : cases) {
    auto r = enroll(body(c.changes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error) << c.changes.dump();
  }
  // All cases fail before the embedding, so the model is never run for a request that could not
  // succeed.
  EXPECT_EQ(embeds_, 0);
  EXPECT_EQ(rows("speakers"), 0);
  EXPECT_EQ(rows("voiceprints"), 0);
  EXPECT_EQ(rows("speaker_enrollment_requests"), 0);
  EXPECT_EQ(load_memo(kEnrolMemo), memo_);
  // A request_id that is missing altogether is refused just like an empty one.
  EXPECT_EQ(enroll(Value{{"confirmed", true}}).error().message, "A request ID is required");
}

TEST_F(Enrollment, FiveAndThirtySecondsAndTouchingExcerptsAreAccepted) {
  int n = 0;
  // The last selection names the later excerpt first, 12 to 15 before 10 to 12. Sharing the
  // boundary 12 is no overlap, and the sum is exactly the 5 s minimum.
  for (const Value& ids : {Value{"sample-1"}, Value{"sample-2"}, Value{"sample-5", "sample-4"}}) {
    auto r = enroll(body({{"request_id", "req-" + std::to_string(n)}, {"sample_ids", ids}, {"name", "P" + std::to_string(n)}}));
    ASSERT_TRUE(r) << ids.dump() << ": " << r.error().message;
    refresh_preview();
    ++n;
  }
  EXPECT_EQ(rows("voiceprints"), 3);
  auto guard = workspace_database::lock_writer_checked(state().writer());
  // "req-2" is the third pass, the one whose excerpts were sent out of order.
  auto ranges = guard->connection().prepare("SELECT source_ranges FROM explicit_voiceprints WHERE request_id='req-2'");
  ASSERT_TRUE(*ranges->step());
  const Value source = core::json::parse(ranges->text(0)).value();
  EXPECT_EQ(source["ranges"], core::json::parse("[[10.0,12.0],[12.0,15.0]]").value()) << "sorted by start";
  EXPECT_EQ(source["local_speaker"], "SPEAKER_00");
  EXPECT_EQ(source["policy"], 1);
  EXPECT_EQ(source["source_sha256"], core::sha256_file_hex(wav()).value());
}

TEST_F(Enrollment, AnEnrolmentBindsTheSpeakerAndARetryIsAnsweredFromItsReceipt) {
  std::string name;
  // 200 Cyrillic letters take 400 bytes in UTF-8, and the spaces around them make 202 characters.
  // The request passes only if the name is trimmed first and the limit then counts characters, not
  // bytes.
  for (int i = 0; i < 200; ++i) name += "\u0416";
  auto first = enroll(body({{"name", " " + name + " "}}));
  ASSERT_TRUE(first) << first.error().message;
  const Value& person = (*first)["speaker"];
  EXPECT_EQ(person["name"], name);
  EXPECT_EQ(person["enrolled"], true);
  EXPECT_EQ(person["eligibleVoiceprintCount"], 1);
  const Value& identity = (*first)["memo"]["speaker_identities"]["SPEAKER_00"];
  EXPECT_EQ(identity["source"], "explicit-enrollment");
  EXPECT_EQ(identity["speakerId"], person["id"]);
  EXPECT_EQ((*first)["memo"]["speaker_names"]["SPEAKER_00"], name);
  EXPECT_EQ((*first)["memo"]["revision"], 4);

  // The same request with its members in another order.
  auto reordered = core::json::parse(
      R"({"sample_ids":["sample-1"],"revision":")" + revision_ + R"(","name":" )" + name +
      R"( ","request_id":"req-1","confirmed":true})").value();
  // The first enrolment changed the recording, so this revision is already stale. The retry still
  // succeeds, which means the receipt must be looked up before the revision is compared. One
  // voiceprint and one embedding show that nothing was done twice.
  auto again = enroll(reordered);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["speaker"]["id"], person["id"]);
  EXPECT_EQ(rows("voiceprints"), 1);
  EXPECT_EQ(embeds_, 1);

  // These two excerpts are a valid selection in themselves; it is the reuse of req-1 for other
  // content that is refused, instead of returning the first answer.
  auto other = enroll(body({{"name", " " + name + " "}, {"sample_ids", {"sample-4", "sample-5"}}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "This enrollment request ID was already used for different selections");

  // An existing person gets another voiceprint, from a preview of the recording as it is now.
  EXPECT_EQ(enroll(body({{"request_id", "req-2"}, {"name", "<absent>"}, {"speaker_id", person["id"]}})).error().message,
            "The transcript or source audio changed; preview the excerpts again");
  refresh_preview();
  // The refused attempt just before left nothing that blocks req-2, so the same ID works once the
  // preview is current.
  auto more = enroll(body({{"request_id", "req-2"}, {"name", "<absent>"}, {"speaker_id", person["id"]}}));
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ((*more)["speaker"]["voiceprintCount"], 2);
}

// A receipt does not replay a stored copy of the recording: the retry looks the recording up as it
// is now, so a trashed or vanished one gives an error instead of an old answer.
TEST_F(Enrollment, ARetryAfterTheRecordingWentAwayIsRefused) {
  ASSERT_TRUE(enroll(body()));
  Value trashed = load_memo(kEnrolMemo);
  trashed["deleted_at"] = core::now_rfc3339();
  save_memo(trashed);
  EXPECT_EQ(enroll(body()).error().message, "The previously enrolled recording is in Trash; restore it before retrying");
  {
    auto guard = workspace_database::lock_writer_checked(state().writer());
    // Points the single receipt at a recording that does not exist. The closing brace releases the
    // writer before the next enrolment needs it.
    ASSERT_TRUE(guard->connection().exec("UPDATE speaker_enrollment_requests SET response='{\"memo_id\":\"gone\",\"speaker_id\":\"x\"}'"));
  }
  EXPECT_EQ(enroll(body()).error().message, "The previously enrolled recording is no longer available");
}

// The request keeps the revision from SetUp while the recording moves on, so the two differ at the
// first comparison and no embedding is spent.
TEST_F(Enrollment, ATranscriptEditAfterThePreviewIsCaughtBeforeTheEmbedding) {
  Value edited = load_memo(kEnrolMemo);
  edited["segments"][0]["text"] = "changed";
  save_memo(edited);
  auto r = enroll(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The transcript or source audio changed; preview the excerpts again");
  EXPECT_EQ(embeds_, 0);
  EXPECT_EQ(rows("voiceprints"), 0);
}

// The audio is hashed before and after the embedding: a file gone or changed on either side ends
// the enrolment with the system's own text, never one that spells out the file's path.
TEST_F(Enrollment, AudioMissingOrChangedAroundTheEmbeddingIsRefused) {
  const std::string gone = core::os_error_text(ENOENT);
  struct Case {
    const char* name;
    bool before;  // the file goes before the request; else the embedder changes it
    std::function<void()> change;
    std::string error;
  };
  // The message tells the two hashings apart: a file missing at the first gets the "Source audio
  // is unavailable" prefix, one missing at the second gives the bare system text. A wav of 61 s
  // instead of 60 s has another hash.
  const Case cases[] = {
      {"removed before", true, [this] { std::filesystem::remove(wav()); }, "Source audio is unavailable: " + gone},
      {"removed during the embedding", false, [this] { std::filesystem::remove(wav()); }, gone},
      {"rewritten during the embedding", false, [this] { test::write_wav(wav(), 61); },
       "Source audio changed while extracting samples; preview again"},
  };
  for (const Case& c : cases) {
    // Undoes the previous case. The same 60 s give the same hash again, so the preview from SetUp
    // stays valid for all cases.
    test::write_wav(wav(), 60);
    embeds_ = 0;
    if (c.before) c.change();
    embedder_ = [&c, this](const std::filesystem::path&, const std::string& speaker,
                           const std::vector<SampleRange>&) -> core::Result<SampleEmbedding> {
      ++embeds_;
      if (!c.before) c.change();
      return SampleEmbedding{speaker, std::vector<float>(192, 0.5f), 5};
    };
    auto r = enroll(body());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(embeds_, c.before ? 0 : 1) << c.name;
    EXPECT_EQ(rows("voiceprints"), 0) << c.name;
    EXPECT_EQ(rows("speaker_enrollment_requests"), 0) << c.name;
  }
}

// A model that is missing or fails its digest is never loaded.
TEST_F(Enrollment, AnUnverifiedEmbeddingModelIsRefusedBeforeItIsLoaded) {
  model_usable_ = false;
  auto r = enroll(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Local speaker embedding model is missing or failed verification");
  EXPECT_EQ(embeds_, 0);
  EXPECT_EQ(rows("voiceprints"), 0);
}

// The edit lands after the first comparison has passed, so only the one inside the transaction can
// catch it. The speakers table must stay empty too: the new person "Ann" may not be left behind
// without a voiceprint.
TEST_F(Enrollment, AnEditDuringTheEmbeddingIsCaughtInTheTransaction) {
  embedder_ = [this](const std::filesystem::path&, const std::string& speaker,
                     const std::vector<SampleRange>&) -> core::Result<SampleEmbedding> {
    Value edited = load_memo(kEnrolMemo);
    edited["segments"][0]["text"] = "changed meanwhile";
    save_memo(edited);
    return SampleEmbedding{speaker, std::vector<float>(192, 0.5f), 5};
  };
  auto r = enroll(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The transcript changed while extracting samples; preview again");
  EXPECT_EQ(rows("voiceprints"), 0);
  EXPECT_EQ(rows("speakers"), 0);
}

// The recording read before the audio is hashed is the one the first comparison uses; an edit
// made while the audio is read is caught inside the transaction.
TEST_F(Enrollment, AnEditWhileTheAudioIsReadIsCaughtInTheTransaction) {
  std::string bytes;
  {
    std::ifstream in(wav(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(wav());
  // A named pipe stands in for the wav, so the hashing blocks until the feeder supplies bytes.
  // That lets the test act at a known point in the middle of a read.
  ASSERT_EQ(::mkfifo(wav().c_str(), 0600), 0);
  std::atomic<bool> finished{false};
  // Feeds each read of the audio; the first open edits the recording, the second waits for the embedding.
  auto feeder = std::async(std::launch::async, [&] {
    int fed = 0;
    while (fed < 2 && !finished) {
      // Until the embedder has run, the first reader may still have the pipe open. Opening again
      // too early would feed the audio twice into one read and spoil its hash.
      if (fed == 1 && embeds_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // With O_NONBLOCK, opening a pipe for writing fails while nobody has it open for reading, so
      // success proves that the enrolment has begun to read.
      const int fd = ::open(wav().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (fed == 0) {
        // Done before a single byte is written: the reader is still waiting, so the edit falls
        // inside the first hashing.
        Value edited = load_memo(kEnrolMemo);
        edited["segments"][0]["text"] = "changed while hashing";
        save_memo(edited);
      }
      ::fcntl(fd, F_SETFL, 0);
      // Blocking mode is back on by now, so a full pipe makes write() wait; in non-blocking mode
      // it would fail and cut the audio short. Closing the descriptor afterwards is what gives the
      // reader its end of file.
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
      ++fed;
    }
    return fed;
  });
  auto r = enroll(body());
  // Ends the feeder's loop if the enrolment returned before reading twice; otherwise get() would
  // wait forever.
  finished = true;
  EXPECT_EQ(feeder.get(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The transcript changed while extracting samples; preview again");
  // One embedding shows that the first comparison passed, so it used the recording as read before
  // the hashing.
  EXPECT_EQ(embeds_, 1);
  EXPECT_EQ(rows("voiceprints"), 0);
}

TEST_F(Enrollment, TwoConcurrentRequestsWithOneIdStoreOneVoiceprint) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Holds each request until both are here, so neither can be answered from the other's receipt
  // before embedding. The 10 s limit keeps a missing partner from hanging the test; the check of
  // `arrived` then reports it.
  embedder_ = [&](const std::filesystem::path&, const std::string& speaker,
                  const std::vector<SampleRange>&) -> core::Result<SampleEmbedding> {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Both requests have passed their first replay check before either writes.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
    return SampleEmbedding{speaker, std::vector<float>(192, 0.5f), 5};
  };
  auto a = std::async(std::launch::async, [&] { return enroll(body()); });
  auto b = std::async(std::launch::async, [&] { return enroll(body()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message;
  // The request that commits second finds the recording already changed by the first. It succeeds
  // only because the receipt is looked up again in the transaction, ahead of the comparison that
  // would refuse it.
  ASSERT_TRUE(rb) << rb.error().message;
  EXPECT_EQ(arrived, 2);
  EXPECT_EQ((*ra)["speaker"]["id"], (*rb)["speaker"]["id"]);
  EXPECT_EQ(rows("voiceprints"), 1);
  EXPECT_EQ(rows("speakers"), 1);
}

TEST_F(Enrollment, OtherWritersProceedWhileTheEmbeddingRuns) {
  embedder_ = [this](const std::filesystem::path&, const std::string& speaker,
                     const std::vector<SampleRange>&) -> core::Result<SampleEmbedding> {
    // Adds the person from another thread, as a separate writer would. It touches no part of the
    // recording, so the enrolment still goes through and both people are stored.
    auto other = std::async(std::launch::async, [this] { return add_person("Meanwhile", false).id; });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the writer lock was held";
    return SampleEmbedding{speaker, std::vector<float>(192, 0.5f), 5};
  };
  ASSERT_TRUE(enroll(body()));
  EXPECT_EQ(rows("speakers"), 2);
}

}  // namespace
}  // namespace speaker_enrollment

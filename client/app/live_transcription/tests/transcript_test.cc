/*
 * Checks the transcript record from text to disk and back. The first tests read and write it in
 * memory, covering defaults, exact error texts, members left out and the byte-exact layout. The
 * `LiveTranscriptFile` tests then work in a temporary directory, injecting rename failures to see
 * that a write is retried or leaves the earlier file whole. `sample()` and the golden text
 * describe the same transcript and must be changed together.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/fault.h"
#include "core/fs.h"
#include "live_transcription/transcript.h"
#include "testing/json.h"
#include "testing/killed_writes.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace lt = live_transcription;
namespace cj = core::json;

namespace {

// The seven required members; `rest` goes in front of the closing brace.
std::string transcript_text(const std::string& segments = "[]", const std::string& rest = "") {
  // With the defaults this text is 111 characters long and `segments` begins at column 109. The
  // columns expected in `ErrorTexts` count from here, so any change to this line shifts them.
  return R"({"session_id":"s","model":"m","status":"running","error":"","processed_seconds":1.5,"revision":2,"segments":)" +
         segments + rest + "}";
}

constexpr auto read_error = vtest::read_error<lt::Transcript>;

// One segment carries paragraphs and tokens and the other has neither, so the golden text shows
// both shapes. `cloud` stays null and is therefore absent from it.
lt::Transcript sample() {
  lt::Transcript t;
  t.session_id = "0b6f5c1e-8a4d-4c3e-9f2a-1d2e3f4a5b6c";
  t.model = "small";
  t.status = "running";
  t.processed_seconds = 12.5;
  t.revision = 3;
  lt::Segment first{.id = 0, .start = 0, .end = 2.25, .text = "Hello there", .finalized = true};
  first.paragraphs.push_back({.start = 0, .end = 2.25, .text = "Hello there"});
  first.tokens.push_back({.text = "Hello", .start = 0, .end = 1});
  t.segments.push_back(first);
  t.segments.push_back({.id = 1, .start = 2.25, .end = 3, .text = "again", .finalized = false});
  // Given with "target" first; the golden text has "source" first, because a JSON value orders its
  // keys.
  t.translation = *cj::parse(R"({"target":"zh","source":"en"})");
  // The mixed spelling is deliberate input: intervals are kept as raw JSON, so 3 stays 3, while a
  // segment's end of 3 is written as 3.0.
  t.live_intervals.push_back(*cj::parse("[0.0,3]"));
  t.language = "en";
  return t;
}

// live-transcript.json as the file must look, byte for byte.
constexpr std::string_view kGoldenLiveTranscript = R"({
  "session_id": "0b6f5c1e-8a4d-4c3e-9f2a-1d2e3f4a5b6c",
  "model": "small",
  "status": "running",
  "error": "",
  "processed_seconds": 12.5,
  "revision": 3,
  "segments": [
    {
      "id": 0,
      "start": 0.0,
      "end": 2.25,
      "text": "Hello there",
      "finalized": true,
      "paragraphs": [
        {
          "start": 0.0,
          "end": 2.25,
          "text": "Hello there"
        }
      ],
      "tokens": [
        {
          "text": "Hello",
          "start": 0.0,
          "end": 1.0
        }
      ]
    },
    {
      "id": 1,
      "start": 2.25,
      "end": 3.0,
      "text": "again",
      "finalized": false
    }
  ],
  "translation": {
    "source": "en",
    "target": "zh"
  },
  "live_intervals": [
    [
      0.0,
      3
    ]
  ],
  "language": "en",
  "live_metrics": null
})";

// Starts from the seven required members alone. Written again, `language` and `live_metrics`
// appear with their defaults, while the null `translation` and `cloud` and the empty
// `live_intervals` stay out.
TEST(TranscriptRead, OnlyRequiredMembersTakeTheDefaults) {
  auto t = lt::Transcript::from_json(transcript_text());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->translation.is_null());
  EXPECT_TRUE(t->cloud.is_null());
  EXPECT_TRUE(t->live_metrics.is_null());
  EXPECT_TRUE(t->live_intervals.empty());
  EXPECT_EQ(t->language, "");
  EXPECT_EQ(t->revision, 2u);
  EXPECT_EQ(t->to_json(),
            R"({"session_id":"s","model":"m","status":"running","error":"","processed_seconds":1.5,"revision":2,"segments":[],"language":"","live_metrics":null})");
}

// Pins message and position together. A wrong value is reported at its last character, a missing
// member at the closing brace of its object, and a wrong type for the whole document at column 0.
// The second case lacks both `error` and `revision`, and the one declared first is named. In the
// last case the brackets start at column 126, so column 252 is the 127th bracket, which with the
// enclosing object makes level 128.
TEST(TranscriptRead, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {transcript_text("[]", R"(,"segments":[])"), "duplicate field `segments` at line 1 column 121"},
      {R"({"session_id":"s","model":"m","status":"x","processed_seconds":1,"segments":[]})",
       "missing field `error` at line 1 column 79"},
      {R"({"session_id":"s","model":"m","status":"x","error":"","processed_seconds":1,"revision":3.0,"segments":[]})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 90"},
      {R"({"session_id":"s","model":"m","status":"x","error":"","processed_seconds":1,"revision":-1,"segments":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 89"},
      {R"({"session_id":"s","model":"m","status":"x","error":null,"processed_seconds":1,"revision":1,"segments":[]})",
       "invalid type: null, expected a string at line 1 column 55"},
      {R"({"session_id":"s","model":"m","status":"x","error":"","processed_seconds":null,"revision":1,"segments":[]})",
       "invalid type: null, expected f64 at line 1 column 78"},
      {transcript_text("null"), "invalid type: null, expected a sequence at line 1 column 112"},
      {transcript_text(R"([{"id":0,"start":0,"end":1,"text":"a","finalized":1}])"),
       "invalid type: integer `1`, expected a boolean at line 1 column 159"},
      {transcript_text(R"([{"id":0,"start":0,"end":1,"text":"a","finalized":true,"tokens":[{"text":"a","start":0}]}])"),
       "missing field `end` at line 1 column 195"},
      {transcript_text(R"([{"id":1.5,"start":0,"end":1,"text":"a","finalized":true}])"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 118"},
      {transcript_text("[]") + " x", "trailing characters at line 1 column 113"},
      {"[]", "invalid type: sequence, expected struct Transcript at line 1 column 0"},
      {transcript_text(R"(["seg"])"), "invalid type: string \"seg\", expected struct Segment at line 1 column 114"},
      {transcript_text("[]", R"(,"translation":)" + std::string(130, '[') + std::string(130, ']')),
       "recursion limit exceeded at line 1 column 252"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Members come in reverse order, and an unknown member with nested content has to be skipped whole
// although its name begins like a known one.
TEST(TranscriptRead, IntegersReadAsSecondsAndMemberOrderIsFree) {
  auto t = lt::Transcript::from_json(transcript_text(
      R"([{"tokens":[{"end":2,"start":1,"text":"hi"}],"finalized":true,"text":"hi","end":2,"start":1,"id":7}])",
      R"(,"processed_seconds_extra":{"x":[1,{"y":null}]})"));
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].tokens[0].start, 1.0);
  // The integers 1 and 2 were read into doubles, so they come back as 1.0 and 2.0.
  EXPECT_EQ(cj::write_compact(t->segments[0].to_json()),
            R"({"end":2.0,"finalized":true,"id":7,"start":1.0,"text":"hi","tokens":[{"end":2.0,"start":1.0,"text":"hi"}]})");
  EXPECT_EQ(lt::AcousticToken::from_json(R"({"start":1,"end":2,"text":"a"})").value().text, "a");
  EXPECT_EQ(lt::Paragraph::from_json(R"({"text":"p","end":2,"start":1})").value().end, 2.0);
}

// Unknown members are not kept for a later write: reading a memo's segment and writing it again
// loses `speaker`, `source_text` and `pending_start`.
TEST(SegmentRead, MemoMembersAreDroppedAndEmptyListsLeftOut) {
  auto s = lt::Segment::from_json(
      R"({"id":3,"start":1,"end":2,"text":"t","finalized":false,"speaker":"SPEAKER_01","source_text":"x","pending_start":1.0})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(cj::to_text(*s), R"({"id":3,"start":1.0,"end":2.0,"text":"t","finalized":false})");
  s->tokens.push_back({.text = "t", .start = 1, .end = 2});
  EXPECT_EQ(cj::to_text(*s),
            R"({"id":3,"start":1.0,"end":2.0,"text":"t","finalized":false,"tokens":[{"text":"t","start":1.0,"end":2.0}]})");
}

// An explicit null reads the same as a missing member, so the text written does not show which of
// the two the input had.
TEST(TranscriptWrite, NullTranslationAndCloudAreLeftOutButLiveMetricsStays) {
  auto t = lt::Transcript::from_json(transcript_text("[]", R"(,"translation":null,"cloud":null,"live_metrics":null)"));
  ASSERT_TRUE(t) << t.error().message;
  const std::string text = t->to_json();
  EXPECT_EQ(text.find("translation"), std::string::npos);
  EXPECT_EQ(text.find("cloud"), std::string::npos);
  EXPECT_NE(text.find(R"("live_metrics":null)"), std::string::npos);
}

// Checks both directions: the record gives the golden text, and the golden text, once read, gives
// the same bytes again.
TEST(TranscriptWrite, PrettyLayoutMatchesTheFileByteForByte) {
  EXPECT_EQ(sample().to_pretty_json(), kGoldenLiveTranscript);
  auto again = lt::Transcript::from_json(kGoldenLiveTranscript);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->to_pretty_json(), kGoldenLiveTranscript);
  EXPECT_EQ(again->to_json(), sample().to_json());
}

TEST(TranscriptWrite, ValueFormIsSortedByKey) {
  const std::string compact = cj::write_compact(sample().to_value());
  // Forty characters are enough to show the order. "cloud" would sort before "error", so its
  // absence shows that the value form leaves out null members as well.
  EXPECT_EQ(compact.substr(0, 40), R"({"error":"","language":"en","live_interv)");
}

// Gives each test its own directory, so a count of the files in it reveals temporary files left
// behind.
class LiveTranscriptFile : public ::testing::Test {
 protected:
  // Faults are disarmed after each test so that none reaches the next one.
  void TearDown() override { core::fault::disarm_all(); }
  std::filesystem::path target() const { return dir_.file(std::string(lt::kLiveTranscriptFileName)); }
  size_t files_in_dir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  vtest::TempDir dir_;
};

TEST_F(LiveTranscriptFile, WritesThePrettyTextAndReadsItBack) {
  ASSERT_TRUE(lt::write_live_transcript(target(), sample()));
  EXPECT_EQ(core::fs::read_file(target()).value(), kGoldenLiveTranscript);
  auto back = lt::read_live_transcript(target());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), sample().to_json());
  // A single file means the temporary one was renamed onto the target and not left beside it.
  EXPECT_EQ(files_in_dir(), 1u);
}

// Covers three ways to have no transcript: no file, valid JSON that lacks required members, and a
// directory at the path.
TEST_F(LiveTranscriptFile, MissingOrUnreadableFilesAreNoTranscript) {
  EXPECT_FALSE(lt::read_live_transcript(target()));
  ASSERT_TRUE(core::fs::atomic_replace(target(), R"({"session_id":"s"})"));
  EXPECT_FALSE(lt::read_live_transcript(target()));
  // The path has to be free, since a directory cannot be created over an existing file.
  std::filesystem::remove(target());
  std::filesystem::create_directory(target());
  EXPECT_FALSE(lt::read_live_transcript(target()));
}

// Two renames fail and the third succeeds, which gives three hits. The empty transcript written
// first makes the retried rename replace an existing file.
TEST_F(LiveTranscriptFile, TransientRenameFailuresAreRetriedTwice) {
  ASSERT_TRUE(lt::write_live_transcript(target(), lt::Transcript{}));
  {
    core::fault::Scoped f("atomic_replace.rename", EACCES, 1, 2);
    ASSERT_TRUE(lt::write_live_transcript(target(), sample()));
    EXPECT_EQ(core::fault::hits("atomic_replace.rename"), 3);
  }
  EXPECT_EQ(core::fs::read_file(target()).value(), kGoldenLiveTranscript);
  EXPECT_EQ(files_in_dir(), 1u);
}

// EACCES and EINTR use up three attempts, and arming EINTR five times does not add a fourth. EIO
// is not worth a retry and fails on the first attempt.
TEST_F(LiveTranscriptFile, FailedWriteLeavesThePreviousFileWhole) {
  ASSERT_TRUE(lt::write_live_transcript(target(), sample()));
  struct Case {
    int err;
    int times;
    int attempts;
    std::string error;
  } cases[] = {
      {EACCES, 3, 3, "Permission denied (os error 13)"},
      {EINTR, 5, 3, "Interrupted system call (os error 4)"},
      {EIO, 1, 1, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // Armed anew for each case, so the hits counted below belong to that case alone.
    core::fault::Scoped f("atomic_replace.rename", c.err, 1, c.times);
    auto st = lt::write_live_transcript(target(), lt::Transcript{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(core::fault::hits("atomic_replace.rename"), c.attempts);
    EXPECT_EQ(core::fs::read_file(target()).value(), kGoldenLiveTranscript);
    EXPECT_EQ(files_in_dir(), 1u) << "temporary files are removed";
  }
}

// `live_metrics` is carried as any JSON, so it could nest deeper than the reader reads; written, the
// whole transcript would read back as no transcript.
TEST_F(LiveTranscriptFile, TranscriptTooDeepToReadBackIsRefusedAndThePreviousFileKept) {
  lt::Transcript deepest_readable = sample();
  // 126 arrays inside the transcript object make 127 levels, the deepest the reader accepts.
  deepest_readable.live_metrics = vtest::nested_arrays(126);  // the transcript holds it
  ASSERT_TRUE(lt::write_live_transcript(target(), deepest_readable));
  const auto back = lt::read_live_transcript(target());
  ASSERT_TRUE(back);
  EXPECT_EQ(cj::nesting_depth(back->live_metrics), 126u);
  const std::string written = core::fs::read_file(target()).value();

  lt::Transcript too_deep = sample();
  // One more array makes 128 levels. The write fails before the file is touched, so its bytes
  // equal those read above.
  too_deep.live_metrics = vtest::nested_arrays(127);
  auto st = lt::write_live_transcript(target(), too_deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "recursion limit exceeded");
  EXPECT_EQ(core::fs::read_file(target()).value(), written);
  EXPECT_EQ(files_in_dir(), 1u);
}


// Writes killed before their rename left "live-transcript.<uuid>.tmp" files that nothing ever removed.
TEST_F(LiveTranscriptFile, ReadingSweepsTheTemporaryFilesOfKilledWritesButNotALiveOnes) {
  ASSERT_TRUE(lt::write_live_transcript(target(), sample()));
  // Leaves three temporary files beside the target, which explains the count of 4 below.
  const auto left = vtest::leave_temporary_files(target(), core::fs::TempNaming::ExtensionUuidTmp);
  EXPECT_TRUE(lt::read_live_transcript(target()));
  EXPECT_EQ(files_in_dir(), 4u) << "just written: not stale yet";
  // Moves the clock past the stale age instead of waiting for the files to grow old.
  const core::ManualClock later(vtest::past_stale_age());
  EXPECT_TRUE(lt::read_live_transcript(target(), later));
  // The transcript and the temporary file of the live write remain; the other two are swept.
  EXPECT_EQ(files_in_dir(), 2u);
  EXPECT_TRUE(std::filesystem::exists(left.live.path));
}

}  // namespace

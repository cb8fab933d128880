// The recording's side of the live cloud session: publishing snapshots into the live transcript
// state, and the destination copy a cloud live transcript starts with.
#include "recording/transcription/cloud_live.h"

#include <gtest/gtest.h>

#include <system_error>

#include "core/fs.h"

#include "cloud_speech/live_session.h"
#include "recording/transcription/live_session.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace {

namespace rt = recording::transcription;

// Checks how cloud results reach the live transcript state, its events and its stored file. The
// fixture builds a listening session by hand and collects transcript events; its tests publish
// snapshots directly and compare memory, events and the file beside the recording. The last test
// goes through the real start function instead, with a thread factory that throws, to see what a
// failed start leaves behind.
class CloudLivePublication : public ::testing::Test {
 protected:
  void SetUp() override {
    in_.recording_path = dir_.file("recording.wav");
    in_.state_mu = std::make_shared<std::mutex>();
    in_.state = std::make_shared<rt::LiveTranscriptState>();
    in_.state->session_id = "s1";
    in_.state->status = "listening";
    // Other event names are ignored, so the event counts below cover transcript updates alone.
    in_.emit = [this](const std::string& name, const rt::Json& payload) {
      if (name == "recording-transcript") events_.push_back(payload);
    };
  }
  vtest::TempDir dir_;
  rt::CloudLiveInputs in_;
  std::vector<rt::Json> events_;
};

TEST_F(CloudLivePublication, EachPublicationReplacesTheSegmentsAndRaisesTheRevision) {
  const rt::Json snapshot = vtest::json(R"({"segments":[{"id":0,"start":0.1,"end":0.4,"text":"Hello","finalized":true},
                                                 {"id":1,"start":1.1,"end":1.4,"text":"wor","finalized":false}],
                                     "coverage":{"submitted_seconds":2.0,"unresolved_intervals":[[1.0,2.0]]},"pending":true})");
  // Status and snapshot are separate arguments: the caller names the status, and the snapshot
  // brings segments and coverage.
  ASSERT_TRUE(rt::publish_cloud_snapshot(in_, snapshot, "listening"));
  EXPECT_EQ(in_.state->revision, 1u);
  ASSERT_EQ(in_.state->segments.size(), 2u);
  EXPECT_FALSE(in_.state->segments[1].finalized);
  // Taken from submitted_seconds in the coverage, not from the last segment's end at 1.4.
  EXPECT_DOUBLE_EQ(in_.state->processed_seconds, 2.0);
  // A snapshot without segments empties them.
  ASSERT_TRUE(rt::publish_cloud_snapshot(in_, vtest::json(R"({"coverage":{}})"), "finalizing"));
  EXPECT_EQ(in_.state->revision, 2u);
  EXPECT_TRUE(in_.state->segments.empty());
  // Coverage without submitted_seconds gives 0 instead of keeping the earlier 2.0.
  EXPECT_EQ(in_.state->processed_seconds, 0.0);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["segments"].size(), 2u);
  // The event carries the whole list and names no single segment, because a publication replaces
  // them all.
  EXPECT_TRUE(events_[0]["segment"].is_null());
  EXPECT_EQ(events_[1]["status"], "finalizing");
  auto stored = live_transcription::read_live_transcript(dir_.file(live_transcription::kLiveTranscriptFileName));
  ASSERT_TRUE(stored);
  // The file holds the second publication, so each one overwrites the record.
  EXPECT_EQ(stored->revision, 2u);
  // The record's own text: the null translation leaves no member, the cloud state is written.
  auto text = core::fs::read_file(dir_.file(live_transcription::kLiveTranscriptFileName));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"translation\""), std::string::npos) << *text;
  // The line break and two spaces also pin the indented layout of the file, which a parsed
  // comparison would miss.
  EXPECT_NE(text->find("\n  \"cloud\": {"), std::string::npos) << *text;
}

TEST_F(CloudLivePublication, AStoppedLiveTranscriptionTakesNoMorePublications) {
  in_.state->status = "error";
  // A revision other than the default shows that a refused publication neither raises nor resets
  // it.
  in_.state->revision = 7;
  auto refused = rt::publish_cloud_snapshot(in_, vtest::json(R"({"segments":[]})"), "listening");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, cloud_asr::kLiveStopped);
  EXPECT_EQ(in_.state->revision, 7u);
  EXPECT_EQ(in_.state->status, "error");
  EXPECT_TRUE(events_.empty());
}

// The cloud state starts with a copy of the live configuration as given; when the worker cannot
// start, the "recording-transcript" event and the checkpoint written then carry that copy.
TEST(CloudLiveStart, TheStartingCloudStateHoldsTheConfigurationAsGiven) {
  vtest::TempDir dir;
  const rt::Json config =
      vtest::json(R"({"model_id":"nova-3","key_ref":"conn-c","redaction_policy":{"a":1},"owner_kind":"session"})");
  std::vector<rt::Json> events;
  rt::LiveEnvironment env;
  env.write_checkpoint = rt::write_transcript_checkpoint;
  env.emit = [&](const std::string& name, const rt::Json& payload) {
    if (name == "recording-transcript") events.push_back(payload);
  };
  // Throws what std::thread throws when the system has no thread to give, so the start fails at
  // that step with everything before it done.
  env.spawn_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  rt::LiveStartOptions o;
  o.session_id = "s1";
  o.recording_path = dir.file("recording.wav");
  o.cloud_config = config;
  // A session is still returned after the failed spawn, and its shared state can be read.
  auto session = rt::start_live_transcription(std::move(env), std::move(o));
  {
    // Reads the state under its mutex, as other users of it must.
    std::lock_guard lock(*session->shared()->state_mu);
    const rt::Json& cloud = session->shared()->state->cloud;
    EXPECT_EQ(cloud["target"], config);
    EXPECT_EQ(cloud["interrupted"], true);
  }
  // Exactly one event: the failure is announced once, already with the configuration copy.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["cloud"]["target"], config);
  auto stored = live_transcription::read_live_transcript(dir.file(live_transcription::kLiveTranscriptFileName));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "error");
  EXPECT_EQ(stored->cloud["target"], config);
}

}  // namespace

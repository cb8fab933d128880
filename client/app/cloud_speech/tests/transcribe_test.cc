/*
 * Drives a recording from the user's consent to a finished upload, and checks what is refused on
 * the way. Authorisation turns a request into an error, an empty answer for the local route, or a
 * destination; transcribe_recording takes that destination, sends the audio to a loopback server
 * and records a run, which the tests read back with runs(). Workspace, server and cancel flag are
 * shared within a test, so the table tests reset them before each row. The last two parts cover
 * the removal of leftover audio copies and the authorisation of live sessions, which have no memo
 * or file yet.
 */
#include "cloud_speech/transcribe.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "cloud_speech/authorize.h"
#include "cloud_speech/file_send.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/tests/speech_fixture.h"
#include "core/digest.h"
#include "core/journal.h"
#include "core/wav_reader.h"
#include "testing/loopback_server.h"

namespace cloud_asr {
namespace {

using cloud_speech_test::provider_answer;
using vtest::json;

class FileTranscription : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {
 protected:
  // The server's port is known only at run time, so the connection is configured from it here. The
  // answer's 1.0 goes with the one second of audio written by write_source and the default
  // duration in input(); change them together.
  void SetUp() override {
    write_source();
    server_.reply("POST", "/listen", {200, core::json::write_compact(provider_answer(1.0)), "application/json"});
    configure_connection("http://127.0.0.1:" + std::to_string(server_.port()));
    Value memo = json(R"({"id":"m","title":"t"})");
    memo["source_path"] = source().string();
    save_memo(memo);
  }
  // Authorisation is tied to the digest of the source, while input() uploads the normalized file,
  // so both must exist. The samples are the same at each call, so rewriting the files restores the
  // digest that an earlier confirmation named.
  void write_source() {
    std::vector<int16_t> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7) % 500);
    write_file(source(), core::pcm16_wav_bytes(16000, 1, samples));
    write_file(normalized(), core::pcm16_wav_bytes(16000, 1, samples));
  }
  std::filesystem::path source() const { return dir.file("source.wav"); }
  std::filesystem::path normalized() const { return dir.file("normalized.wav"); }
  // The ids and revisions have to match the connection the workspace configures, and the digest
  // has to match the source file. The digest is a parameter so that a test can confirm other bytes
  // than those on disk.
  Value confirmation(std::string sha) const {
    Value c = json(R"({"mode":"manual","connection_id":"c","connection_revision":"cr1","internal_model_id":"im1",
                       "model_revision":"mr1","media":"audio","role":"transcription_file"})");
    c["source_sha256"] = std::move(sha);
    return c;
  }
  std::string source_sha() const { return core::sha256_file_hex(source()).value(); }
  // The answer has three outcomes: an error means refused, an empty optional means the local
  // route, and a value is the destination to send to. Tests therefore check the outer result
  // before they look at the inner optional.
  core::Result<std::optional<Value>> authorize(const Value& request, std::string_view locale = "en") {
    return authorize_file_submission(*writer, "m", request, locale);
  }
  // The input holds plain pointers to the fixture's writer and cancel flag, so it must not outlive
  // the test.
  TranscribeInput input(const Value& destination, double seconds = 1.0) {
    TranscribeInput in;
    in.writer = writer.get();
    in.memo_id = "m";
    in.destination = destination;
    in.audio_path = normalized();
    in.cancel = &cancel_;
    in.duration_seconds = seconds;
    return in;
  }
  // Looks at the top level of the folder alone, where normalized.wav lies, and matches on the
  // prefix because the rest of a copy's name varies.
  bool send_copies_left() const {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(kSendCopyPrefix)) return true;
    return false;
  }
  // Every file of the data folder, searched for the key text.
  bool key_in_data_folder() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      // Files are read as raw bytes, so the key would also be found inside a database or another
      // file that is not text.
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find("secret-key-123") != std::string::npos) return true;
    }
    return false;
  }

  vtest::LoopbackServer server_;
  // transcribe_recording sees this through the pointer in its input; 0 lets it run and 1 cancels
  // it.
  std::atomic<int32_t> cancel_{0};
};

TEST_F(FileTranscription, AConfirmedRecordingIsSentOnceAndItsRunCompletes) {
  auto authorized = authorize(Value{{"cloud_audio_submission", confirmation(source_sha())}});
  ASSERT_TRUE(authorized) << authorized.error().message;
  ASSERT_TRUE(*authorized);
  EXPECT_EQ((**authorized)["submission"], "manual");
  EXPECT_EQ((**authorized)["language"], "en");
  // There is no attempt_id in this context, and the stored run must then lack the member instead
  // of holding an empty one.
  Value chain = json(R"({"task_id":"t1","operation_id":"o1"})");
  TranscribeInput in = input(**authorized);
  in.chain_context = chain;
  auto result = transcribe_recording(in);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["complete"], true);
  EXPECT_EQ((*result)["source_sha256"], source_sha());
  EXPECT_EQ((*result)["normalized_sha256"], core::sha256_file_hex(normalized()).value());
  // The destination's reference to the key must not travel on into the result, which is what gets
  // committed to a memo.
  EXPECT_FALSE((*result)["target"].contains("key_ref"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].headers.find("Authorization")->second, "Token secret-key-123");
  // The request names no language, so the "en" comes from the locale given to authorize.
  EXPECT_NE(server_.requests()[0].target.find("&language=en"), std::string::npos);
  const auto stored = runs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["status"], "complete");
  EXPECT_EQ(stored[0]["transmission"], "sent");
  EXPECT_EQ(stored[0]["task_id"], "t1");
  EXPECT_FALSE(stored[0].contains("attempt_id"));
  // The run keeps a digest of the provider's request id, not the id itself.
  EXPECT_EQ(stored[0]["provider_request_ref"], core::sha256_hex("provider-req-1"));
  EXPECT_FALSE(send_copies_left());
  EXPECT_FALSE(key_in_data_folder());
}

TEST_F(FileTranscription, RefusalsLeaveNoCopyAndSendNothing) {
  // The first value() opens the result, the second the optional. One authorisation serves all the
  // rows, because write_source restores the confirmed bytes before each of them.
  Value authorized = authorize(Value{{"cloud_audio_submission", confirmation(source_sha())}}).value().value();
  struct Case {
    const char* name;
    std::function<void(TranscribeInput&)> arrange;
    std::string_view text;
    const char* status;  // of the run; null: no run
  };
  // The status column separates two kinds of refusal: a cancelled call or a missing destination
  // ends before a run is stored, while a bad length, a changed source or a failed request leaves a
  // failed run. The 500 reply stays set on the server, which does not matter to the one row after
  // it, as that row sends nothing.
  const std::vector<Case> cases = {
      {"two hours and a bit", [](TranscribeInput& in) { in.duration_seconds = 7200.001; },
       "Cloud transcription supports positive audio up to two hours per request", "failed"},
      {"zero seconds", [](TranscribeInput& in) { in.duration_seconds = 0; },
       "Cloud transcription supports positive audio up to two hours per request", "failed"},
      {"the source changed after confirmation",
       [this](TranscribeInput&) { write_file(source(), core::pcm16_wav_bytes(16000, 1, std::vector<int16_t>(10, 1))); },
       kSelectedAudioChanged, "failed"},
      {"cancelled", [this](TranscribeInput&) { cancel_ = 1; }, kGateCancelled, nullptr},
      {"the service answers 500", [this](TranscribeInput&) { server_.reply("POST", "/listen", {500, "{}"}); },
       "The audio service returned HTTP 500", "failed"},
      {"no destination", [](TranscribeInput& in) { in.destination = nullptr; }, kGateLifecycle, nullptr},
  };
  // Runs pile up over the rows, so the count is carried along: it grows to 3 with the changed
  // source, stays there for the cancelled row, reaches 4 with the HTTP 500 and ends at 4.
  size_t expected_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the row before may have arranged; a cancel flag left at 1 or a changed source
    // would otherwise decide the next row.
    cancel_ = 0;
    write_source();
    TranscribeInput in = input(authorized);
    c.arrange(in);
    auto result = transcribe_recording(in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.text);
    EXPECT_FALSE(send_copies_left());
    const auto stored = runs();
    if (c.status) {
      ASSERT_EQ(stored.size(), ++expected_runs);
      // The newest run comes first, so front() is the one this row just added.
      EXPECT_EQ(stored.front()["status"], c.status);
    } else {
      EXPECT_EQ(stored.size(), expected_runs);
    }
  }
  // Only the 500 case reached the service.
  EXPECT_EQ(server_.requests().size(), 1u);
  // The audio went out but no usable answer came back, so the run may claim neither that it was
  // sent nor that it was not.
  EXPECT_EQ(runs().front()["transmission"], "uncertain");
}

// The upload is one "request" span of the chain log: one begin, one end with the outcome (never
// the failure's text), and the caller sees what the upload answered.
TEST_F(FileTranscription, TheUploadIsOneRequestSpanThatEndsWithItsOutcome) {
  Value authorized = authorize(Value{{"cloud_audio_submission", confirmation(source_sha())}}).value().value();
  struct Case {
    const char* name;
    int status;
    const char* error;  // null: success
  };
  // The success row has to come first: the 500 reply replaces the one from SetUp and is not set
  // back.
  const Case cases[] = {{"answered", 200, nullptr}, {"HTTP 500", 500, "The audio service returned HTTP 500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_source();
    if (c.status != 200) server_.reply("POST", "/listen", {c.status, "{}"});
    // A new capture for each row keeps its events apart from those of the row before, which the
    // counts of one below depend on.
    runtime_journal::ScopedCapture journal;
    auto result = transcribe_recording(input(authorized));
    ASSERT_EQ(result.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(result.error().message, c.error);
    }
    // Other stages may log under the same event names, so the entries are narrowed to the request
    // stage before they are counted.
    auto of_request = [&](std::string_view event) {
      std::vector<runtime_journal::Entry> out;
      for (auto& e : journal.sink().events_named(event))
        if (e.fields.value("stage", "") == "request") out.push_back(e);
      return out;
    };
    const auto begins = of_request("stage_begin");
    const auto ends = of_request("stage_end");
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].fields["span_id"], begins[0].fields["span_id"]);
    EXPECT_TRUE(begins[0].fields["provider_ref"].is_string());
    if (c.error) {
      EXPECT_NE(ends[0].fields["outcome"], "success");
      EXPECT_TRUE(ends[0].fields["reason_code"].is_string());
      // Searches the whole entry as text, so the message is found in whichever field it might have
      // ended up.
      EXPECT_EQ(ends[0].fields.dump().find(c.error), std::string::npos);
    } else {
      EXPECT_EQ(ends[0].fields["outcome"], "success");
    }
  }
}

// The upload guard at the recording's level: Trash during the body stops it, and the frozen send
// copy goes with the failed request.
TEST_F(FileTranscription, ATrashMidUploadStopsTheBodyAndLeavesNoCopy) {
  // 8 MiB is 32 times the 256 KiB handed to the sink. The body must be far larger than what socket
  // buffers can take in, or the client could finish sending before the recording is trashed.
  constexpr uint64_t kAudioBytes = 8 * 1024 * 1024;
  // Only the normalized file grows; the source and its digest stay, so the confirmation below
  // still holds.
  std::filesystem::resize_file(normalized(), kAudioBytes);
  cloud_speech_test::SinkServer sink(cloud_speech_test::http_reply(200, "{}"), 256 * 1024);
  // The destination is built from the connection, so this must come before authorize or the upload
  // would go to the fixture's own server.
  configure_connection("http://127.0.0.1:" + std::to_string(sink.port()));
  Value authorized = authorize(Value{{"cloud_audio_submission", confirmation(source_sha())}}).value().value();
  // Written by the upload thread and read after join(), which makes the result visible here
  // without a lock.
  std::optional<core::Result<Value>> outcome;
  std::thread upload([&] { outcome = transcribe_recording(input(authorized)); });
  // Trashing has to fall between this wait and resume(): then the upload has begun, part of the
  // body is still unsent, and the copy can be seen on disk.
  ASSERT_TRUE(sink.wait_paused());
  EXPECT_TRUE(send_copies_left());
  trash();
  sink.resume();
  upload.join();
  // The first test asks whether the thread stored an outcome at all, the second whether that
  // outcome is a failure.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message, kRequestFailed);
  EXPECT_LT(sink.received(), kAudioBytes);
  EXPECT_FALSE(send_copies_left());
  const auto stored = runs();
  ASSERT_EQ(stored.size(), 1u);
  // A trashed recording ends its run as cancelled, unlike the HTTP 500 above, which ends as
  // failed.
  EXPECT_EQ(stored[0]["status"], "cancelled");
}

TEST_F(FileTranscription, AuthorisationTable) {
  const std::string sha = source_sha();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Value request;
    std::string_view error;  // empty: allowed
    const char* submission;  // null: the local route
  };
  // Marks the stored memo as having a live cloud draft. It edits what is on disk, so it has to run
  // after the loop has saved the plain memo.
  auto live_draft = [this] {
    Value memo = load_memo();
    memo["recording"]["live_transcript"]["cloud"] = Value::object();
    save_memo(memo);
  };
  // Some rows fix which rule wins. The automatic request with a live draft has no automatic
  // permission either, yet it gets the draft's text, so that check comes first. An automatic
  // request that brings a valid manual confirmation is refused even with permission, so the two
  // kinds of consent do not mix.
  const std::vector<Case> cases = {
      {"nothing selected", [this] { configure_connection("http://127.0.0.1:1", false); }, Value::object(), "", nullptr},
      {"nothing selected but confirmed", [this] { configure_connection("http://127.0.0.1:1", false); },
       Value{{"cloud_audio_submission", confirmation(sha)}}, kSelectionChanged, nullptr},
      {"confirmed", [] {}, Value{{"cloud_audio_submission", confirmation(sha)}}, "", "manual"},
      {"stale digest", [] {}, Value{{"cloud_audio_submission", confirmation(std::string(64, '0'))}}, kConfirmUpload, nullptr},
      {"no confirmation, not automatic", [] {}, Value::object(), kConfirmUpload, nullptr},
      {"automatic never uses a manual confirmation", [this] { authorize_automatic("transcription_file", true); },
       Value{{"automatic", true}, {"cloud_audio_submission", confirmation(sha)}}, kConfirmUpload, nullptr},
      {"automatic and authorised", [this] { authorize_automatic("transcription_file", true); },
       Value{{"automatic", true}}, "", "automatic"},
      {"live draft without confirmation", live_draft, Value{{"automatic", true}}, kLiveDraftNeedsConfirmation, nullptr},
      {"live draft with confirmation", live_draft, Value{{"cloud_audio_submission", confirmation(sha)}}, "", "manual"},
      {"three-letter language", [] {},
       Value{{"cloud_audio_submission", confirmation(sha)}, {"language", "deu"}}, kUnsupportedLanguage, nullptr},
      {"trashed", [this] { trash(); }, Value{{"cloud_audio_submission", confirmation(sha)}},
       "Restore this recording before sending audio", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection, automatic permission and memo go back to a known state before arrange() makes
    // the row's one change. No server is set up at this port, so the answers must come from the
    // workspace alone.
    configure_connection("http://127.0.0.1:1");
    authorize_automatic("transcription_file", false);
    Value memo = json(R"({"id":"m","title":"t"})");
    memo["source_path"] = source().string();
    save_memo(memo);
    c.arrange();
    auto answer = authorize(c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    } else if (!c.submission) {
      ASSERT_TRUE(answer) << answer.error().message;
      // Prints the destination when one was given by mistake; the expectation below would show
      // merely that the optional was not empty.
      if (*answer) ADD_FAILURE() << core::json::write_compact(**answer);
      EXPECT_FALSE(*answer);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_TRUE(*answer);
      EXPECT_EQ((**answer)["submission"], c.submission);
      EXPECT_EQ((**answer)["source_sha256"], sha);
      EXPECT_EQ((**answer)["owner_kind"], "memo");
    }
  }
  // Saving the memo afresh replaces the one that the last row trashed, so this request can be
  // allowed again.
  Value memo = json(R"({"id":"m","title":"t"})");
  memo["source_path"] = source().string();
  save_memo(memo);
  auto russian = authorize(Value{{"cloud_audio_submission", confirmation(sha)}}, "ru");
  ASSERT_TRUE(russian && *russian);
  EXPECT_EQ((**russian)["language"], "ru");
}

}  // namespace
}  // namespace cloud_asr

namespace cloud_asr {
namespace {

// A name must match in full to be removed: known prefix, a UUID and the right extension. The kept
// names each miss one part, such as a tail after .wav or .txt in place of .json. The files lie two
// folders down while the call gets the top one, so the search has to descend.
TEST(LeftoverAudioCopies, OnlyExactRegularCopiesAreRemovedAtOpen) {
  vtest::TempDir dir;
  const auto folder = dir.path() / "uploads" / "memo-1";
  std::filesystem::create_directories(folder);
  const std::string id = "0b1f6c1e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  const std::vector<std::string> removed = {"cloud-send-" + id + ".wav", "audio-verify-" + id + ".wav",
                                            "audio-verify-" + id + ".json"};
  const std::vector<std::string> kept = {"cloud-send-notauuid.wav", "cloud-send-" + id + ".wav.bak", "normalized.wav",
                                         "audio-verify-" + id + ".txt"};
  for (const auto& n : removed) touch(folder / n);
  for (const auto& n : kept) touch(folder / n);
  // A link named like a copy is neither followed nor removed; its target stays.
  const auto outside = dir.path() / "outside.wav";
  touch(outside);
  // The id differs from the one above in its first digit, so the link does not collide with a file
  // touched before. Its name would qualify for removal, which leaves the link itself as the reason
  // to keep it.
  const std::string link = "cloud-send-1b1f6c1e-3a4b-4c5d-8e9f-0a1b2c3d4e5f.wav";
  std::filesystem::create_symlink(outside, folder / link);
  remove_leftover_audio_copies(dir.path());
  for (const auto& n : removed) EXPECT_FALSE(std::filesystem::exists(folder / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(folder / n)) << n;
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / link));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace cloud_asr

namespace cloud_asr {
namespace {

class LiveAuthorisation : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {};

TEST_F(LiveAuthorisation, Table) {
  // Unlike the confirmation for a file, this one has no source digest, because nothing has been
  // recorded when a live session is authorised.
  const Value confirmed = json(R"({"mode":"manual","connection_id":"c","connection_revision":"cr1","internal_model_id":"im1",
                                   "model_revision":"mr1","media":"audio","role":"transcription_live"})");
  struct Case {
    const char* name;
    bool select;
    bool automatic;
    Value request;
    std::string_view error;  // empty: allowed
    const char* submission;  // null: local route
  };
  // A live request carries no automatic flag: with permission given, an empty request is taken as
  // automatic. A confirmation that is present but incomplete is refused even then, and does not
  // fall back to the permission.
  const std::vector<Case> cases = {
      {"nothing selected", false, false, Value::object(), "", nullptr},
      {"nothing selected but confirmed", false, false, Value{{"cloud_audio_submission", confirmed}}, kLiveSelectionChanged, nullptr},
      {"confirmed", true, false, Value{{"cloud_audio_submission", confirmed}}, "", "manual"},
      {"not confirmed", true, false, Value::object(), kConfirmLiveAudio, nullptr},
      {"automatic", true, true, Value::object(), "", "automatic"},
      {"a non-matching manual confirmation is never automatic", true, true,
       Value{{"cloud_audio_submission", Value{{"mode", "manual"}}}}, kConfirmLiveAudio, nullptr},
      {"three-letter language", true, false, Value{{"cloud_audio_submission", confirmed}, {"language", "eng"}},
       kUnsupportedLanguage, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written again for each row, so no selection or permission carries over
    // from the row before.
    configure_connection("https://speech.example", c.select);
    authorize_automatic("transcription_live", c.automatic);
    auto answer = authorize_live_session(*writer, c.request, "en");
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    } else if (!c.submission) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_FALSE(*answer);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_TRUE(*answer);
      EXPECT_EQ((**answer)["submission"], c.submission);
      // A live session owns its audio until a memo exists, hence the other owner kind and a memo
      // generation of 0.
      EXPECT_EQ((**answer)["owner_kind"], "session");
      EXPECT_EQ((**answer)["memo_generation"], 0);
      EXPECT_EQ((**answer)["language"], "en");
    }
  }
}

}  // namespace
}  // namespace cloud_asr

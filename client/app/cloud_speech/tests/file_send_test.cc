/*
 * Tests the file upload against local servers and the answer parser on its own. The fixture writes
 * a one-second WAV and builds the upload's input from it; each test then alters the file, the
 * destination, the trust settings or the memo and checks both the returned outcome and what the
 * server received. LoopbackServer shows whole requests, while SinkServer counts body bytes and can
 * pause an upload midway. The parser's table needs no server or workspace.
 */
#include "cloud_speech/file_send.h"

#include <gtest/gtest.h>

#include "cloud_speech/tests/speech_fixture.h"
#include "core/wav_reader.h"
#include "listen_peer.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace cloud_asr {
namespace {

using cloud_speech_test::http_reply;
using cloud_speech_test::provider_answer;
using cloud_speech_test::SinkServer;
using vtest::json;

// SpeechWorkspace supplies the workspace directory, the writer and the helpers that trash or save
// the memo and change the automatic permission.
class FileSend : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {
 protected:
  void SetUp() override {
    // 16000 mono samples at 16 kHz make exactly one second, matching the default submitted_seconds
    // of input(). The repeating ramp keeps the audio from being pure silence.
    std::vector<int16_t> samples(16000, 0);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 300);
    write_file(wav(), core::pcm16_wav_bytes(16000, 1, samples));
  }
  std::filesystem::path wav() const { return dir.file("send.wav"); }
  FilePostInput input(const std::string& base_url, double seconds = 1.0) {
    FilePostInput in;
    // The writer and the cancel flag are passed as pointers into the fixture, so an upload on
    // another thread must be joined before the test ends.
    in.writer = writer.get();
    in.memo_id = "m";
    in.destination = destination(base_url);
    in.key = "secret-key-123";
    in.path = wav();
    in.submitted_seconds = seconds;
    in.cancel = &cancel_;
    return in;
  }
  std::atomic<int32_t> cancel_{0};
};

TEST_F(FileSend, SendsTheExactQueryAndHeadersAndParsesTheAnswer) {
  vtest::LoopbackServer server;
  server.reply("POST", "/listen", {200, core::json::write_compact(provider_answer(1.0)), "application/json"});
  // The base address ends in a slash here, yet the expected target below starts with a single one.
  // The other tests pass a base without it.
  auto result = post_audio_file(input("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(result) << result.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/listen?model=nova-3&diarize=true&punctuate=true&smart_format=false&detect_language=true");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Token secret-key-123");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "audio/wav");
  // The length is announced up front and equals the file's size, so the body is the WAV file with
  // nothing wrapped around it.
  EXPECT_EQ(requests[0].headers.find("Content-Length")->second, std::to_string(std::filesystem::file_size(wav())));
  EXPECT_EQ(requests[0].body.size(), std::filesystem::file_size(wav()));
  EXPECT_EQ((*result)["complete"], true);
  EXPECT_EQ((*result)["segments"].size(), 2u);
  EXPECT_EQ((*result)["provider_request_id"], "provider-req-1");
  // The key belongs in the request header alone; it must not turn up in the result that callers
  // keep.
  EXPECT_EQ(core::json::write_compact(*result).find("secret-key-123"), std::string::npos);
}

TEST_F(FileSend, StatusAndAnswerSizeTable) {
  vtest::LoopbackServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string answer = core::json::write_compact(provider_answer(1.0));
  // Trailing spaces are valid JSON whitespace, so the padded answer still parses and only its size
  // is under test: it is exactly kMaxAnswerBytes long, and one more space tips it over.
  std::string exact = answer + std::string(kMaxAnswerBytes - answer.size(), ' ');
  struct Case {
    const char* name;
    vtest::Reply reply;
    std::string_view text;  // empty: parsed
  };
  // The 300 case points to /elsewhere, which is set up below with a valid answer. Following the
  // redirect would therefore succeed and fail the test.
  const std::vector<Case> cases = {
      {"204 has no JSON", {204, "", "application/json"}, "Invalid audio service response"},
      {"300 is not followed",
       {300, "", "text/plain", {{"Location", base + "/elsewhere"}}},
       "The audio service returned HTTP 300"},
      {"500", {500, "{}", "application/json"}, "The audio service returned HTTP 500"},
      {"exactly 16 MiB", {200, exact, "application/json"}, ""},
      {"one byte more", {200, exact + " ", "application/json"}, "The audio response exceeded its supported size"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.reply("POST", "/listen", c.reply);
    server.reply("POST", "/elsewhere", {200, answer, "application/json"});
    auto result = post_audio_file(input(base));
    if (c.text.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.text) << c.name;
    }
    // One request per case also proves that neither an error status nor an oversized answer leads
    // to a second upload.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// The whole upload went out and a success status came back, then the answer broke off or stalled
// until the request's time ran out: either way the answer was interrupted.
TEST_F(FileSend, AnAnswerThatBreaksOffOrStallsAfterASuccessStatusWasInterrupted) {
  // The head promises 100 bytes but the sink sends only the 11 of the opening fragment, so the
  // client knows the answer is incomplete.
  const std::string head =
      "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    bool stalls;
  };
  for (const Case& c : {Case{"broken off", false}, Case{"stalled", true}}) {
    SCOPED_TRACE(c.name);
    SinkServer sink(head + "{\"metadata\"", UINT64_MAX, c.stalls);
    FilePostInput in = input("http://127.0.0.1:" + std::to_string(sink.port()));
    // The stalled case ends only when this limit runs out, so it is kept short; it must still
    // leave time for the whole upload.
    in.request_timeout = std::chrono::seconds(3);
    auto outcome = post_audio_file(in);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "The audio response was interrupted");
    // The full file arrived, which separates an interrupted answer from a failed upload with its
    // different message.
    EXPECT_EQ(sink.received(), std::filesystem::file_size(wav()));
  }
}

TEST_F(FileSend, TheRequestLimitIsCheckedBeforeConnecting) {
  SinkServer sink(http_reply(200, core::json::write_compact(provider_answer(1.0))));
  // Growing the file fills it with zero bytes after the WAV data. Its size is all that matters
  // here, one byte over the limit.
  std::filesystem::resize_file(wav(), kMaxRequestBytes + 1);
  auto refused = post_audio_file(input("http://127.0.0.1:" + std::to_string(sink.port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cloud audio exceeds the 256 MiB request limit");
  // Not even a connection is opened, so the refusal comes from the file's size alone.
  EXPECT_FALSE(sink.connected());
}

TEST_F(FileSend, ExactlyTheRequestLimitIsSentWhole) {
  SinkServer sink(http_reply(200, core::json::write_compact(provider_answer(1.0))));
  // The limit is inclusive: a file of exactly kMaxRequestBytes goes out, and the sink must count
  // every byte of it.
  std::filesystem::resize_file(wav(), kMaxRequestBytes);
  auto sent = post_audio_file(input("http://127.0.0.1:" + std::to_string(sink.port())));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sink.received(), kMaxRequestBytes);
}

// Trash, a revoked automatic permission or a cancel committed mid-upload: no chunk is read after it.
TEST_F(FileSend, ALifecycleChangeMidUploadStopsTheBody) {
  // The file must be far larger than the 256 KiB at which the sink pauses plus what the socket
  // buffers hold. A small file could be read to its end before the change, and there would be
  // nothing left to stop.
  std::filesystem::resize_file(wav(), 8 * 1024 * 1024);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // The first variant trashes memo "m", so the later ones save it again without deleted_at;
    // otherwise they would be refused for the wrong reason.
    if (variant > 0) save_memo(json(R"({"id":"m","title":"t"})"));
    cancel_ = 0;
    FilePostInput in = input("");
    SinkServer sink(http_reply(200, "{}"), 256 * 1024);
    // The address is filled in late because the port is known only once the sink exists.
    in.destination["base_url"] = "http://127.0.0.1:" + std::to_string(sink.port());
    if (variant == 2) {
      // The gate consults the stored permission only for automatic submissions, so without this
      // the revocation would go unnoticed.
      in.destination["submission"] = "automatic";
      authorize_automatic("transcription_file", true);
    }
    std::optional<core::Result<Value>> outcome;
    std::thread upload([&] { outcome = post_audio_file(in); });
    // Waiting for the pause makes sure the upload is under way, and the change below is complete
    // before the sink reads on.
    ASSERT_TRUE(sink.wait_paused());
    if (variant == 0) trash();
    if (variant == 1) cancel_ = 1;
    if (variant == 2) authorize_automatic("transcription_file", false);
    const uint64_t at_change = sink.received();
    sink.resume();
    upload.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().message, kRequestFailed);
    // Bytes still in flight were read before the change; the socket buffers bound them.
    EXPECT_LT(sink.received(), std::filesystem::file_size(wav()));
    // The count was taken while the sink was paused, so it can only stay or grow afterwards.
    EXPECT_GE(sink.received(), at_change);
  }
}

TEST_F(FileSend, TheReaderStopsWithinOneChunk) {
  std::filesystem::resize_file(wav(), 100'000);
  std::FILE* f = std::fopen(wav().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The reader is driven directly, without an upload, so the destination only feeds the permission
  // check and is never connected to.
  GuardedAudioReader reader(*writer, "m", destination("http://127.0.0.1:1"), [] { return false; }, f);
  std::vector<char> buf(65536);
  EXPECT_EQ(reader.read(buf.data(), 4).value(), 4u);
  // The buffer has room for 65536 bytes, but one read hands out no more than kUploadChunkBytes.
  // That bounds how much audio can pass between two permission checks.
  EXPECT_EQ(reader.read(buf.data(), buf.size()).value(), kUploadChunkBytes);
  trash();
  auto refused = reader.read(buf.data(), buf.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kReaderRefused);
  // The position is still where the two allowed reads left it: the refused call consumed nothing
  // from the file.
  EXPECT_EQ(std::ftell(f), static_cast<long>(4 + kUploadChunkBytes));
  std::fclose(f);
}

// The key goes out only to a peer whose certificate and host were verified.
TEST_F(FileSend, AnUntrustedTlsPeerNeverSeesTheKey) {
  vtest::TestCa ca;
  vtest::LoopbackServer server(ca);
  server.reply("POST", "/listen", {200, core::json::write_compact(provider_answer(1.0)), "application/json"});
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  set_extra_ca_file("");
  auto refused = post_audio_file(input(base));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRequestFailed);
  // The server recorded no request at all, so the Authorization header did not reach it either.
  EXPECT_TRUE(server.requests().empty());
  // Trusted, but the certificate does not name "localhost"... it names 127.0.0.1 only.
  set_extra_ca_file(ca.ca_file().string());
  // The same server and address now succeed, which shows that trust in the CA was the only reason
  // for the refusal.
  auto trusted = post_audio_file(input(base));
  // The CA setting lives outside the fixture, so it is put back before an ASSERT can leave the
  // test and carry it into the next one.
  set_extra_ca_file("");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

// A trusted certificate that does not name the host the request went to: refused once the peer's
// certificate is checked, before the request head (and its key) is written.
TEST_F(FileSend, AWrongHostCertificateNeverSeesTheKey) {
  vtest::TestCa ca;
  cloud_speech_test::ListenPeer peer(
      {"--tls", ca.server_cert_file().string(), ca.server_key_file().string(), "--bind", "127.0.0.2"});
  set_extra_ca_file(ca.ca_file().string());
  auto refused = post_audio_file(input("https://127.0.0.2:" + std::to_string(peer.port())));
  set_extra_ca_file("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRequestFailed);
  // The peer fills in authorization and target only after reading a request head, so both stay
  // empty when the client gives up during the handshake.
  const Value report = peer.report();
  EXPECT_EQ(report["authorization"], "");
  EXPECT_EQ(report["target"], "");  // no request head arrived
}

TEST(FileResponse, ParseTable) {
  struct Case {
    const char* name;
    Value answer;
    double seconds;
    std::optional<bool> complete;  // nothing: refused with `text`
    std::string_view text;
  };
  // The second channel is a copy of the first, so each is valid alone and only their number can
  // cause the refusal.
  Value two = provider_answer(60.0);
  two["results"]["channels"].push_back(two["results"]["channels"][0]);
  // Silence is a blank transcript together with an empty word list, and it is accepted. Giving the
  // same answer real text but no words makes it a refusal.
  Value silent = provider_answer(60.0, "  ");
  silent["results"]["channels"][0]["alternatives"][0]["words"] = Value::array();
  Value silent_text = silent;
  silent_text["results"]["channels"][0]["alternatives"][0]["transcript"] = "words";
  Value silent_zero = silent;
  silent_zero["metadata"]["duration"] = 0;
  Value long_id = provider_answer(60.04);
  long_id["metadata"]["request_id"] = std::string(300, 'r');
  Value bad = provider_answer(60.0);
  bad["metadata"]["duration"] = -1;
  // Only the transcript text is changed; the word list stays as the helper builds it, so the two
  // no longer agree.
  Value differs = provider_answer(60.0, "Hello word.");
  // The first four cases enclose the tolerance between reported and submitted duration: a gap of
  // 0.04 seconds is complete and one of 0.06 is not. It applies in both directions, as 60.06 of 60
  // is too long and zero of 0.06 too short.
  const std::vector<Case> cases = {
      {"60.04 of 60", provider_answer(60.04), 60, true, ""},
      {"60.06 of 60", provider_answer(60.06), 60, false, ""},
      {"zero of 0.04", silent_zero, 0.04, true, ""},
      {"zero of 0.06", silent_zero, 0.06, false, ""},
      {"two channels", two, 60, std::nullopt, "Expected one complete mono audio channel"},
      {"silent", silent, 60, true, ""},
      {"no words but text", silent_text, 60, std::nullopt, "The transcript did not include required word timing/speaker data"},
      {"long request id", long_id, 60, true, ""},
      {"negative duration", bad, 60, std::nullopt, "The audio service returned invalid duration"},
      {"text differs", differs, 60, std::nullopt, "Transcript text and provider word metadata do not correspond; existing results were preserved"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_file_response(c.answer, c.seconds);
    if (c.complete) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      EXPECT_EQ((*parsed)["complete"], *c.complete) << c.name;
      // The proof names how coverage was judged, so it is the same for complete and incomplete
      // answers.
      EXPECT_EQ((*parsed)["coverage"]["proof"], "provider-duration");
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message, c.text) << c.name;
    }
  }
  // A request id of 300 characters is dropped to null and does not make the answer fail; the same
  // answer passed as complete in the table.
  EXPECT_TRUE(parse_file_response(long_id, 60).value()["provider_request_id"].is_null());
}

}  // namespace
}  // namespace cloud_asr

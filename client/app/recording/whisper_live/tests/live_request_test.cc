/*
 * Covers the path of a live request: samples become 16-bit PCM, then a WAV in memory, then a
 * multipart form posted with a context prompt, and the reply comes back as JSON or as an error
 * text. The HTTP tests run against servers on the local machine, one recording the form as it
 * streams in and one giving canned replies.
 */
#include "recording/whisper_live/live_request.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_server.h"

namespace recording::whisper_live {
namespace {

// Input is clamped to -1..1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383. NaN becomes silence.
TEST(LiveRequest, SampleConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    int16_t out;
  };
  for (const Case c : {Case{0.0f, 0}, Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{2.0f, 32767}, Case{-7.0f, -32767},
                       Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{nan, 0},
                       Case{std::numeric_limits<float>::infinity(), 32767}})
    EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(LiveRequest, WavIsMono16kHz16BitWithThePiecesBackToBack) {
  const std::vector<float> a = {0.5f, -0.5f};
  const std::vector<float> b = {1.0f};
  const std::span<const float> pieces[] = {a, b};
  const std::string wav = *encode_wav(pieces);
  ASSERT_EQ(wav.size(), 44u + 6u);
  // memcpy reads a field at any offset without alignment trouble. The value comes out in host byte
  // order, so these checks expect a little-endian machine, as WAV fields are little-endian.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 50 - 8 = 42.
  EXPECT_EQ(u32(4), 42u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 6u);
  EXPECT_EQ(static_cast<int16_t>(u16(44)), 16383);
  EXPECT_EQ(static_cast<int16_t>(u16(46)), -16383);
  EXPECT_EQ(static_cast<int16_t>(u16(48)), 32767);
}

TEST(LiveRequest, ContextPromptKeepsTheLast200Characters) {
  EXPECT_EQ(context_prompt({}), "");
  const std::vector<std::string> two = {"first", "second"};
  EXPECT_EQ(context_prompt(two), "first second");
  std::string a;
  std::string b;
  for (int i = 0; i < 150; ++i) a += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 150; ++i) b += "é";  // characters, not bytes
  const std::vector<std::string> long_texts = {a, b};
  // The joined text has 150 + 1 + 150 = 301 characters. The last 200 are all of b, the space and
  // 49 letters of a, which start at index 101. Counting bytes would keep far less, as each "é"
  // takes two.
  EXPECT_EQ(context_prompt(long_texts), a.substr(101) + " " + b);
}

struct FakeServer {
  vtest::LoopbackServer server;
  std::string endpoint() const { return server.url("/v1"); }
};

// A raw server: the parts are read as they stream, so their order shows.
struct FormRecorder {
  FormRecorder() {
    server.Post("/v1/audio/transcriptions",
                [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                  std::string current;
                  reader(
                      [&](const httplib::MultipartFormData& part) {
                        // The content callback gets no part name, so it is remembered here; a
                        // part's data may come in several chunks, hence the append below.
                        current = part.name;
                        parts.push_back(part.name);
                        if (part.name == "file") file_meta = part.filename + " " + part.content_type;
                        values[current];
                        return true;
                      },
                      [&](const char* data, size_t n) {
                        values[current].append(data, n);
                        return true;
                      });
                  res.set_content(R"({"segments":[],"language":"en"})", "application/json");
                });
    // Binding before the thread starts means the port is known when the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FormRecorder() {
    // stop() makes the listening call return; without it join() would wait forever.
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Filled on a server thread without a lock. The test reads them after transcribe() has returned,
  // and the reply is set once the last part has been read.
  std::vector<std::string> parts;
  std::map<std::string, std::string> values;
  std::string file_meta;
};

TEST(LiveRequest, SendsTheFormInOrderAndReadsTheReply) {
  FormRecorder fake;
  auto client = *LiveWhisperClient::create();
  const std::string wav = "RIFFxxxx";
  auto reply = client.transcribe("http://127.0.0.1:" + std::to_string(fake.port) + "/v1", wav, "auto", "");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["language"], "en");
  EXPECT_EQ(fake.parts, (std::vector<std::string>{"file", "model", "response_format", "language", "prompt"}));
  EXPECT_EQ(fake.file_meta, "audio.wav audio/wav");
  EXPECT_EQ(fake.values["file"], wav);
  EXPECT_EQ(fake.values["model"], "whisper-1");
  EXPECT_EQ(fake.values["response_format"], "verbose_json");
  EXPECT_EQ(fake.values["language"], "auto");
  // The empty prompt is still sent as a part. The list of names above proves that, since values[]
  // would also give "" for a missing key.
  EXPECT_EQ(fake.values["prompt"], "");
}

TEST(LiveRequest, FailureTexts) {
  FakeServer fake;
  // The body is valid JSON, so the failure has to come from the status.
  fake.server.reply("POST", "/v1/audio/transcriptions", {.status = 503, .body = "{}"});
  auto client = *LiveWhisperClient::create(std::chrono::milliseconds(300));
  EXPECT_EQ(client.transcribe(fake.endpoint(), "x", "en", "").error().message, kRequestFailed);

  fake.server.reply("POST", "/v1/audio/transcriptions", {.status = 200, .body = "<html>busy</html>"});
  EXPECT_EQ(client.transcribe(fake.endpoint(), "x", "en", "").error().message, kInvalidResponse);

  // The reply is held back for 5000 ms, far beyond the client's 300 ms.
  fake.server.delay("POST", "/v1/audio/transcriptions", std::chrono::milliseconds(5000), {.body = "{}"});
  EXPECT_EQ(client.transcribe(fake.endpoint(), "x", "en", "").error().message, kRequestTimedOut);

  const vtest::RefusingPort refusing;
  const auto gone = client.transcribe(refusing.url() + "/v1", "x", "en", "");
  EXPECT_EQ(gone.error().message, kRequestFailed);
}

}  // namespace
}  // namespace recording::whisper_live

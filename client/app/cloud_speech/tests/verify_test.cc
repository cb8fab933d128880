/*
 * Checks explicit audio verification end to end: generated audio is sent to a loopback service,
 * and the tests compare the returned verdict with the state stored in the config and look for
 * check copies left in the recording's folder. The fixture writes the recording, builds the
 * request and collects the published live events in memory, so a test configures a connection
 * first and calls verify after it. One test stands apart and covers how a WAV file is cut into
 * commands for a live channel. The last test drives the selection and permission commands around a
 * live check.
 */
#include "cloud_speech/verify.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud_ai/commands.h"
#include "cloud_speech/tests/speech_fixture.h"
#include "core/digest.h"
#include "core/process.h"
#include "core/wav_reader.h"
#include "listen_peer.h"
#include "core/fs.h"
#include "recording/transcription/cloud_live.h"
#include "testing/loopback_server.h"

namespace cloud_asr {
namespace {

using namespace std::chrono_literals;
using cloud_speech_test::provider_answer;
using vtest::json;

TEST(ReplayChunks, SplitsIntoHundredMillisecondChunksAndEndsWithStop) {
  vtest::TempDir dir;
  struct Case {
    size_t samples;
    // Expected sizes of the sample commands in order; the closing Stop is not counted.
    std::vector<size_t> chunks;
  };
  // At 48 kHz a hundred milliseconds are 4800 samples. 10,000 samples leave a short last chunk of
  // 400, while 9,600 divide exactly and must not yield an empty third chunk.
  for (const Case& c : std::vector<Case>{{10'000, {4800, 4800, 400}}, {9'600, {4800, 4800}}}) {
    SCOPED_TRACE(c.samples);
    std::vector<int16_t> samples(c.samples, 16384);
    const auto wav = dir.file("copy.wav");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read. The second case overwrites the first.
    std::ofstream(wav, std::ios::binary) << core::pcm16_wav_bytes(48000, 1, samples);
    // The channel is read only after stream_wav_chunks has returned, so it must hold up to four
    // commands: three chunks and Stop.
    LiveAudioChannel channel(64);
    int armed = 0;
    ASSERT_TRUE(stream_wav_chunks(wav, channel, [&] { ++armed; }));
    // The callback belongs to the replay as a whole, not to each chunk.
    EXPECT_EQ(armed, 1);
    std::vector<size_t> sizes;
    std::optional<LiveAudioCommand> last;
    while (auto command = channel.try_pop()) {
      if (command->kind == LiveAudioCommand::Kind::Samples) sizes.push_back(command->samples.size());
      // The samples are counted before the move empties the command. After the loop this holds the
      // final command, or nothing if none was queued.
      last = std::move(command);
    }
    EXPECT_EQ(sizes, c.chunks);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, LiveAudioCommand::Kind::Stop);
  }
  // A channel closed by its receiver gets no end marker.
  LiveAudioChannel closed(64);
  // Closed before the replay starts, so the call has to report failure and must not run the
  // callback either.
  closed.close();
  int armed = 0;
  EXPECT_FALSE(stream_wav_chunks(dir.file("copy.wav"), closed, [&] { ++armed; }));
  EXPECT_EQ(armed, 0);
}

// Keeps one recording, "m", in a temporary workspace and runs the verification on it. A test sees
// the outcome from four sides: the response, the stored config, the emitted events and the files
// in the folder.
class AudioVerification : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {
 protected:
  void SetUp() override {
    folder_ = dir.path() / "uploads" / "m";
    std::filesystem::create_directories(folder_);
    // 96,000 samples at 48 kHz make exactly 2 seconds; the expected duration of 2.0 and the 20
    // live frames below depend on it.
    std::vector<int16_t> samples(48000 * 2);
    // The subtraction is unsigned and wraps for small remainders, but the cast brings it back: i =
    // 0 gives -2000 and i = 100 gives 3700 - 2000 = 1700. The values stay between -2000 and 1999.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 4000 - 2000);
    write_file(source(), core::pcm16_wav_bytes(48000, 1, samples));
    Value memo = json(R"({"id":"m","title":"t"})");
    memo["source_path"] = source().string();
    save_memo(memo);
  }
  std::filesystem::path source() const { return folder_ / "source.wav"; }
  // Builds a complete request for the role. With no digest given it confirms the file as it is on
  // disk; a test passes its own digest to act out a confirmation of other audio.
  Value request(const std::string& role, std::string sha = "") const {
    Value c = json(R"({"mode":"manual","connection_id":"c","connection_revision":"cr1","internal_model_id":"im1",
                       "model_revision":"mr1","media":"audio"})");
    c["role"] = role;
    c["source_sha256"] = sha.empty() ? core::sha256_file_hex(source()).value() : sha;
    return Value{{"memo_id", "m"}, {"role", role}, {"cloud_audio_submission", c}};
  }
  // Through the route's owner, with the program's publication of live verifications.
  core::Result<Value> verify(const Value& request) {
    auto publishers = recording::transcription::verification_live_publishers(
        [this](const std::string& event, const Value& payload) {
          // Read at the moment of the event, because the file is expected to be gone when the
          // check ends. It stays null if there is no such file or it does not parse, and the later
          // comparisons then fail.
          Value file;
          for (const auto& e : std::filesystem::directory_iterator(folder_))
            if (e.path().filename().string().starts_with("audio-verify-") && e.path().extension() == ".json")
              file = core::json::parse(core::fs::read_file(e.path()).value_or("")).value_or(Value());
          emitted.push_back({event, payload, file});
        });
    return verify_model_audio(*writer, dir.path(), Value{{"body", request}}, core::real_clock(), std::move(publishers));
  }
  // One published event together with what was on disk at that moment, which lets a test prove
  // that the file was written before the event.
  struct Emitted {
    std::string event;
    Value payload;
    Value file;  // the live transcript file when the event went out
  };
  std::vector<Emitted> emitted;
  // Matches on the prefix alone, so both the audio copy and the live transcript JSON count as left
  // over.
  bool copies_left() const {
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (e.path().filename().string().starts_with("audio-verify-")) return true;
    return false;
  }
  // Reads the verdict back from the stored config, not from the response, so that a test also
  // notices a verdict that was returned but not saved. It looks at the first model only.
  std::string verified_state(const std::string& role) {
    // The return type is spelled out because TRY leaves the lambda early with an error.
    return with_conn([&](storage::Connection& c) -> core::Result<std::string> {
             Value config = TRY(cloud_ai::load_cloud_config(c));
             return core::json::member_text(config["models"][0]["verified"][role], "state");
           })
        .value();
  }
  std::filesystem::path folder_;
};

TEST_F(AudioVerification, RefusalsBeforeAnythingIsSent) {
  configure_connection("http://127.0.0.1:9");
  auto no_memo = verify(Value{{"role", "transcription_file"}});
  ASSERT_FALSE(no_memo);
  EXPECT_EQ(no_memo.error().message, "Choose a recording for explicit audio verification");
  // Has the length and characters of a digest but does not belong to the source file, so the
  // refusal comes from the mismatch and not from the form.
  auto other_digest = verify(request("transcription_file", std::string(64, 'a')));
  ASSERT_FALSE(other_digest);
  EXPECT_EQ(other_digest.error().message,
            "Explicitly confirm this complete recording and audio destination before verification");
  // Configured again with false, the same request that names the right digest is refused because
  // the role has no cloud model.
  configure_connection("http://127.0.0.1:9", false);
  auto local = verify(request("transcription_file"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "Choose a cloud audio model");
  EXPECT_FALSE(copies_left());
}

// A port on the loopback that nobody listens on: bound once to learn a free number, then closed.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero asks the kernel for a free port, and getsockname writes the chosen number back into
  // the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Zero reports a failure, which the caller asserts against, as it is no port to connect to.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A service address where no connection can be made: nothing was sent, so the verdict says the
// service could not be reached, as a chat model's check does, and nothing of a transmission.
TEST_F(AudioVerification, AnAddressWhereNothingAnswersSaysTheServiceCouldNotBeReached) {
  const int port = closed_loopback_port();
  ASSERT_NE(port, 0);
  configure_connection("http://127.0.0.1:" + std::to_string(port));
  auto response = verify(request("transcription_file"));
  // A service that cannot be reached is a verdict, not an error: the call succeeds, and the
  // response carries the failure.
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)["complete"], false);
  EXPECT_EQ((*response)["error"], "The service could not be reached");
  EXPECT_EQ(verified_state("transcription_file"), "failed");
  EXPECT_FALSE(copies_left());
}

TEST_F(AudioVerification, AFileAnswerWithoutWordsIsAFailedVerdictAndTheCopyGoes) {
  vtest::LoopbackServer server;
  Value answer = provider_answer(2.0, "");
  // The answer stays well formed and arrives with status 200, so only the missing words can make
  // the verdict fail.
  answer["results"]["channels"][0]["alternatives"][0]["words"] = Value::array();
  server.reply("POST", "/listen", {200, core::json::write_compact(answer), "application/json"});
  configure_connection("http://127.0.0.1:" + std::to_string(server.port()));
  auto response = verify(request("transcription_file"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)["complete"], false);
  EXPECT_EQ((*response)["error"], kNoSpeechWords);
  EXPECT_EQ((*response)["scope"], "entire recording");
  EXPECT_DOUBLE_EQ((*response)["duration_seconds"].get<double>(), 2.0);
  EXPECT_EQ(verified_state("transcription_file"), "failed");
  EXPECT_FALSE(copies_left());
}

TEST_F(AudioVerification, ALiveReplayWithoutWordsIsAFailedVerdictAndTheCopiesGo) {
  cloud_speech_test::ListenPeer peer({"--mode", "no-words"});
  configure_connection(peer.url());
  auto response = verify(request("transcription_live"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)["complete"], false) << response->dump();
  EXPECT_TRUE((*response)["error"].is_string());
  EXPECT_EQ(verified_state("transcription_live"), "failed");
  // The last text message the peer saw is the closing one, so the stream was ended in order
  // although no words came back.
  EXPECT_EQ(peer.report()["texts"].back(), "CloseStream");
  EXPECT_FALSE(copies_left());
}

TEST_F(AudioVerification, ALiveReplayThroughThePeerEstablishesTheCapability) {
  core::process::SpawnOptions o;
  o.program = FAKE_LISTEN_PEER;
  o.stderr_mode = core::process::Stdio::Null;
  auto peer = core::process::Child::spawn(o);
  ASSERT_TRUE(peer);
  std::string line;
  pollfd p{peer->stdout_fd(), POLLIN, 0};
  // Reads byte by byte so that nothing after the first newline is consumed; the report that
  // follows is left for read_all. The 10 seconds apply to each byte, and a timeout or end of
  // output leaves a line that the assertion below rejects.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    char ch = 0;
    if (::read(peer->stdout_fd(), &ch, 1) != 1) break;
    line += ch;
  }
  ASSERT_TRUE(line.starts_with("PORT "));
  // Drops the five characters of "PORT " and the newline: "PORT 8080\n" has 10 characters, so 10 -
  // 6 = 4 are taken from position 5, giving "8080".
  configure_connection("http://127.0.0.1:" + line.substr(5, line.size() - 6));
  auto response = verify(request("transcription_live"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)["complete"], true) << response->dump();
  EXPECT_TRUE((*response)["error"].is_null());
  EXPECT_EQ(verified_state("transcription_live"), "verified");
  auto out = peer->read_all(30s);
  ASSERT_TRUE(out);
  const Value report = json(out->out.substr(0, out->out.find('\n')));
  EXPECT_EQ(report["frames"], 20);  // 2 s in 100 ms chunks
  EXPECT_EQ(report["texts"].back(), "CloseStream");
  EXPECT_FALSE(copies_left());
  // Each snapshot is published as a live transcript: the file in its form, then the front end told.
  ASSERT_FALSE(emitted.empty());
  // Revisions must run 1, 2, 3 without a gap. The file is compared with the same number, so it has
  // to hold the very snapshot being announced, not an earlier one.
  uint64_t revision = 0;
  for (const auto& e : emitted) {
    EXPECT_EQ(e.event, "recording-transcript");
    EXPECT_EQ(e.payload["session_id"], "m") << e.payload.dump();
    EXPECT_EQ(e.payload["model"], "nova-3") << e.payload.dump();
    EXPECT_EQ(e.payload["revision"], ++revision);
    EXPECT_TRUE(e.payload["segment"].is_null());
    EXPECT_EQ(e.file["session_id"], "m") << e.file.dump();
    EXPECT_EQ(e.file["revision"], revision) << e.file.dump();
    EXPECT_TRUE(e.file["segments"].is_array()) << e.file.dump();
  }
  // Only the last snapshot has to be complete; the earlier ones are not checked for it.
  EXPECT_EQ(emitted.back().payload["cloud"]["complete"], true);
}


// The file and the live role are chosen one by one, as the page chooses them: a live check, the live
// choice and its standing permission leave the file choice as it was, and the file choice the live.
TEST_F(AudioVerification, EachAudioRoleKeepsItsOwnChoiceThroughTheOtherRolesCheckChoiceAndPermission) {
  cloud_speech_test::ListenPeer peer;
  // With false no cloud model is chosen at the start, which is why the live role still reads
  // "local:" after the file role has been set.
  configure_connection(peer.url(), false);
  auto command = [&](std::string_view method, std::string_view path, const Value& body, std::string_view query = "") {
    return cloud_ai::handle_cloud_command(*writer, path, method, body, query);
  };
  // Gives mode and model as one text, such as "cloud:im1", or "local:" when no model is named. A
  // failed command gives an empty text, which matches none of the expected values. EXPECT is used
  // because ASSERT cannot leave a function that returns a value.
  auto chosen = [&](const char* role) {
    auto view = command("GET", "cloud/selection", Value::object(), std::string("scope=global&role=") + role);
    EXPECT_TRUE(view) << view.error().message;
    return view ? core::json::member_text((*view)["resolved"], "mode") + ":" + core::json::member_text((*view)["resolved"], "model_id")
                : std::string();
  };
  // ASSERT only leaves this lambda, not the test, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  auto select = [&](const char* role) {
    auto done = command("PUT", "cloud/selection", Value{{"scope", "global"}, {"role", role}, {"mode", "cloud"}, {"model_id", "im1"}});
    ASSERT_TRUE(done) << done.error().message;
  };
  ASSERT_NO_FATAL_FAILURE(select("transcription_file"));
  EXPECT_EQ(chosen("transcription_file"), "cloud:im1");
  EXPECT_EQ(chosen("transcription_live"), "local:");
  // The live check through the route's owner, with the model named as the card names it.
  auto checked = verify_model_audio(*writer, dir.path(), Value{{"model_id", "im1"}, {"body", request("transcription_live")}},
                                    core::real_clock(), {});
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_EQ((*checked)["complete"], true) << checked->dump();
  EXPECT_EQ(chosen("transcription_file"), "cloud:im1");
  ASSERT_NO_FATAL_FAILURE(select("transcription_live"));
  auto allowed = command("PUT", "cloud/authorization", Value{{"role", "transcription_live"}, {"enabled", true}, {"model_id", "im1"}});
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(chosen("transcription_file"), "cloud:im1");
  EXPECT_EQ(chosen("transcription_live"), "cloud:im1");
  // Back to local for files: the live choice and its permission stay.
  auto local = command("PUT", "cloud/selection", Value{{"scope", "global"}, {"role", "transcription_file"}, {"mode", "local"}});
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(chosen("transcription_file"), "local:");
  EXPECT_EQ(chosen("transcription_live"), "cloud:im1");
  // The permission is read from the config, because chosen shows only mode and model.
  auto config = command("GET", "cloud/config", Value::object());
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["authorization"]["transcription_live"], true) << config->dump();
}

}  // namespace
}  // namespace cloud_asr

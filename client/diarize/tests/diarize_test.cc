// vesperlyn-diarize as a real program: its command line, exit codes and output lines; the probe
// is the same program with a stand-in package.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "diarize/diarize.h"
#include "speaker_audio_support.h"
#include "speaker_models/model_files.h"
#include "testing/speaker_models.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A 16 kHz mono 16-bit WAV of `samples` samples.
void write_wav(const fs::path& path, uint32_t samples, uint16_t channels = 1) {
  std::ofstream f(path, std::ios::binary);
  // Size of the sample data in bytes: 16000 mono samples give 32000.
  const uint32_t rate = 16000, data = samples * 2 * channels;
  // Both helpers write the bytes in host order, which matches the WAV format on a little-endian
  // machine.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 36 of them
  // count.
  u32(36 + data);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2 * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  f << "data";
  u32(data);
  // A ramp in steps of 37 that wraps at 16 bits. The counter runs over the channels too, so
  // neighbouring channels hold different values, which the channel sum test relies on.
  for (uint32_t i = 0; i < samples * channels; ++i) u16(static_cast<uint16_t>(i * 37));
}

// Gives each test its own temporary folder with one second of valid audio and an empty model
// folder. A test then adds a script for the probe, or model files for the real program, before it
// starts either.
class DiarizeProgram : public ::testing::Test {
 protected:
  DiarizeProgram() {
    write_wav(audio(), 16000);
    fs::create_directories(models());
  }
  fs::path audio() const { return tmp_.file("a.wav"); }
  fs::path models() const { return tmp_.file("models"); }
  // The stream is a temporary, destroyed at the end of the statement, so the script is flushed and
  // closed before a program reads it. A second call replaces the first script.
  void package(std::string_view json) { std::ofstream(models() / "package.json") << json; }
  vtest::RunResult run(const fs::path& program, std::vector<std::string> args) {
    // Two models over a conversation take the thread sanitizer's tree several times longer.
    vtest::RunOptions options;
    options.timeout *= vtest::kTimeScale;
    auto r = vtest::run(program, args, options);
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }

  vtest::TempDir tmp_;
};

// The audio file is missing in every case: if it were opened before the arguments were checked,
// the code would be 1 instead of 2. The long number is beyond the signed 64-bit range, and "+" has
// no digits.
TEST_F(DiarizeProgram, AWrongCommandLineIsCodeTwoBeforeTheAudioIsRead) {
  const std::string missing = tmp_.file("none.wav").string();
  const std::vector<std::vector<std::string>> cases = {
      {}, {missing}, {missing, "m", "2", "x"}, {missing, "m", "0"}, {missing, "m", "-2"},
      {missing, "m", ""}, {missing, "m", "two"}, {missing, "m", "12345678901234567890"}, {missing, "m", "+"},
  };
  for (const auto& args : cases) {
    const auto r = run(DIARIZE_PROGRAM, args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DiarizeProgram, SpeakerCountsTakeASignAndLeadingZeros) {
  EXPECT_EQ(diarize::parse_speaker_count("+3"), 3);
  EXPECT_EQ(diarize::parse_speaker_count("03"), 3);
  EXPECT_EQ(diarize::parse_speaker_count("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(diarize::parse_speaker_count("9223372036854775808"), std::nullopt);
  EXPECT_EQ(diarize::parse_speaker_count("1.5"), std::nullopt);
  package(R"({"segments":[]})");
  // Sends the signed count through the whole program too; an empty segment list still counts as
  // success.
  EXPECT_EQ(run(DIARIZE_PROBE, {audio().string(), models().string(), "+3"}).exit_code, 0);
}

// The audio is loaded before the pipeline is created and the ready line written, so output stays
// empty.
TEST_F(DiarizeProgram, AMissingAudioFileIsCodeOneWithoutTheReadyLine) {
  const auto r = run(DIARIZE_PROGRAM, {tmp_.file("none.wav").string(), models().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

// Covers both ways to fail late: the real program finds its model files absent once diarising
// starts, and the probe is told to fail there. In both the ready line is already out.
TEST_F(DiarizeProgram, ModelsThatCannotLoadAreCodeOneAfterTheReadyLine) {
  // The folder holds no model files, and nothing is downloaded.
  auto r = run(DIARIZE_PROGRAM, {audio().string(), models().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, diarize::kReadyLine);
  package(R"({"fail":true})");
  r = run(DIARIZE_PROBE, {audio().string(), models().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, diarize::kReadyLine);
}

TEST_F(DiarizeProgram, WritesCompactTurnsAndStopsAtASegmentWithoutOneSpeaker) {
  package(R"({"segments":[{"start":0.1,"end":1.5,"speakers":[0]},{"start":1.5,"end":3,"speakers":[1]}]})");
  auto r = run(DIARIZE_PROBE, {audio().string(), models().string(), "2"});
  EXPECT_EQ(r.exit_code, 0);
  // The script's 0.1 is a double, narrowed to float and printed in its shortest form, so it comes
  // back as 0.1; a whole 3 is printed without a decimal point.
  EXPECT_EQ(r.out, std::string(diarize::kReadyLine) + "{\"start\":0.1,\"end\":1.5,\"speaker\":0}\n"
                                                       "{\"start\":1.5,\"end\":3,\"speaker\":1}\n");
  package(R"({"segments":[{"start":0,"end":1,"speakers":[0]},{"start":1,"end":2,"speakers":[0,1]},)"
          R"({"start":2,"end":3,"speakers":[1]}]})");
  // The second segment has two speakers, so the run stops there: the first turn stays written and
  // the valid third one is never reached.
  r = run(DIARIZE_PROBE, {audio().string(), models().string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, std::string(diarize::kReadyLine) + "{\"start\":0,\"end\":1,\"speaker\":0}\n");
  package(R"({"segments":[{"start":0,"end":1,"speakers":[]}]})");
  // No speaker at all gets the same code as two.
  EXPECT_EQ(run(DIARIZE_PROBE, {audio().string(), models().string()}).exit_code, 3);
  // Called directly, as JSON has no literal for infinity that a script could carry.
  EXPECT_EQ(diarize::encode_turn(std::numeric_limits<float>::infinity(), 1, 0), std::nullopt);
}

TEST_F(DiarizeProgram, TheReadyLineReachesAPipeBeforeTheModelsLoad) {
  // The package takes 20 s: the ready line must be readable long before the program ends.
  package(R"({"delay_ms":20000,"segments":[]})");
  core::process::SpawnOptions o;
  o.program = DIARIZE_PROBE;
  o.args = {audio().string(), models().string()};
  o.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child);
  std::string got;
  // Only an upper limit for a slow machine; the loop ends as soon as enough bytes have arrived.
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (got.size() < diarize::kReadyLine.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{child->stdout_fd(), POLLIN, 100};
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 100) > 0) {
      char buf[64];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      // End of file or a read error: no more output can come, and the comparison below shows what
      // is missing.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, diarize::kReadyLine);
  // A ready line held back until exit would arrive only as the child ends, so seeing the child
  // still running proves that it was written early.
  EXPECT_FALSE(child->wait(0s).value_or(std::nullopt).has_value());  // still at work
}

// The program itself, on generated speaker models in its model folder and a conversation of two
// synthetic voices: compact turn lines after the ready line, the same bytes on every run.
TEST_F(DiarizeProgram, DiarisesTwoVoicesWithTheLocalModels) {
  const auto& conversation = speaker_test::two_voice_conversation();
  ASSERT_FALSE(conversation.empty()) << "espeak-ng or ffmpeg could not make the conversation";
  // Replaces the ramp written by the fixture, under the same path.
  speaker_test::write_pcm16_wav(audio(), conversation);
  namespace gen = vtest::speaker_models;
  const auto& set = speaker_models::builtin_model_set();
  // Stores the models under the names that the local pipeline joins to the folder, so the program
  // finds them without further setup.
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(models() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
  };
  write(set.segmentation.name, gen::segmentation_model(gen::small_segmentation(), 7));
  write(set.embedding.name, gen::embedding_model(gen::small_embedding(), 7));

  const auto first = run(DIARIZE_PROGRAM, {audio().string(), models().string()});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  ASSERT_TRUE(first.out.starts_with(diarize::kReadyLine));
  // A view into first.out, shortened line by line; first has to stay alive and unchanged while the
  // loop runs.
  std::string_view rest = std::string_view(first.out).substr(diarize::kReadyLine.size());
  size_t turns = 0;
  double previous_start = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last line without its line feed fails here.
    ASSERT_NE(nl, std::string_view::npos);
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    auto turn = core::json::parse(line);
    ASSERT_TRUE(turn) << line;
    // Compact, in the order start, end, speaker.
    const size_t end_at = line.find(",\"end\":"), speaker_at = line.find(",\"speaker\":");
    EXPECT_TRUE(line.starts_with("{\"start\":") && end_at != std::string::npos && speaker_at > end_at &&
                line.find(' ') == std::string::npos)
        << line;
    const double start = (*turn)["start"].get<double>(), end = (*turn)["end"].get<double>();
    EXPECT_LT(start, end) << line;
    // Only the starts are compared, so turns may overlap as long as they come in order of start.
    EXPECT_GE(start, previous_start) << line;
    previous_start = start;
    const int64_t speaker = (*turn)["speaker"].get<int64_t>();
    EXPECT_GE(speaker, 0);
    EXPECT_LE(speaker, 7);
    ++turns;
  }
  // Without this, output of the ready line alone would pass the loop unchecked.
  EXPECT_GE(turns, 1u);
  // Compares the complete output byte for byte, so a change in turns, labels or number text
  // between runs shows up.
  EXPECT_EQ(run(DIARIZE_PROGRAM, {audio().string(), models().string()}).out, first.out);
  // A fixed count is passed on; one speaker gives one label.
  const auto one = run(DIARIZE_PROGRAM, {audio().string(), models().string(), "1"});
  ASSERT_EQ(one.exit_code, 0);
  // The search has no closing brace, so it would also find labels such as 10 or 12.
  EXPECT_EQ(one.out.find("\"speaker\":1"), std::string::npos) << one.out;
}

TEST_F(DiarizeProgram, ChannelsAreSummedIntoOneStream) {
  write_wav(tmp_.file("stereo.wav"), 100, 2);
  auto audio = diarize::load_audio(tmp_.file("stereo.wav"));
  ASSERT_TRUE(audio);
  // 100 frames of two channels are 200 stored values, but one sample per frame remains.
  EXPECT_EQ(audio->samples.size(), 100u);
  // Frame 1 holds the values with index 2 and 3, 74 and 111, so the sum is 185 / 32768; an average
  // would give half of that.
  EXPECT_FLOAT_EQ(audio->samples[1], (2 * 37 + 3 * 37) / 32768.0f);
}

}  // namespace

// The helper program's client against real children: the helper program with a stand-in package
// (test only), and small shell scripts for streams the program itself never writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "speaker_process/helper_client.h"
#include "testing/temp_dir.h"

namespace sp = speaker_process;
namespace fs = std::filesystem;

namespace {

// Writes a silent 16-bit mono PCM file at 16 kHz. Its length in seconds is samples / 16000, so
// 160000 samples make 10 s and 320000 data bytes.
void write_wav(const fs::path& path, uint32_t samples) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t data = samples * 2;
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, plus the samples.
  u32(36 + data);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 2 bytes each. It has to change together with the rate or
  // the sample width.
  u32(32000);
  u16(2);
  u16(16);
  f << "data";
  u32(data);
  for (uint32_t i = 0; i < samples; ++i) u16(0);
}

class HelperClient : public ::testing::Test {
 protected:
  HelperClient() : root_(fs::canonical(tmp_.path())) {
    write_wav(wav(), 16000 * 10);  // 10 s
    fs::create_directories(root_ / "models" / "diarize-helper");
  }
  fs::path wav() const { return root_ / "normalized.wav"; }
  void package(std::string_view json) { std::ofstream(root_ / "models" / "diarize-helper" / "package.json") << json; }
  // Each call makes a new file (helper1, helper2, ...), so one test can run many scripts. The
  // temporary stream is closed at the end of its statement, before the script is run; Linux can
  // refuse to execute a file still open for writing.
  fs::path script(std::string_view body) {
    const fs::path p = root_ / ("helper" + std::to_string(++scripts_));
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  core::Result<std::vector<sp::SpeakerTurn>> run(const fs::path& helper) {
    events_ = root_ / "events";
    // O_TRUNC empties the file on each run, so events() shows the latest run only and must be read
    // before the next one.
    const int fd = ::open(events_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto out = sp::run_helper({wav(), std::nullopt, root_, helper, fd});
    ::close(fd);
    return out;
  }
  std::string events() {
    std::ifstream f(events_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Success becomes "(turns)", so a single comparison covers both outcomes and a failed check
  // prints the error text.
  std::string error(const core::Result<std::vector<sp::SpeakerTurn>>& r) { return r ? "(turns)" : r.error().message; }

  // Declared before root_, which the constructor takes from it: members are initialised in
  // declaration order.
  vtest::TempDir tmp_;
  fs::path root_, events_;
  int scripts_ = 0;
};

TEST_F(HelperClient, LabelsCutsAndSortsTheTurns) {
  package(R"({"segments":[{"start":4,"end":12,"speakers":[1]},{"start":0.5,"end":4,"speakers":[0]},)"
          R"({"start":11,"end":13,"speakers":[2]}]})");
  // With 10 s of audio, 4 to 12 is cut to 4 to 10, 11 to 13 starts too late and is dropped, and
  // 0.5 to 4 moves to the front although the package lists it second.
  auto turns = run(DIARIZE_PROBE);
  ASSERT_TRUE(turns) << turns.error().message;
  ASSERT_EQ(turns->size(), 2u);  // the turn after the audio's end is dropped
  EXPECT_EQ((*turns)[0], (sp::SpeakerTurn{0.5, 4, "SPEAKER_00"}));
  EXPECT_EQ((*turns)[1], (sp::SpeakerTurn{4, 10, "SPEAKER_01"}));  // cut at 10 s
  const std::string e = events();
  EXPECT_NE(e.find("{\"HelperReady\":"), std::string::npos);
  EXPECT_NE(e.find("\"outcome\":\"started\""), std::string::npos);
  EXPECT_NE(e.find("[\"End\",\"diarizer-inference\",{\"outcome\":\"success\""), std::string::npos);
}

TEST_F(HelperClient, EachBrokenStreamHasItsText) {
  struct Case {
    std::string body;
    std::string_view text;
  };
  // A space inside the ready line is enough to count as not ready. A turn needs a positive length,
  // a speaker of 0 or more and a final newline, and a non-zero exit discards even well-formed
  // turns.
  const Case cases[] = {
      {R"(printf '{"ready": true}\n')", sp::kHelperNotReady},
      {"exit 0", sp::kHelperNotReady},
      {R"(printf '{"ready":true}\n{"start":1.5,"end":1.5,"speaker":0}\n')", sp::kHelperInvalidInterval},
      {R"(printf '{"ready":true}\n{"start":1,"end":2}\n')", sp::kHelperInvalidTurn},
      {R"(printf '{"ready":true}\n{"start":1,"end":2,"speaker":-1}\n')", sp::kHelperInvalidTurn},
      {R"(printf '{"ready":true}\n{"start":1,"end":2,"speaker":0}')", sp::kHelperOutputBroken},
      {R"(printf '{"ready":true}\n{"start":1,"end":2,"speaker":0}\n'; exit 1)", sp::kHelperFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(error(run(script(c.body))), c.text) << c.body;
  // Spaces before the closing brace keep the JSON valid, so the length alone makes this line fail.
  std::string long_line = R"(printf '{"ready":true}\n{"start":1,"end":2,"speaker":0)" + std::string(1100, ' ') + R"(}\n')";
  EXPECT_EQ(error(run(script(long_line))), sp::kHelperOutputBroken);
  // The same turn without padding succeeds, which ties the failures above to their one change.
  EXPECT_EQ(error(run(script(R"(printf '{"ready":true}\n{"start":1,"end":2,"speaker":0}\n')"))), "(turns)");
}

TEST_F(HelperClient, AMissingOrUnrunnableHelperIsTold) {
  EXPECT_EQ(error(run(root_ / "vesperlyn-diarize")), "The diarization helper is missing. Reinstall Vesperlyn and retry.");
  EXPECT_NE(events().find("diarize_helper_missing"), std::string::npos);
  // This file exists but has neither execute permission nor a "#!" line, so the launch itself
  // fails, with another text and code than a missing file.
  std::ofstream(root_ / "plain") << "not a program";
  EXPECT_EQ(error(run(root_ / "plain")),
            "Linux could not launch the diarization helper. Update or reinstall Vesperlyn and retry.");
  EXPECT_NE(events().find("diarize_helper_launch_rejected"), std::string::npos);
}

// An empty list is a valid answer, kept apart from a helper that ends without its ready line.
TEST_F(HelperClient, NoTurnsIsASuccess) {
  package(R"({"segments":[]})");
  auto turns = run(DIARIZE_PROBE);
  ASSERT_TRUE(turns);
  EXPECT_TRUE(turns->empty());
}

}  // namespace

// The mt_ interface as the program sees it through dlopen: the session log's enter and exit lines,
// the last error, escaping exceptions and the version.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <sched.h>

#include <regex>
#include <sstream>
#include <thread>

#include "media_fixture.h"
#include "testing/loopback_server.h"

namespace {

using mtest::lib;
using ::testing::ElementsAre;

class SessionLog : public ::testing::Test {
 protected:
  // Runs after the members are built, so log_ is ready. The variable changes from test to test,
  // which relies on the library looking it up while it handles a call.
  void SetUp() override { setenv("MALTORIN_SESSION_LOG", log_.c_str(), 1); }
  void TearDown() override { mtest::restore_log(); }

  // The log's lines without their time stamp and tag, which are checked once below.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(mtest::read_file(log_));
    std::string line;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[info\] \[native\] )");
    while (std::getline(in, line)) {
      // A line without the stamp fails here but stays in the result unchanged, so the comparison
      // shows it in full. ASSERT_TRUE would not compile, as it returns without a value.
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      out.push_back(std::regex_replace(line, stamp, ""));
    }
    return out;
  }

  mtest::MediaDir media_;
  std::string log_ = media_.str("logs/session.log");
};

TEST_F(SessionLog, AFailingFramedCallLeavesEnterErrorAndExitLines) {
  EXPECT_EQ(lib().mt_extract_audio_wav(media_.str("missing.flac").c_str(), media_.str("out.wav").c_str(), 16000,
                                       nullptr),
            -3);
  // The error line comes when the failure is recorded, inside the call, and so lies between enter
  // and exit. The exit line then repeats the text after the code.
  EXPECT_THAT(lines(), ElementsAre("extract_audio_wav: enter", "error: extract_audio_wav: input not found",
                                   "extract_audio_wav: exit rc=-3 | extract_audio_wav: input not found"));
  EXPECT_EQ(lib().last_error(), "extract_audio_wav: input not found");
}

TEST_F(SessionLog, ASuccessSaysExitOkAndKeepsThePreviousFailureAsLastError) {
  uint64_t bytes = 0;
  // The last argument is the sample budget. Its 0 is refused before the paths are opened, so "a"
  // and "b" need not exist.
  EXPECT_EQ(lib().mt_extract_audio_wav_bounded("a", "b", 16000, nullptr, nullptr, 0), -2);
  EXPECT_EQ(lib().mt_available_disk_bytes(media_.str("").c_str(), &bytes), 0);
  // A check that sets no text of its own shows the earlier failure after its code.
  EXPECT_EQ(lib().mt_available_disk_bytes(nullptr, &bytes), -1);
  EXPECT_THAT(lines(), ElementsAre("extract_audio_wav_bounded: enter",
                                   "error: extract_audio_wav_bounded: no remaining sample budget",
                                   "extract_audio_wav_bounded: exit rc=-2 | extract_audio_wav_bounded: no remaining sample budget",
                                   "available_disk_bytes: enter", "available_disk_bytes: exit ok",
                                   "available_disk_bytes: enter",
                                   "available_disk_bytes: exit rc=-1 | extract_audio_wav_bounded: no remaining sample budget"));
  EXPECT_EQ(lib().last_error(), "extract_audio_wav_bounded: no remaining sample budget");
}

TEST_F(SessionLog, UnframedCallsWriteNoLines) {
  SystemResources res{};
  RecorderAudioInfo info{};
  // The calls from here on are made for the lines they must not write. Four of them get null
  // pointers, which also shows that null is answered with a code or, for mt_free, accepted.
  EXPECT_EQ(lib().mt_query_system_resources(&res), 0);
  EXPECT_EQ(lib().mt_probe_import_audio(nullptr), -1);
  EXPECT_EQ(lib().mt_validate_recorder_audio(nullptr, nullptr, nullptr, nullptr, &info), -1);
  lib().mt_version();
  lib().mt_last_error();
  lib().mt_free(nullptr);
  // The validation's failure still writes its error line, and only that.
  EXPECT_THAT(lines(), ElementsAre("error: validate_recorder_audio: missing audio path"));
}

TEST_F(SessionLog, ALogFolderThatCannotBeMadeLeavesTheResultAlone) {
  // A plain file stands where the log's path needs a folder, so creating the folder fails whatever
  // rights the user running the test has.
  media_.write("file", "x");
  setenv("MALTORIN_SESSION_LOG", media_.str("file/sub/session.log").c_str(), 1);
  EXPECT_EQ(lib().mt_extract_audio_wav(nullptr, nullptr, 16000, nullptr), -1);
  EXPECT_EQ(lib().last_error(), "extract_audio_wav: missing paths");
}

TEST(LogPath, FallsBackToTheStateFolderAndLogsNothingWithoutAHome) {
  mtest::MediaDir dir;
  // An empty value counts as not set, and the log goes below XDG_STATE_HOME instead.
  setenv("MALTORIN_SESSION_LOG", "", 1);
  setenv("XDG_STATE_HOME", dir.str("state").c_str(), 1);
  EXPECT_EQ(lib().mt_extract_audio_wav(nullptr, nullptr, 16000, nullptr), -1);
  EXPECT_NE(mtest::read_file(dir.path("state/Maltorin/logs/native.log")).find("extract_audio_wav: enter"),
            std::string::npos);

  // With neither variable left there is no place for a log, and the call must still return its own
  // code.
  unsetenv("XDG_STATE_HOME");
  // Copied into a string because unsetenv may invalidate the pointer that getenv returned.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("HOME");
  EXPECT_EQ(lib().mt_extract_audio_wav(nullptr, nullptr, 16000, nullptr), -1);
  // The environment belongs to the whole process, so tests that run later need HOME back.
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  mtest::restore_log();
}

TEST(CInterface, ExportsAllNineteenFunctionsAndItsVersion) {
  EXPECT_EQ(lib().bound, 19);
  EXPECT_STREQ(lib().mt_version(), "0.1.0");
}

// Regression: mt_last_error handed out a pointer into the one shared text, which the next failure
// on any thread replaced under the reader.
TEST(CInterface, LastErrorTextStaysWholeWhileAnotherThreadFails) {
  EXPECT_EQ(lib().mt_extract_audio_wav(nullptr, nullptr, 16000, nullptr), -1);
  // The raw pointer is kept on purpose while the other thread fails; `before` is a copy to compare
  // it with afterwards.
  const char* mine = lib().mt_last_error();
  const std::string before = mine;
  ASSERT_EQ(before, "extract_audio_wav: missing paths");
  std::thread other([] {
    std::string long_path(4000, 'x');
    // Rates 7000 to 7049 all lie below the accepted minimum of 8000, so each of the 50 calls
    // replaces the last error.
    for (int i = 0; i < 50; ++i) lib().mt_extract_audio_wav(long_path.c_str(), "out.wav", 7000 + i, nullptr);
  });
  // Joining first puts all 50 failures before the comparison, so the result does not depend on how
  // the threads are scheduled.
  other.join();
  EXPECT_EQ(std::string(mine), before);
  // Asked again, the library gives the other thread's text: the last error is shared by the
  // process, and only the text already handed out stays as it was.
  EXPECT_EQ(lib().last_error(), "extract_audio_wav: invalid sample rate");
}

// An int does not derive from std::exception, so only a handler that catches everything can stop
// it before it crosses the C interface.
void throw_int(double, const char*, void*) { throw 7; }

class Exceptions : public SessionLog {};

TEST_F(Exceptions, AReplyThatIsNotJsonBecomesMinus100WithTheParserText) {
  vtest::LoopbackServer server;
  // The status is 200, so the failure comes from parsing the body and not from the HTTP code.
  server.reply("POST", "/api/uploads", {200, "not json", "application/json"});
  media_.write("f.bin", "abc");
  std::string state = media_.str("state");
  // The options hold a bare pointer into `state`, which therefore has to live until the call
  // returns.
  UploadOptions opts{0, state.c_str(), "tok", nullptr};
  char* out = nullptr;
  EXPECT_EQ(lib().mt_upload(server.url("").c_str(), media_.str("f.bin").c_str(), &opts, nullptr, nullptr, &out), -100);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(lib().last_error(), ::testing::StartsWith("upload: [json.exception.parse_error"));
  EXPECT_THAT(lines().back(), ::testing::StartsWith("upload: exit rc=-100 | upload: [json.exception.parse_error"));
}

TEST_F(Exceptions, AnythingElseThrownBecomesMinus101UnknownException) {
  vtest::LoopbackServer server;
  server.reply("POST", "/api/uploads", {200, R"({"upload_id":"u1"})", "application/json"});
  // The 3 bytes reported are the whole of "abc", so the exchange with the server is sound and the
  // callback's exception is what ends the call.
  server.reply("PUT", "/api/uploads/u1", {200, R"({"received_bytes":3})", "application/json"});
  media_.write("f.bin", "abc");
  std::string state = media_.str("state");
  UploadOptions opts{0, state.c_str(), "tok", nullptr};
  char* out = nullptr;
  EXPECT_EQ(lib().mt_upload(server.url("").c_str(), media_.str("f.bin").c_str(), &opts, throw_int, nullptr, &out),
            -101);
  EXPECT_EQ(lib().last_error(), "upload: unknown exception");
  EXPECT_EQ(lines().back(), "upload: exit rc=-101 | upload: unknown exception");
}

// Thread pools are sized by the processors this process may use, not by the machine's count.
TEST(SystemResources, TheCpuCountIsWhatTheProcessMayRunOn) {
  // On Linux the affinity set with process id 0 is that of the calling thread. Narrowing it in a
  // thread that ends right away leaves the other tests their processors.
  std::thread([] {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor from the present mask instead of assuming number 0, which a
    // container may have excluded; setting a mask with no permitted processor fails.
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    SystemResources res{};
    ASSERT_EQ(lib().mt_query_system_resources(&res), 0);
    EXPECT_EQ(res.logical_cpu_count, 1u);
  }).join();
}

}  // namespace

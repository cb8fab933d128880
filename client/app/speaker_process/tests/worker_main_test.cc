// The worker mode's checks, run in this process on pipes, and its lifeline, in a real child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "speaker_process/worker_main.h"
#include "testing/temp_dir.h"

namespace sp = speaker_process;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh model root and data root with one acceptable recording, and run() calls
// the worker entry in this process with pipes in place of its standard streams.
class WorkerMode : public ::testing::Test {
 protected:
  WorkerMode() {
    // The root is resolved first, since a temporary folder may itself lie behind a symbolic link
    // and the tests compare the path given to the engine with wav().
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(models());
    fs::create_directories(data() / "uploads" / "m1");
    std::ofstream(wav()) << "RIFF";
  }
  fs::path models() const { return root_ / "store"; }
  fs::path data() const { return root_ / "data"; }
  fs::path wav() const { return data() / "uploads" / "m1" / "normalized.wav"; }
  // The path goes into the JSON without escaping, so it must hold no quote or backslash. `rest` is
  // the remaining members without braces, which lets a test leave one out or break one.
  std::string request(const fs::path& wav, std::string_view rest = R"("threads":2,"backend":"Sherpa")") const {
    return "{\"wav\":\"" + wav.string() + "\"," + std::string(rest) + "}\n";
  }

  // Runs the worker entry with `input` on its standard input; its output lines.
  std::string run(std::vector<std::string> args, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A thread feeds the input so that a request as large as the pipe cannot block the test before
    // the worker reads.
    std::thread feed([w = in[1], input] {
      (void)core::fs::write_all(w, input);
      ::close(w);
    });
    // Counted afresh for each run, so a test that checks it after several runs learns about the
    // last one only.
    engine_runs_ = 0;
    // The engine answers with a fixed error text, so output equal to kRan shows that the request
    // passed the checks and the engine was called.
    const sp::DiarizationEngine engine = [this](const sp::EngineRun& run) -> sp::Event {
      ++engine_runs_;
      last_run_ = run;
      return sp::ResultEvent{std::string("engine ran")};
    };
    written_ = sp::run_worker_main(args, engine, in[0], out[1], false);
    ::close(out[1]);
    // Joined while the read end is still open: closing that first could raise SIGPIPE in the
    // feeder when the worker refuses its arguments without reading.
    feed.join();
    ::close(in[0]);
    // The output is collected only after the worker returned, so it must fit in the pipe. The
    // write end is closed by now, which is what lets the read loop reach its end.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    return got;
  }
  std::string run(const std::string& input) { return run({models().string(), data().string()}, input); }

  vtest::TempDir tmp_;
  fs::path root_;
  int engine_runs_ = 0;
  sp::EngineRun last_run_;
  bool written_ = false;
};

constexpr std::string_view kRan = "{\"Result\":{\"Err\":\"engine ran\"}}\n";
std::string failure(std::string_view kind) { return "{\"Failure\":\"" + std::string(kind) + "\"}\n"; }

TEST_F(WorkerMode, RunsTheEngineOnACheckedRequest) {
  EXPECT_EQ(run(request(wav())), kRan);
  EXPECT_TRUE(written_);
  EXPECT_EQ(last_run_.wav, wav());
  EXPECT_EQ(last_run_.request.threads, 2);
  EXPECT_FALSE(last_run_.request.speaker_count);
  // A null speaker count is accepted like an absent one, and 8 and 1 are the outermost thread
  // counts allowed.
  EXPECT_EQ(run(request(wav(), R"("speaker_count":null,"threads":8,"backend":"Sherpa")")), kRan);
  EXPECT_EQ(run(request(wav(), R"("speaker_count":3,"threads":1,"backend":"Sherpa")")), kRan);
  EXPECT_EQ(last_run_.request.speaker_count, 3);
}

TEST_F(WorkerMode, RefusesBadArgumentsBeforeReadingTheRequest) {
  EXPECT_EQ(run({}, ""), failure("InvalidRequest"));
  EXPECT_EQ(run({"relative", data().string()}, ""), failure("PathRejected"));
  EXPECT_EQ(run({(root_ / "none").string(), data().string()}, ""), failure("PathRejected"));
  EXPECT_EQ(run({models().string()}, ""), failure("InvalidRequest"));
  // The data root exists here but is a file, not a folder.
  EXPECT_EQ(run({models().string(), wav().string()}, ""), failure("PathRejected"));
  // The request is a good one, so the extra argument alone causes the refusal.
  EXPECT_EQ(run({models().string(), data().string(), "x"}, request(wav())), failure("InvalidRequest"));
  EXPECT_EQ(engine_runs_, 0);
}

TEST_F(WorkerMode, ReadsARequestOfAtMost64KiB) {
  // Padded with spaces inside the object to exactly 65,536 bytes with its newline.
  std::string line = request(wav());
  // Spaces after the opening brace are legal JSON, so the line grows to the limit without changing
  // its meaning; one more space makes 65,537 bytes and the size alone is refused.
  line.insert(1, std::string(sp::kMaxRequestLine - line.size(), ' '));
  ASSERT_EQ(line.size(), sp::kMaxRequestLine);
  EXPECT_EQ(run(line), kRan);
  line.insert(1, " ");
  EXPECT_EQ(run(line), failure("RequestLimit"));
  EXPECT_EQ(run(request(wav()).substr(0, 20)), failure("InvalidRequest"));  // input closed mid-line
  EXPECT_EQ(run("not json\n"), failure("InvalidRequest"));
  EXPECT_EQ(run("{\"wav\":\"" + wav().string() + "\",\"backend\":\"Sherpa\"}\n"), failure("InvalidRequest"));
}

TEST_F(WorkerMode, RefusesThreadCountsOutsideOneToEight) {
  EXPECT_EQ(run(request(wav(), R"("threads":0,"backend":"Sherpa")")), failure("InvalidRequest"));
  EXPECT_EQ(run(request(wav(), R"("threads":9,"backend":"Sherpa")")), failure("InvalidRequest"));
}

TEST_F(WorkerMode, RefusesAudioOutsideUploadsOrNotNamedNormalized) {
  const fs::path outside = root_ / "normalized.wav";
  std::ofstream(outside) << "RIFF";
  fs::create_directories(data() / "uploads" / "m2");
  // The link has the right name in the right folder, but it resolves to a file outside uploads.
  fs::create_symlink(outside, data() / "uploads" / "m2" / "normalized.wav");
  std::ofstream(data() / "uploads" / "m1" / "other.wav") << "RIFF";
  // A folder with the expected file name, to show that the name alone is not enough.
  fs::create_directories(data() / "uploads" / "m3" / "normalized.wav");
  for (const fs::path& p : {data() / "uploads" / "m2" / "normalized.wav", data() / "uploads" / "m1" / "other.wav",
                            data() / "uploads" / "m3" / "normalized.wav", data() / "uploads" / "m9" / "normalized.wav",
                            fs::path("uploads/m1/normalized.wav")})
    EXPECT_EQ(run(request(p)), failure("PathRejected")) << p;
  // A model tree that leaves the model root.
  fs::create_directories(root_ / "elsewhere");
  // The recording is a good one here, so the refusal comes from the model folder's link.
  fs::create_symlink(root_ / "elsewhere", models() / "models");
  EXPECT_EQ(run(request(wav())), failure("PathRejected"));
  EXPECT_EQ(engine_runs_, 0);
}

TEST_F(WorkerMode, TheHelperBackendNeedsItsPlatform) {
  // Not a group leader here, and no macOS version on this system either way.
  EXPECT_EQ(run(request(wav(), R"("threads":2,"backend":"DiarizeHelper")")), failure("InvalidRequest"));
}

TEST_F(WorkerMode, ClosingStandardInputEndsTheWorkerAtOnce) {
  // The fake engine sleeps 30 s; the lifeline ends the worker long before.
  std::ofstream(data() / "engine.json") << R"({"sleep_ms":30000})";
  core::process::SpawnOptions o;
  o.program = SPEAKER_WORKER_PROBE;
  o.args = {"--speaker-inference-worker", models().string(), data().string()};
  o.stdin_mode = core::process::Stdio::Pipe;
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_stdin(request(wav()), std::chrono::seconds(5)));
  // Gives the worker time to take the request and enter the engine's sleep, so that closing its
  // input interrupts a running engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child->close_stdin();
  auto status = child->wait(std::chrono::seconds(10));
  // The outer check is that waiting worked, the inner one that the worker ended within the 10 s,
  // well short of the engine's 30 s.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 1);
}

}  // namespace

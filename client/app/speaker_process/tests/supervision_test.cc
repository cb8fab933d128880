// The parent's deadlines and its reader of the worker's stream: limits, grammar and terminal
// events, read from a real pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "speaker_process/line_reader.h"
#include "speaker_process/supervision.h"

namespace sp = speaker_process;
using namespace std::chrono_literals;
using Mono = core::Clock::MonoTime;

namespace {

// Instants are built by hand from a base of 1000 s, so at(299s) is 299 s after kSpawn and the
// deadline checks need no real waiting.
Mono at(std::chrono::seconds s) { return Mono(std::chrono::seconds(1000) + s); }
const Mono kSpawn = at(0s);

TEST(SpeakerDeadlines, FollowTheDurationWithinTheirBounds) {
  struct Case {
    double duration;
    bool helper;
    std::chrono::seconds overall, pre_count;
    std::optional<std::chrono::seconds> startup;
  };
  // The rows fit an overall bound of twice the duration plus 300 s, capped at 21,600 s: 4000 gives
  // 8300 and 20000 would give 40,300. The pre-count bound is a quarter of the duration held
  // between 300 s and 2700 s, so 20000/4 = 5000 becomes 2700. With a helper the pre-count bound
  // equals the overall one and a start-up bound of 60 s is added.
  const Case cases[] = {
      {600, false, 1500s, 300s, std::nullopt},     // 600/4 = 150 is raised to 300
      {20000, false, 21600s, 2700s, std::nullopt},  // not 40,300
      {0, false, 300s, 300s, std::nullopt},
      {4000, false, 8300s, 1000s, std::nullopt},
      {600, true, 1500s, 1500s, 60s},
  };
  for (const auto& c : cases) {
    const auto d = sp::compute_deadlines(kSpawn, c.duration, c.helper);
    EXPECT_EQ(d.overall, at(c.overall)) << c.duration;
    EXPECT_EQ(d.pre_count, at(c.pre_count)) << c.duration;
    EXPECT_EQ(d.startup.has_value(), c.startup.has_value());
    if (c.startup) {
      EXPECT_EQ(*d.startup, at(*c.startup));
    }
  }
}

TEST(SpeakerDeadlines, StartUpThenStallThenOverall) {
  sp::SupervisionState sherpa(sp::compute_deadlines(kSpawn, 600, false));
  // A bound has passed at its own instant, not after it: 299 s is still fine and 300 s already
  // fails.
  EXPECT_EQ(sherpa.passed(at(299s)), std::nullopt);
  EXPECT_EQ(sherpa.passed(at(300s)), sp::FailureKind::PreCountStall);
  // A first count replaces the pre-count bound by a stall bound that runs from the count: 299 +
  // 300 = 599 s, which the next two checks straddle.
  EXPECT_EQ(sherpa.accept_progress(at(299s), 1, 4), std::nullopt);
  EXPECT_EQ(sherpa.passed(at(598s)), std::nullopt);
  EXPECT_EQ(sherpa.passed(at(599s)), sp::FailureKind::NoProgress);
  // Taking the pending count also empties it, so the second call finds nothing until another count
  // is accepted.
  EXPECT_EQ(sherpa.take_pending(), (std::pair<int32_t, int32_t>{1, 4}));
  EXPECT_EQ(sherpa.take_pending(), std::nullopt);
  // Without a helper there is no start-up deadline to end, so a ready notice is invalid output
  // even at a time when no bound has passed.
  EXPECT_EQ(sherpa.accept_helper_ready(at(10s)), sp::FailureKind::InvalidOutput);

  // The stall bound only counts while it is earlier than the overall one.
  sp::SupervisionState zero(sp::compute_deadlines(kSpawn, 0, false));
  // With a duration of 0 both bounds fall at 300 s, and the tie is reported as the overall
  // deadline rather than as a stall.
  EXPECT_EQ(zero.passed(at(300s)), sp::FailureKind::Deadline);

  sp::SupervisionState helper(sp::compute_deadlines(kSpawn, 600, true));
  // passed() only asks and does not latch its answer: after this failure at 60 s the state still
  // accepts a ready notice stamped 59 s, and the same question at 60 s then finds nothing.
  EXPECT_EQ(helper.passed(at(60s)), sp::FailureKind::StartupDeadline);
  EXPECT_EQ(helper.accept_helper_ready(at(59s)), std::nullopt);
  EXPECT_EQ(helper.passed(at(60s)), std::nullopt);
  EXPECT_EQ(helper.accept_helper_ready(at(61s)), sp::FailureKind::InvalidOutput);  // a second one
  // The helper's pre-count bound is 1500 s as well, so without a single count the run reports the
  // overall deadline and no stall.
  EXPECT_EQ(helper.passed(at(1500s)), sp::FailureKind::Deadline);
}

struct Read {
  std::vector<sp::Event> events;
  // Only the last event is looked at, so a failure is found only where it ends the stream; one
  // followed by another event would read as none.
  std::optional<sp::Failure> failure() const {
    if (events.empty()) return std::nullopt;
    if (const auto* f = std::get_if<sp::FailureEvent>(&events.back())) return f->failure;
    return std::nullopt;
  }
  bool result() const { return !events.empty() && std::holds_alternative<sp::ResultEvent>(events.back()); }
};

// Runs the reader on a pipe that carries `bytes` and then closes.
Read read_stream(std::string bytes, bool helper = false, std::shared_ptr<sp::SupervisionState> state = nullptr,
                 const core::Clock& clock = core::real_clock()) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer needs its own thread because a pipe holds far less than the streams of up to 20 MiB
  // used here: writing them before the reader starts would block for good.
  std::thread writer([w = fds[1], bytes = std::move(bytes)] {
    // The reader may stop and close its end first (a limit, a stall): the write then fails
    // instead of ending the test with SIGPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // The mask covers this thread alone, and SIGPIPE is raised in the thread that writes, so
    // blocking it here is enough to turn the signal into a write error.
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    (void)core::fs::write_all(w, bytes);
    ::close(w);
  });
  // The default state starts at the real clock's present instant to match the default `clock`. A
  // test that passes its own clock has to pass a state built on the same time line, or the
  // deadlines would be compared with unrelated instants.
  if (!state) state = std::make_shared<sp::SupervisionState>(sp::compute_deadlines(core::real_clock().mono_now(), 600, helper));
  sp::EventQueue queue(1024);
  // The reader runs to its end on this thread before the first pop, so the queue has to take all
  // of a stream's events with nobody emptying it.
  sp::read_worker_events(fds[0], *state, queue, helper, clock);
  // The join relies on the reader having closed its end when it stopped early: with the read end
  // open and the pipe full, the writer would never return.
  writer.join();
  Read out;
  // The queue hands out batches; they are joined in the order popped, so indexes into `events`
  // follow the order of the stream.
  while (auto batch = queue.try_pop())
    for (auto& e : *batch) out.events.push_back(std::move(e));
  return out;
}

// An Err result still counts as a result, a proper terminal event, so streams that end with this
// line make result() true. It is 23 bytes long with its newline, which the total limit below
// depends on.
constexpr std::string_view kErr = "{\"Result\":{\"Err\":\"x\"}}\n";
std::string begin(std::string_view s) { return "{\"Stage\":[\"Begin\",\"" + std::string(s) + "\",{}]}\n"; }
std::string end(std::string_view s) { return "{\"Stage\":[\"End\",\"" + std::string(s) + "\",{}]}\n"; }
std::string detail(std::string_view s) { return "{\"Stage\":[\"Detail\",\"" + std::string(s) + "\",{}]}\n"; }
std::string progress(int c, int t) { return "{\"Progress\":[" + std::to_string(c) + "," + std::to_string(t) + "]}\n"; }

TEST(SpeakerEventReader, EnforcesTheStreamGrammar) {
  const std::string inference = begin("diarizer-inference");
  struct Case {
    std::string name;
    std::string stream;
    std::optional<sp::FailureKind> failure;  // none: a result
  };
  // The two ways of ending early differ: input that stops inside a line is invalid output, while
  // input that stops after a whole line but before a terminal event is an unexpected exit.
  // Repeating a count, as with 1 of 3 twice, is allowed; changing the total is not.
  const std::vector<Case> cases = {
      {"a plain result", std::string(kErr), std::nullopt},
      {"stages and progress", begin("vad") + end("vad") + inference + progress(1, 3) + progress(1, 3) + progress(3, 3) +
                                  end("diarizer-inference") + detail("speakers") + std::string(kErr),
       std::nullopt},
      {"a detail of a stage not open", detail("cluster-merge") + std::string(kErr), std::nullopt},
      {"a line after the result", std::string(kErr) + detail("vad"), sp::FailureKind::InvalidOutput},
      {"an end without its begin", end("vad") + std::string(kErr), sp::FailureKind::InvalidOutput},
      {"a begin while another is open", begin("vad") + begin("speakers"), sp::FailureKind::InvalidOutput},
      {"an unknown stage", begin("lunch"), sp::FailureKind::InvalidOutput},
      {"progress outside inference", progress(1, 2), sp::FailureKind::InvalidOutput},
      {"progress of zero", inference + progress(0, 2), sp::FailureKind::InvalidOutput},
      {"progress above its total", inference + progress(3, 2), sp::FailureKind::InvalidOutput},
      {"a changed total", inference + progress(1, 2) + progress(2, 3), sp::FailureKind::InvalidOutput},
      {"a ready notice on the in-process backend", inference + "{\"HelperReady\":7}\n", sp::FailureKind::InvalidOutput},
      {"a line that is not JSON", "hello\n", sp::FailureKind::InvalidOutput},
      {"a last line without its newline", "{\"Result\":{\"Err\":\"x\"}}", sp::FailureKind::InvalidOutput},
      {"the end before a terminal event", begin("vad"), sp::FailureKind::UnexpectedExit},
      {"a failure is passed on", "{\"Failure\":\"PathRejected\"}\n", sp::FailureKind::PathRejected},
  };
  for (const auto& c : cases) {
    const Read r = read_stream(c.stream);
    if (!c.failure) {
      EXPECT_TRUE(r.result()) << c.name;
    } else {
      // The assertion stops the test before the next line dereferences an empty failure.
      ASSERT_TRUE(r.failure()) << c.name;
      EXPECT_EQ(*r.failure(), sp::Failure(*c.failure)) << c.name;
    }
  }
}

TEST(SpeakerEventReader, KeepsOnlyTheLatestCountAndNeverQueuesProgress) {
  auto state = std::make_shared<sp::SupervisionState>(sp::compute_deadlines(core::real_clock().mono_now(), 600, false));
  // The counts go 2, 4, 3: the step back to 3 is no grammar error, but it does not lower the
  // pending count, which stays at 4 of 5.
  const Read r = read_stream(begin("diarizer-inference") + progress(2, 5) + progress(4, 5) + progress(3, 5) +
                                 end("diarizer-inference") + std::string(kErr),
                             false, state);
  EXPECT_EQ(r.events.size(), 3u);  // Begin, End, Result
  EXPECT_EQ(state->take_pending(), (std::pair<int32_t, int32_t>{4, 5}));
}

TEST(SpeakerEventReader, AHelperReadyNoticeEndsTheStartUpDeadlineOnce) {
  const std::string inference = begin("diarizer-inference");
  // The same notice is refused on the in-process backend; here the `helper` flag passed as true
  // makes it valid, and the run goes on to its result.
  EXPECT_TRUE(read_stream(inference + "{\"HelperReady\":7}\n" + end("diarizer-inference") + std::string(kErr), true).result());
  EXPECT_EQ(*read_stream(inference + "{\"HelperReady\":7}\n{\"HelperReady\":7}\n", true).failure(),
            sp::Failure(sp::FailureKind::InvalidOutput));
}

TEST(SpeakerEventReader, RefusesALineOrAStreamOverItsLimit) {
  // One line of 16 MiB + 1 byte with its newline.
  std::string line = "{\"Result\":{\"Err\":\"" + std::string(sp::kWorkerMaxLine - 22 + 1, 'x') + "\"}}\n";
  ASSERT_EQ(line.size(), sp::kWorkerMaxLine + 1);
  EXPECT_EQ(*read_stream(line).failure(), sp::Failure(sp::FailureKind::OutputLimit));
  // Exactly 16 MiB reads.
  line.erase(20, 1);
  EXPECT_TRUE(read_stream(line).result());

  // 20 MiB + 1 over all lines: details of 1 MiB each, then a result that crosses the total.
  const std::string filler = "{\"Stage\":[\"Detail\",\"vad\",{\"x\":\"";
  // Each detail is padded to exactly 1 MiB: the 5 bytes taken off are the closing quote, three
  // brackets and the newline.
  const size_t per_line = 1u << 20;
  std::string one = filler + std::string(per_line - filler.size() - 5, 'y') + "\"}]}\n";
  ASSERT_EQ(one.size(), per_line);
  std::string stream;
  // Twenty details fill the 20 MiB exactly, so it is the result line after them that goes over.
  // Each line is well below the limit for one line, which leaves only the total to fail.
  for (int i = 0; i < 20; ++i) stream += one;
  EXPECT_EQ(*read_stream(stream + std::string(kErr)).failure(), sp::Failure(sp::FailureKind::OutputLimit));
  // Exactly 20 MiB in all reads: the last detail gives way to the result.
  stream.resize(stream.size() - per_line);
  // The last detail is shortened by the 23 bytes of kErr, so 19 full details, this one and the
  // result add up to 20 MiB exactly.
  std::string last = filler + std::string(per_line - filler.size() - 5 - kErr.size(), 'y') + "\"}]}\n";
  EXPECT_TRUE(read_stream(stream + last + std::string(kErr)).result());
}

// A fixed instant that counts how often it is read.
class CountingClock final : public core::Clock {
 public:
  explicit CountingClock(Mono now) : now_(now) {}
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  MonoTime mono_now() const override {
    reads_.fetch_add(1);
    return now_;
  }
  // Returns at once without moving the time, so code that waits on this clock never sees a
  // deadline come nearer.
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* = nullptr) const override { return true; }
  int64_t reads() const { return reads_.load(); }

 private:
  Mono now_;
  // Mutable because the count is raised inside the const mono_now().
  mutable std::atomic<int64_t> reads_{0};
};

TEST(SpeakerEventReader, AFastStreamArrivesWholeInOrderWithTheClockReadPerBlockNotPerLine) {
  // A step adds at most 84 bytes over its two lines, so the stream is about 1.6 MB. One clock read
  // per 1024 bytes then allows some 1600 reads, where a read for each line would need over 40,000.
  constexpr int kSteps = 20000;
  std::string stream = begin("diarizer-inference");
  for (int i = 1; i <= kSteps; ++i) {
    stream += progress(i, kSteps);
    stream += "{\"Stage\":[\"Detail\",\"speaker-embeddings\",{\"done\":" + std::to_string(i) + "}]}\n";
  }
  stream += end("diarizer-inference") + std::string(kErr);
  CountingClock clock(kSpawn + 10s);
  auto state = std::make_shared<sp::SupervisionState>(sp::compute_deadlines(kSpawn, 600, false));
  Read r = read_stream(stream, false, state, clock);
  ASSERT_EQ(r.events.size(), static_cast<size_t>(kSteps) + 3);  // Begin, the details, End, Result
  ASSERT_TRUE(r.result());
  // Begin sits at index 0 and progress is not queued, so detail i is event i.
  for (int i = 1; i <= kSteps; ++i) {
    auto* s = std::get_if<sp::StageEvent>(&r.events[static_cast<size_t>(i)]);
    ASSERT_NE(s, nullptr) << i;
    s->read_detail();
    // A missing "done" reads as 0, which equals no i, so a lost detail fails as surely as a
    // misplaced one.
    ASSERT_EQ(s->detail.value("done", 0), i) << "event " << i;
  }
  EXPECT_EQ(state->take_pending(), (std::pair<int32_t, int32_t>{kSteps, kSteps}));
  // Some 40,000 lines came in reads of up to 64 KiB each.
  EXPECT_LE(clock.reads(), static_cast<int64_t>(stream.size() / 1024));
  // The last count was taken at the block's instant: the stall bound runs from there.
  EXPECT_EQ(state->passed(kSpawn + 10s + 299s), std::nullopt);
  EXPECT_EQ(state->passed(kSpawn + 10s + 300s), sp::FailureKind::NoProgress);
}

TEST(SpeakerEventReader, AStallPassedAtACountEndsTheReaderThereWithWhatCameBeforeIt) {
  // 301 s after the spawn of a 600 s recording: the 300 s pre-count bound has passed.
  CountingClock late(kSpawn + 301s);
  auto state = std::make_shared<sp::SupervisionState>(sp::compute_deadlines(kSpawn, 600, false));
  // The bound is already past when Begin and the first detail are read, yet both are delivered: it
  // is the count 1 of 2 that makes the reader check the time and stop, and the result further on
  // is not reached.
  const Read r = read_stream(begin("diarizer-inference") + detail("speaker-embeddings") + progress(1, 2) +
                                 detail("speaker-clustering") + progress(2, 2) + std::string(kErr),
                             false, state, late);
  ASSERT_EQ(r.events.size(), 3u);  // Begin, the first detail, the failure
  EXPECT_EQ(std::get<sp::StageEvent>(r.events[1]).name, "speaker-embeddings");
  EXPECT_EQ(*r.failure(), sp::Failure(sp::FailureKind::PreCountStall));
  // The count that found the bound passed is not recorded, so no progress is left to show beside
  // the failure.
  EXPECT_EQ(state->take_pending(), std::nullopt);
}

}  // namespace

// The capture worker against a scripted capture library: which sources start and stop, the
// generations and claims of source changes, and the bounded queues.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "capture_callbacks/capture_callbacks.h"
#include "core/journal.h"
#include "recording/capture/capture_control.h"

namespace {

using namespace std::chrono_literals;
namespace cap = recording::capture;

// What the scripted library was asked, and how it answers.
struct Script {
  // Guards the fields below; the library functions run on the capture worker's thread while a test
  // reads and changes the script.
  std::mutex mu;
  // One condition serves starts, stops and the tests' own waits, each with a different predicate,
  // so wakers use notify_all; notify_one could wake a waiter whose condition still fails.
  std::condition_variable cv;
  std::map<std::string, std::string> start_errors;  // device id -> returned text
  // Device and handle of each start that got past start_errors, in order; a start answered with an
  // error text leaves no entry.
  std::vector<std::pair<std::string, uint64_t>> started;
  // Handles in the order their stops began; an entry does not mean that the stop has returned.
  std::vector<uint64_t> stopped;
  std::map<std::string, std::string> fail_at_start;  // device id -> failure reported while starting
  bool restart_answer = false;
  bool hold_starts = false;  // a start blocks until released
  int starts_waiting = 0;    // starts blocked by hold_starts
  bool hold_stops = false;   // a stop blocks (after it was counted) until released
} g_script;

// Null means the source started. An error goes back as a strdup copy, which pairs with the
// std::free in the fixture's free_string. The audio callback is left unnamed because tests feed
// audio through deliver_source_audio instead.
char* script_start(const char* device, int32_t, uint64_t handle, void (*)(uint64_t, const float*, int32_t, double),
                   void (*on_failure)(uint64_t, const char*, int32_t)) {
  std::unique_lock lock(g_script.mu);
  // With the gate open, the count goes up and down under one hold of the lock, so
  // wait_start_blocked sees a value above zero only while a start is really held.
  ++g_script.starts_waiting;
  g_script.cv.notify_all();
  g_script.cv.wait(lock, [] { return !g_script.hold_starts; });
  --g_script.starts_waiting;
  if (auto it = g_script.start_errors.find(device); it != g_script.start_errors.end()) return strdup(it->second.c_str());
  g_script.started.emplace_back(device, handle);
  if (auto it = g_script.fail_at_start.find(device); it != g_script.fail_at_start.end()) {
    // Copied before the unlock, because a test may clear the map as soon as the mutex is free.
    const std::string text = it->second;
    // The failure callback runs without the mutex, so whatever it leads to can enter the script's
    // functions again; the mutex is not recursive.
    lock.unlock();
    on_failure(handle, text.c_str(), 0);
  }
  return nullptr;
}
// Records the handle before it blocks, so a test can see that a stop has begun while its caller is
// still held inside it.
void script_stop(uint64_t handle) {
  std::unique_lock lock(g_script.mu);
  g_script.stopped.push_back(handle);
  g_script.cv.notify_all();
  g_script.cv.wait(lock, [] { return !g_script.hold_stops; });
}
// The gate is a reference into g_script and must change under the mutex; otherwise a waiter could
// check the old value, miss the notification and sleep on.
void release_script(bool& gate) {
  {
    std::lock_guard lock(g_script.mu);
    gate = false;
  }
  g_script.cv.notify_all();
}
bool script_restart(uint64_t) {
  std::lock_guard lock(g_script.mu);
  return g_script.restart_answer;
}

// Installs the scripted library around each test. Slot 0 is the microphone and slot 1 the system
// audio throughout.
class CaptureControlTest : public ::testing::Test {
 protected:
  // g_script outlives a single test, so the previous test's answers, lists and gates are cleared
  // before the library is installed.
  void SetUp() override {
    {
      std::lock_guard lock(g_script.mu);
      g_script.start_errors.clear();
      g_script.started.clear();
      g_script.stopped.clear();
      g_script.fail_at_start.clear();
      g_script.restart_answer = false;
      g_script.hold_starts = false;
      g_script.hold_stops = false;
    }
    lib_.free_string = [](char* s) { std::free(s); };
    lib_.source_start = script_start;
    lib_.source_stop = script_stop;
    lib_.source_restart = script_restart;
    recording::set_capture_library(&lib_);
    cap::reset_failures_for_tests();
  }
  // Opens both gates first: a test that ended early on a failed assertion may leave a worker
  // blocked in a start or stop, and it could not finish otherwise.
  void TearDown() override {
    release_script(g_script.hold_starts);
    release_script(g_script.hold_stops);
    recording::set_capture_library(nullptr);
    cap::reset_failures_for_tests();
  }
  // "off" opens no microphone. The system source uses the device "speakers", which is the key to
  // script its start error.
  core::Result<cap::CaptureControl> spawn(const std::string& mic, bool system) {
    return cap::spawn_capture_worker(mic, system, "speakers", sink_, "session-1");
  }
  // Waits (bounded) until a start is blocked in the library.
  bool wait_start_blocked() {
    std::unique_lock lock(g_script.mu);
    // The result is false when five seconds pass without a blocked start, so callers assert on it
    // instead of hanging.
    return g_script.cv.wait_for(lock, 5s, [] { return g_script.starts_waiting > 0; });
  }
  // Waits (bounded) until `handle` was stopped.
  bool wait_stopped_handle(uint64_t handle) {
    std::unique_lock lock(g_script.mu);
    return g_script.cv.wait_for(lock, 5s, [&] {
      return std::find(g_script.stopped.begin(), g_script.stopped.end(), handle) != g_script.stopped.end();
    });
  }
  // Requests a change and waits up to five seconds for the worker's answer. True means it was
  // carried out; the error text is stored only when the caller passes a pointer.
  bool change(const cap::CaptureControl& c, int slot, const std::string& device, bool recovery = false,
              std::string* error = nullptr) {
    auto ticket = cap::request_source_change(c, slot, device, true, recovery);
    EXPECT_TRUE(ticket);
    auto r = ticket->reply.wait(5s);
    if (!r && error) *error = r.error().message;
    return r.has_value();
  }
  // Zero means that the slot has no source. The worker changes this value from its own thread,
  // hence the lock.
  static uint64_t handle(const cap::CaptureControl& c, int slot) {
    std::lock_guard lock(c.shared()->mu);
    return c.shared()->current_handle[slot];
  }
  static uint64_t generation(const cap::CaptureControl& c, int slot) {
    std::lock_guard lock(c.shared()->mu);
    return c.shared()->generation[slot];
  }

  // Handed over by address in SetUp; TearDown puts null in its place before this member is
  // destroyed.
  recording::CaptureLibrary lib_;
  cap::AudioSink sink_ = std::make_shared<cap::AudioQueue>(64);
  runtime_journal::ScopedCapture journal_;
};

TEST_F(CaptureControlTest, NoSourcesStartsNothingAndDroppingTheControlEndsTheWorker) {
  {
    auto control = spawn("off", false);
    ASSERT_TRUE(control) << control.error().message;
    EXPECT_EQ(handle(*control, 0), 0u);
    EXPECT_EQ(handle(*control, 1), 0u);
  }
  // Dropping the control does not wait for the worker's journal entry, so this polls for about a
  // second at most: 500 rounds of 2 ms.
  for (int i = 0; i < 500 && journal_.sink().entries().empty(); ++i) std::this_thread::sleep_for(2ms);
  bool finished = false;
  for (const auto& e : journal_.sink().entries()) {
    finished |= e.event == "capture_worker_finished" && e.fields["outcome"] == "ok";
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(g_script.started.empty());
}

TEST_F(CaptureControlTest, AFailedMicrophoneEndsTheStartBeforeTheSystemSourceIsTried) {
  // A JSON error text: only its message part reaches the caller. The plain text used further down
  // arrives unchanged.
  g_script.start_errors["default"] = R"({"audio_control_error":"permission","message":"Allow the microphone."})";
  auto control = spawn("default", true);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message, "Allow the microphone.");
  EXPECT_TRUE(g_script.started.empty());

  // Second half: the microphone now starts and the system source fails, so the source already
  // running has to be stopped again.
  g_script.start_errors.clear();
  g_script.start_errors["speakers"] = "No system audio.";
  control = spawn("default", true);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message, "No system audio.");
  ASSERT_EQ(g_script.started.size(), 1u);
  EXPECT_TRUE(wait_stopped_handle(g_script.started[0].second));  // the microphone that had started
}

TEST_F(CaptureControlTest, AStartThatTakesLongIsWaitedForAndTheRecordingGetsItsSource) {
  g_script.hold_starts = true;
  core::ManualClock clock;
  // The spawn does not return until the source has started, so it runs on another thread while
  // this one works the clock and the gate.
  auto spawned = std::async(std::launch::async, [&] {
    return cap::spawn_capture_worker("default", false, "", sink_, "session-1", {.clock = &clock});
  });
  ASSERT_TRUE(wait_start_blocked());
  // The start is known to be blocked here, so the whole ten minutes fall inside it; a limit
  // measured on this clock would have run out.
  clock.advance(10min);  // the source takes ten minutes on the session's clock
  release_script(g_script.hold_starts);
  auto control = spawned.get();
  ASSERT_TRUE(control) << control.error().message;
  const uint64_t microphone = handle(*control, 0);
  EXPECT_NE(microphone, 0u);
  EXPECT_TRUE(cap::find_source(microphone));
  std::lock_guard lock(g_script.mu);
  EXPECT_EQ(std::count(g_script.stopped.begin(), g_script.stopped.end(), microphone), 0);
}

// A new source the worker does not install is stopped before the requester hears why.
TEST_F(CaptureControlTest, ARefusedNewSourceIsStoppedBeforeTheAnswer) {
  struct Case {
    const char* name;
    bool abandon;        // the requester gives the change up while the source starts
    bool fail_at_start;  // the source reports a failure before it is installed
    std::string answer;
  };
  const Case cases[] = {
      {"abandoned", true, false, "Audio source change was cancelled."},
      {"failed while starting", false, true, "The microphone was unplugged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = spawn("default", false);
    ASSERT_TRUE(control);
    const uint64_t old_source = handle(*control, 0);
    // The failure is reported from inside the start call, after the gate opens and before the
    // start returns, so the worker cannot have installed the source yet.
    if (c.fail_at_start) g_script.fail_at_start["usb-mic"] = c.answer;
    g_script.hold_starts = true;
    auto ticket = cap::request_source_change(*control, 0, "usb-mic", true, false);
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(wait_start_blocked());
    if (c.abandon) {
      // The exchange succeeds only while the claim is still open, which shows that the worker has
      // not taken the change up before the requester leaves it.
      uint8_t open = cap::kClaimOpen;
      ASSERT_TRUE(ticket->claim->compare_exchange_strong(open, cap::kClaimAbandoned));
    }
    uint64_t fresh = 0;
    {
      std::unique_lock lock(g_script.mu);
      // Both gates change under one hold of the lock. If starts were released first, the refused
      // source's stop could pass through before the stop gate closed.
      g_script.hold_stops = true;
      g_script.hold_starts = false;
      g_script.cv.notify_all();
      ASSERT_TRUE(g_script.cv.wait_for(lock, 5s, [&] {
        for (const auto& [device, h] : g_script.started)
          if (device == "usb-mic") fresh = h;
        return fresh != 0 && std::count(g_script.stopped.begin(), g_script.stopped.end(), fresh) > 0;
      }));
    }
    // Its stop has begun and has not returned: no answer yet.
    auto early = ticket->reply.wait(0ns);
    EXPECT_FALSE(early) << "answered before the new source was stopped";
    EXPECT_FALSE(cap::find_source(fresh)) << "unregistered before it is stopped";
    release_script(g_script.hold_stops);
    auto answer = ticket->reply.wait(5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.answer);
    EXPECT_EQ(handle(*control, 0), old_source) << "the old source stays";
    g_script.fail_at_start.clear();
  }
}

TEST_F(CaptureControlTest, AtTheEndBothSourcesLeaveTheRegistryBeforeEitherIsStopped) {
  uint64_t microphone = 0, system = 0;
  {
    auto control = spawn("default", true);
    ASSERT_TRUE(control);
    microphone = handle(*control, 0);
    system = handle(*control, 1);
    // Declared after the control, so it is destroyed first: the mutex is free again when the
    // control goes and the worker begins to stop its sources.
    std::lock_guard lock(g_script.mu);
    g_script.hold_stops = true;
  }
  // From here the microphone's stop is held inside the library, which freezes the worker between
  // the two stops for the checks below.
  ASSERT_TRUE(wait_stopped_handle(microphone));
  EXPECT_FALSE(cap::find_source(microphone));
  EXPECT_FALSE(cap::find_source(system)) << "still registered while the microphone stops";
  {
    std::lock_guard lock(g_script.mu);
    EXPECT_EQ(std::count(g_script.stopped.begin(), g_script.stopped.end(), system), 0) << "the microphone first";
  }
  release_script(g_script.hold_stops);
  EXPECT_TRUE(wait_stopped_handle(system));
}

TEST_F(CaptureControlTest, ReplacementsMoveTheHandleAndGenerationAndOldAudioStopsCounting) {
  auto control = spawn("default", false);
  ASSERT_TRUE(control);
  const uint64_t first = handle(*control, 0);
  // Keeping the entry lets the test deliver audio for this source after it has left the registry,
  // as a late callback would.
  auto first_entry = cap::find_source(first);
  ASSERT_TRUE(first_entry);
  cap::deliver_source_audio(*first_entry, {0.1f}, 48000);
  auto chunk = sink_->try_pop();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(cap::is_current_generation(*control, 0, chunk->generation));

  ASSERT_TRUE(change(*control, 0, "usb-mic"));
  const uint64_t second = handle(*control, 0);
  ASSERT_TRUE(change(*control, 0, "headset"));
  EXPECT_EQ(generation(*control, 0), 2u);
  // The chunk keeps the generation it was delivered under, so audio accepted before a switch can
  // still be told apart after it has been popped.
  EXPECT_FALSE(cap::is_current_generation(*control, 0, chunk->generation));
  // The first and the second source, each after its switch.
  EXPECT_TRUE(wait_stopped_handle(first));
  // A replacement is answered without waiting for the old source's stop, so these checks wait. The
  // stop_source test below can look at once.
  EXPECT_TRUE(wait_stopped_handle(second));
  cap::deliver_source_audio(*first_entry, {0.2f}, 48000);
  EXPECT_FALSE(sink_->try_pop()) << "audio of a replaced source is dropped";
  EXPECT_FALSE(cap::find_source(first));
  // The source installed last keeps running and stays registered.
  const uint64_t third = handle(*control, 0);
  EXPECT_TRUE(cap::find_source(third));
  std::lock_guard lock(g_script.mu);
  EXPECT_EQ(std::count(g_script.stopped.begin(), g_script.stopped.end(), third), 0);
}

TEST_F(CaptureControlTest, AStoppedSourceIsGoneUntilAChangeOpensItAgain) {
  auto control = spawn("default", true);
  ASSERT_TRUE(control);
  const uint64_t microphone = handle(*control, 0);
  const uint64_t system = handle(*control, 1);
  auto entry = cap::find_source(microphone);
  ASSERT_TRUE(entry);
  const uint64_t before = generation(*control, 0);

  EXPECT_TRUE(cap::stop_source(*control, 0));
  {
    // The list is the process's: sources of tests run before this one in the same process are in it.
    std::lock_guard lock(g_script.mu);
    EXPECT_EQ(std::count(g_script.stopped.begin(), g_script.stopped.end(), microphone), 1)
        << "stopped before the answer";
    EXPECT_EQ(std::count(g_script.stopped.begin(), g_script.stopped.end(), system), 0) << "system audio kept";
  }
  EXPECT_EQ(handle(*control, 0), 0u);
  EXPECT_EQ(handle(*control, 1), system);
  // The generation moves on a stop as well, so chunks queued before it no longer count as current.
  EXPECT_GT(generation(*control, 0), before);
  EXPECT_FALSE(cap::find_source(microphone));
  cap::deliver_source_audio(*entry, {0.1f}, 48000);
  EXPECT_FALSE(sink_->try_pop());

  // The same device again: a new source, not the stopped one.
  ASSERT_TRUE(change(*control, 0, "default"));
  const uint64_t reopened = handle(*control, 0);
  EXPECT_NE(reopened, 0u);
  EXPECT_NE(reopened, microphone);
  auto fresh = cap::find_source(reopened);
  ASSERT_TRUE(fresh);
  cap::deliver_source_audio(*fresh, {0.2f}, 48000);
  auto chunk = sink_->try_pop();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(cap::is_current_generation(*control, 0, chunk->generation));
}

TEST_F(CaptureControlTest, RecoveryRestartsTheMicrophoneInPlaceWhenTheLibraryCan) {
  auto control = spawn("default", false);
  ASSERT_TRUE(control);
  const uint64_t first = handle(*control, 0);
  // An in-place restart keeps the handle but still raises the generation, here to 1. When the
  // library declines, the same recovery request opens a new source, and the generation rises by
  // one more, to 2.
  g_script.restart_answer = true;
  ASSERT_TRUE(change(*control, 0, "default", true));
  EXPECT_EQ(handle(*control, 0), first);
  EXPECT_EQ(generation(*control, 0), 1u);
  g_script.restart_answer = false;
  ASSERT_TRUE(change(*control, 0, "default", true));
  EXPECT_NE(handle(*control, 0), first);
  EXPECT_EQ(generation(*control, 0), 2u);
  EXPECT_TRUE(wait_stopped_handle(first));
}

TEST_F(CaptureControlTest, AnAbandonedClaimIsCancelledAndAFullQueueRefusesAtOnce) {
  auto control = spawn("default", false);
  ASSERT_TRUE(control);
  const uint64_t first = handle(*control, 0);
  g_script.hold_starts = true;  // the worker blocks in the first change's start
  auto blocked = cap::request_source_change(*control, 0, "usb-mic", true, false);
  ASSERT_TRUE(blocked);
  // Gives the worker time to take the first change off the queue; left there, it would use one of
  // the four places filled next.
  std::this_thread::sleep_for(20ms);
  std::vector<cap::SourceChangeTicket> queued;
  // With one change in the worker's hands, these four fill the queue, and the fifth request is
  // refused on the spot with no ticket to wait for.
  for (int i = 0; i < 4; ++i) queued.push_back(*cap::request_source_change(*control, 1, "speakers", true, false));
  auto fifth = cap::request_source_change(*control, 0, "headset", true, false);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message, "Audio capture is unavailable.");

  uint8_t open = cap::kClaimOpen;
  ASSERT_TRUE(blocked->claim->compare_exchange_strong(open, cap::kClaimAbandoned));
  {
    std::lock_guard lock(g_script.mu);
    g_script.hold_starts = false;
  }
  g_script.cv.notify_all();
  auto answer = blocked->reply.wait(5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Audio source change was cancelled.");
  EXPECT_EQ(handle(*control, 0), first) << "the old source keeps running";
  // The outcomes do not matter here; each wait is bounded and lets the worker get through the
  // queued changes before the control is dropped.
  for (auto& t : queued) (void)t.reply.wait(5s);
}

TEST_F(CaptureControlTest, OnlyTheFirstFailureOfASourceIsQueuedAndTheOldestOfSeventeenIsDropped) {
  // No worker runs in this test: the shared state is built by hand, and the test itself chooses
  // which handle is current.
  auto shared = std::make_shared<cap::CaptureShared>();
  shared->enabled = {true, false};
  std::vector<cap::SourceEntry> entries;
  for (int i = 0; i < 17; ++i) {
    entries.push_back(cap::register_source(0, shared, sink_));
    cap::record_source_failure(entries.back(), "failure " + std::to_string(i), "device_changed");
    cap::record_source_failure(entries.back(), "second", "device_changed");
  }
  // Only the last source is current: every other queued failure is skipped.
  shared->current_handle[0] = entries[16].handle;
  // Failures whose handle is not the slot's current one are passed over, so the first text
  // returned is that of the newest source.
  EXPECT_EQ(cap::take_pending_failure(), "failure 16");
  EXPECT_EQ(cap::last_failure_kind(), "device_changed");
  EXPECT_EQ(cap::last_failure_slot(), 0);
  // The last source is still current, so its "second" would come out here if it had been queued;
  // the empty text shows that it was not.
  EXPECT_EQ(cap::take_pending_failure(), "");
  // The oldest of 17 was dropped: making the first current finds nothing of it.
  for (int i = 0; i < 17; ++i) cap::record_source_failure(entries[i], "again", "x");  // cells are full
  shared->current_handle[0] = entries[0].handle;
  EXPECT_EQ(cap::take_pending_failure(), "");
  // The registry is not part of this test's shared state, so the entries are taken out by hand.
  for (auto& e : entries) cap::unregister_source(e);
}

// Three known codes pass through unchanged, and a JSON "permission" gets its own code. The rest,
// including broken JSON and a known code in capitals, becomes audio_control_unavailable, so
// matching is case-sensitive.
TEST(ClassifyAudioControlError, Table) {
  for (auto [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"audio_control_timeout", "audio_control_timeout"},
           {"audio_control_stale", "audio_control_stale"},
           {"device_query_failed", "device_query_failed"},
           {R"({"audio_control_error":"permission","message":"m"})", "audio_control_permission"},
           {R"({"audio_control_error":"other"})", "audio_control_unavailable"},
           {"{not json", "audio_control_unavailable"},
           {"Device is gone", "audio_control_unavailable"},
           {"AUDIO_CONTROL_TIMEOUT", "audio_control_unavailable"}}) {
    EXPECT_EQ(recording::capture::classify_audio_control_error(text), code) << text;
  }
}

}  // namespace

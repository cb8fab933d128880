#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/uuid.h"
#include "diagnostics/zip_export.h"
#include "external_recorder/transport/bluetooth_bridge.h"
#include "shared_objects/diagnostics_writers.h"
#include "shared_objects/service_routines.h"
#include "shared_objects/service_slots.h"
#include "testing/json.h"

namespace shared_objects {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Runs `fn` on many threads at once and returns what each saw.
// Each thread writes a slot of its own: a std::vector<bool> would pack the answers into shared words.
template <class Fn>
auto on_many_threads(Fn fn) {
  using Seen = decltype(fn());
  struct Slot {
    Seen value{};
  };
  std::vector<Slot> slots(12);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < slots.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      slots[i].value = fn();
    });
  go = true;
  for (auto& t : threads) t.join();
  std::vector<Seen> seen;
  for (const Slot& slot : slots) seen.push_back(slot.value);
  return seen;
}

// The model storage root is stored once per process.
TEST(SharedSlots, TheStorageRootLookupFailsUntilTheFirstStoreWhichStays) {
  auto root = model_storage_root();
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message, kModelStorageNotInitialized);

  EXPECT_TRUE(set_model_storage_root("/data/one"));
  EXPECT_FALSE(set_model_storage_root("/data/two"));  // the first store stays
  EXPECT_EQ(*model_storage_root(), "/data/one");
}

TEST(SharedSlots, TaskWriterWithoutAThreadHoldsNoWriterAndAFullQueueJournalsTheDrop) {
  auto refuse = [](std::string, std::function<void()>) { return false; };
  EXPECT_EQ(TaskDiagnosticsWriter::start([] { return nullptr; }, refuse), nullptr);

  // A thread that never reads, so the queue fills.
  auto idle = [](std::string name, std::function<void()>) { return name == "task-diagnostics"; };
  auto writer = TaskDiagnosticsWriter::start([] { return nullptr; }, idle);
  ASSERT_NE(writer, nullptr);
  runtime_journal::ScopedCapture capture;
  const uint64_t pending_before = diagnostics::task_events_pending().load();
  for (size_t i = 0; i < kWriterQueueCapacity; ++i)
    EXPECT_TRUE(writer->enqueue({"t", "s", Value::object()}));
  EXPECT_EQ(diagnostics::task_events_pending().load(), pending_before + kWriterQueueCapacity);
  EXPECT_FALSE(writer->enqueue({"t", "s", Value::object()}));
  EXPECT_FALSE(writer->enqueue({"t", "s", Value::object()}));
  // A dropped event is no longer pending.
  EXPECT_EQ(diagnostics::task_events_pending().load(), pending_before + kWriterQueueCapacity);
  diagnostics::task_events_pending().fetch_sub(kWriterQueueCapacity);  // this writer never drains
  auto dropped = capture.sink().events_named("task_event_dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].module, "chain");
  EXPECT_EQ(dropped[0].fields.at("stage"), "diagnostics");
  EXPECT_EQ(dropped[0].fields.at("reason_code"), "writer_queue_full");
  EXPECT_EQ(dropped[1].fields.at("count"), 2);
  EXPECT_EQ(writer->dropped(), 2u);
}

// An event is built when it is recorded: a task id that is no UUID gives none (so it takes no
// slot and moves no counter), and the record holds the time of the call. Every failed write is
// journalled, not only the first.
TEST(SharedSlots, TaskEventsAreBuiltWhenRecordedAndEveryFailedWriteIsJournalled) {
  const core::ManualClock clock(core::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_FALSE(task_event("not-a-task", "task", Value::object(), clock));
  const std::string task = core::new_uuid_v4();
  auto event = task_event(task, "task", Value::object(), clock);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->record["captured_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(event->record["event_type"], "task");

  struct Failing final : TaskEventBody {
    core::Status write(const TaskEvent&) override { return core::fail("disk full"); }
  };
  static auto* body = new Failing();  // the detached writer thread outlives the test
  auto writer = TaskDiagnosticsWriter::start([] { return body; });
  ASSERT_NE(writer, nullptr);
  runtime_journal::ScopedCapture capture;
  ASSERT_TRUE(writer->enqueue(*event));
  ASSERT_TRUE(writer->enqueue(*event));
  ASSERT_TRUE(writer->close_and_wait(10s));
  const auto failed = capture.sink().events_named("task_event_dropped");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    EXPECT_EQ(f.fields.at("reason_code"), "task_write_failed");
    EXPECT_EQ(f.fields.at("task_id"), task);
    EXPECT_EQ(f.fields.at("writable"), false);
  }
}

// A writer body that holds every write until the test releases it.
struct HeldBody final : TaskEventBody {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int writes = 0;
  core::Status write(const TaskEvent&) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++writes;
    return {};
  }
};

// The pending count falls only once the writer has handled the event, so an export that waits
// for zero sees it on disk.
TEST(SharedSlots, TaskEventsStayPendingUntilTheWriterHandledThem) {
  static auto* body = new HeldBody();  // the detached writer thread outlives the test
  auto writer = TaskDiagnosticsWriter::start([] { return body; });
  ASSERT_NE(writer, nullptr);
  const uint64_t before = diagnostics::task_events_pending().load();
  ASSERT_TRUE(writer->enqueue({"t", "s", Value::object()}));
  ASSERT_TRUE(writer->enqueue({"t", "s", Value::object()}));
  EXPECT_EQ(diagnostics::task_events_pending().load(), before + 2);
  {
    std::lock_guard lock(body->mu);
    body->release = true;
  }
  body->cv.notify_all();
  for (int i = 0; i < 5000 && diagnostics::task_events_pending().load() != before; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(diagnostics::task_events_pending().load(), before);
  std::lock_guard lock(body->mu);
  EXPECT_EQ(body->writes, 2);
}

// At exit the writer is closed and given a bounded while: it writes what was queued, then ends;
// a body that is stuck does not hold the exit beyond the bound.
TEST(SharedSlots, ClosingTheTaskWriterDrainsItsQueueWithinTheBound) {
  static auto* body = new HeldBody();  // the detached writer thread outlives the test
  std::atomic<int> first_writes{0};
  auto writer = TaskDiagnosticsWriter::start([] { return body; }, start_named_thread, [&] { ++first_writes; });
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->enqueue({"t", "s", Value::object()}));
  EXPECT_FALSE(writer->close_and_wait(20ms));
  EXPECT_FALSE(writer->enqueue({"t", "s", Value::object()}));  // closed: refused
  {
    std::lock_guard lock(body->mu);
    body->release = true;
  }
  body->cv.notify_all();
  EXPECT_TRUE(writer->close_and_wait(10s));
  std::lock_guard lock(body->mu);
  EXPECT_EQ(body->writes, 3);
  EXPECT_EQ(first_writes.load(), 1);
}

TEST(SharedSlots, SetOnceValueKeepsTheFirstStore) {
  EXPECT_FALSE(local_model_data_root().has_value());
  auto results = on_many_threads([] {
    return set_local_model_data_root(
        "/w/" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);
  auto first = local_model_data_root();
  EXPECT_FALSE(set_local_model_data_root("/later"));
  EXPECT_EQ(local_model_data_root(), first);
}

TEST(SharedSlots, DownloadStateStartsEmpty) {
  whisper_download_state().with([](WhisperDownloadState& s) {
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.received_bytes, 0u);
    EXPECT_FALSE(s.error.has_value());
  });
}

TEST(SharedSlots, BluetoothBridgeIsCreatedOnceAndKeepsTheCaptureLibraryError) {
  using namespace external_recorder::transport;
  runtime_journal::ScopedCapture capture;
  auto seen = on_many_threads([] { return &shared_bluetooth_bridge(); });
  for (auto* b : seen) EXPECT_EQ(b, seen[0]);
  ASSERT_TRUE(seen[0]->create_error.has_value());  // no capture library is bound in this process
  EXPECT_TRUE(seen[0]->create_error->message.starts_with("Could not load the capture library: "))
      << seen[0]->create_error->message;
  EXPECT_EQ(shared_bluetooth_bridge_if_created(), seen[0]);
  auto failed = capture.sink().events_named("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].module, "app");
  EXPECT_EQ(failed[0].fields.at("stage"), "recorder");
  EXPECT_FALSE(failed[0].fields.contains("error"));  // the message never reaches the journal

  struct Creator final : BluetoothBridgeCreator {
    core::Status create(uint64_t handle) override {
      handles.push_back(handle);
      return {};
    }
    std::vector<uint64_t> handles;
  } creator;
  auto bridge = make_bluetooth_bridge(creator);
  EXPECT_EQ(creator.handles, std::vector<uint64_t>{kBluetoothBridgeHandle});
  EXPECT_FALSE(bridge->create_error.has_value());
  EXPECT_TRUE(bridge->waiting.empty());
}

TEST(SlowSourceTest, FollowsTheObservationWindowAndHalfTheReferenceRate) {
  const core::Clock::MonoTime t0{};
  auto probe = [&](std::optional<std::string> source) {
    return asset_download::SlowSourceProbe{std::move(source), 1000.0, 2s, t0, 100};
  };
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::chrono::nanoseconds elapsed;
    uint64_t bytes_now;
    bool slow;
  };
  const Case cases[] = {
      {"inside the observation window, even at zero rate", "hf", 1999ms, 100, false},
      {"no source reference", std::nullopt, 10s, 100, false},
      {"just below half the reference", "hf", 2s, 100 + 999, true},
      {"exactly half the reference", "hf", 2s, 100 + 1000, false},
      {"fewer bytes than at the start count as none", "hf", 2s, 50, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asset_download::source_too_slow(probe(c.source), t0 + c.elapsed, c.bytes_now), c.slow)
        << c.name;

  // An elapsed time of 0.5 ms is divided as 1 ms: 1 byte -> 1000 B/s, not 2000 B/s.
  asset_download::SlowSourceProbe tiny{"hf", 2001.0, 0ns, t0, 0};
  EXPECT_TRUE(asset_download::source_too_slow(tiny, t0 + 500us, 1));
  tiny.reference_rate = 2000.0;
  EXPECT_FALSE(asset_download::source_too_slow(tiny, t0 + 500us, 1));
}

TEST(SlowSourceTest, ReadsTheCallingThreadsProgress) {
  EXPECT_EQ(asset_download::thread_received_bytes(), 0u);
  asset_download::set_thread_received_bytes(42);
  EXPECT_EQ(asset_download::thread_received_bytes(), 42u);
  std::thread([] { EXPECT_EQ(asset_download::thread_received_bytes(), 0u); }).join();
  asset_download::set_thread_received_bytes(std::nullopt);
}

TEST(EligibleMemos, KeepsIdleMemosWithSourcesThatPassBothChecks) {
  auto memos = vtest::json(R"([
    {"id":"a","status":"ready","source_path":"/a.wav"},
    {"id":"busy","status":"transcribing","source_path":"/b.wav"},
    {"id":"Busy-case","status":"Queued","source_path":"/c.wav"},
    {"id":"nosrc","status":"ready"},
    {"id":"numsrc","source_path":5},
    {"id":"filtered","source_path":"/f.wav","hidden":true},
    {"id":"merged-gone","source_path":"/m.wav"},
    {"id":"z","source_path":"/z.wav"}])")
                   .get<std::vector<Value>>();
  auto field_test = [](const Value& m) { return !m.contains("hidden"); };
  auto merge_check = [](const Value& m) -> core::Result<ask_ai_media::MergeSourceVerdict> {
    return m.at("id") == "merged-gone" ? ask_ai_media::MergeSourceVerdict::drop
                                       : ask_ai_media::MergeSourceVerdict::keep;
  };
  auto kept = ask_ai_media::eligible_memos(memos, field_test, merge_check);
  ASSERT_TRUE(kept.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *kept) ids.push_back(m.at("id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "Busy-case", "z"}));

  auto failing = [](const Value&) -> core::Result<ask_ai_media::MergeSourceVerdict> {
    return core::fail("db locked");
  };
  EXPECT_EQ(ask_ai_media::eligible_memos(memos, field_test, failing).error().message, "db locked");
  EXPECT_EQ(
      ask_ai_media::eligible_memos(core::fail("Record not found"), field_test, merge_check).error().message,
      "Record not found");
}

}  // namespace
}  // namespace shared_objects

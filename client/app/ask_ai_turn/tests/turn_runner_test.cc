/*
 * Runs whole turns through run_turn_task with a small function standing in for the model, and
 * checks the events sent and the trace written. The fixture's run() puts a chat entry in the queue
 * and hands it over with the answer function. The event callback and the trace writer store what
 * they receive under one mutex, which types() also takes to list the events. The cases cover a
 * live recording, a failure, a stop, a cancelled wait and a failed write.
 */
#include "ask_ai_turn/turn_runner.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/journal.h"

namespace ask_ai {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class TurnRunner : public ::testing::Test {
 protected:
  TurnRunner() {
    turn_.run_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    turn_.cancel = std::make_shared<std::atomic<bool>>(false);
    // Taken from the turn's own clock, because record_turn_stage subtracts it from that clock's
    // time.
    turn_.started = turn_.clock->mono_now();
    turn_.events = [this](const std::string& e) {
      // One test reads the events from a second thread while the run is still adding to them.
      std::lock_guard lock(mu_);
      events_.push_back(Value::parse(e));
    };
    turn_.trace_writer = [this](const Value& trace) -> core::Status {
      if (fail_writes_) return core::fail("Disk full");
      std::lock_guard lock(mu_);
      written_ = trace;
      return {};
    };
  }
  core::Status run(AnswerTurn answer) {
    RunnerPorts ports{queue_, std::move(answer), {}};
    return run_turn_task(turn_, request_, inference_queue::enqueue(queue_, inference_queue::Chat{}), ports);
  }
  // Also checks that seq runs 1, 2, 3 without a gap, over restarts too. It takes the mutex, so the
  // caller must not hold it.
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < events_.size(); ++i) {
      EXPECT_EQ(events_[i]["seq"], i + 1);
      std::string t = events_[i]["type"];
      if (t == "status") t += ":" + events_[i]["stage"].get<std::string>();
      out.push_back(t);
    }
    return out;
  }

  inference_queue::QueueHandle queue_ = inference_queue::InferenceQueue::create();
  TurnContext turn_;
  Value request_{{"question", "q"}, {"model", "qwen3.5-4b"}};
  std::mutex mu_;
  std::vector<Value> events_;
  Value written_;
  // Set before run() to make each trace write fail.
  bool fail_writes_ = false;
};

TEST_F(TurnRunner, ALiveRecordingMidTurnRestartsAtTheBackWithContinuousSeq) {
  int attempts = 0;
  auto status = run([&](TurnContext& t, const Value&) -> core::Result<Value> {
    ++attempts;
    TRY(record_turn_stage(t, "classifying", Value::object()));
    if (attempts == 1) {
      t.answer = "partial";
      // The session ends inside the same attempt, so nothing live is left to hold back the second
      // one. The waiting-realtime status is sent all the same.
      inference_queue::begin_live_session(queue_, false);
      inference_queue::end_live_session(queue_, false);
      return core::fail(std::string(kYieldingToLive));
    }
    return Value{{"answer", "done"}};
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(types(), (std::vector<std::string>{"status:classifying", "status:waiting-realtime", "restart",
                                               "status:classifying", "complete"}));
  // The first attempt's step moves into interrupted_attempts, so the top-level steps hold only the
  // one recorded by the second attempt.
  ASSERT_EQ(written_["interrupted_attempts"].size(), 1u);
  EXPECT_EQ(written_["interrupted_attempts"][0]["answer_discarded"], true);
  EXPECT_EQ(written_["interrupted_attempts"][0]["steps"].size(), 1u);
  EXPECT_EQ(written_["realtime_restarts"], 1);
  EXPECT_EQ(written_["steps"].size(), 1u);
  EXPECT_EQ(written_["status"], "complete");
  EXPECT_EQ(written_["result"], (Value{{"answer", "done"}}));
  EXPECT_TRUE(written_["error"].is_null());
}

TEST_F(TurnRunner, AFailureWithoutLiveRecordingEndsInOneErrorEventKeepingTheStreamedText) {
  auto status = run([](TurnContext& t, const Value&) -> core::Result<Value> {
    t.answer = "half an answer";
    return core::fail("Model response incomplete (length). Retry or use a smaller request.");
  });
  // The status tells whether the turn's ending was recorded, not whether an answer came: a failed
  // answer still returns success here.
  ASSERT_TRUE(status);
  ASSERT_EQ(types(), (std::vector<std::string>{"error"}));
  const Value& final_event = events_.back();
  EXPECT_EQ(final_event["error"], "Model response incomplete (length). Retry or use a smaller request.");
  EXPECT_EQ(final_event["result"]["answer"], "half an answer");
  EXPECT_EQ(final_event["result"]["model"], "qwen3.5-4b");
  EXPECT_EQ(final_event["result"]["trace_id"], turn_.run_id);
  EXPECT_EQ(written_["status"], "error");
}

TEST_F(TurnRunner, AStoppedRunShowsItsPartialTextWithoutCitationMarkers) {
  auto status = run([](TurnContext& t, const Value&) -> core::Result<Value> {
    t.answer = "The budget grew [s1][s2] and then 【s3】";
    t.cancel->store(true);
    return core::fail(std::string(kStoppedByUser));
  });
  ASSERT_TRUE(status);
  ASSERT_EQ(types(), (std::vector<std::string>{"stopped"}));
  // Both bracket styles are removed, and the spaces around them close up: no double space after
  // "grew" and none at the end.
  EXPECT_EQ(events_.back()["result"]["answer"], "The budget grew and then");
  EXPECT_EQ(events_.back()["result"]["citations"], Value::array());
}

TEST_F(TurnRunner, CancellingAWaitingRunEndsItStoppedAtOnce) {
  runtime_journal::ScopedCapture journal;
  // The summary job holds the queue for the whole test, so the chat entry has to wait and its
  // answer function never runs.
  auto holder = inference_queue::try_claim(queue_, inference_queue::MemoJob{"m1", "t1", inference_queue::Stage::Summary}, true);
  ASSERT_TRUE(holder);
  bool ran = false;
  std::thread canceller([&] {
    // Waits up to 200 times 5 ms, one second, for the first event, so that the cancel meets a run
    // that is already waiting.
    for (int i = 0; i < 200 && types().empty(); ++i) std::this_thread::sleep_for(5ms);
    turn_.cancel->store(true);
    // Wakes the waiting run so that it looks at the flag.
    inference_queue::notify_waiters(queue_);
  });
  auto status = run([&](TurnContext&, const Value&) -> core::Result<Value> {
    ran = true;
    return Value::object();
  });
  // Joined before the first assertion that can leave the test, as destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(status);
  EXPECT_FALSE(ran);
  EXPECT_EQ(types(), (std::vector<std::string>{"status:waiting", "stopped"}));
  EXPECT_EQ(events_[0]["waiting_for"]["kind"], "summary");
  EXPECT_EQ(events_[1]["error"], kStoppedByUser);
  auto cancelled = journal.sink().events_named("inference_queue_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].fields["visible"], true);
  EXPECT_EQ(cancelled[0].fields["reason_code"], "cancelled");
}

TEST_F(TurnRunner, AFailedFinalWriteSendsNoFinalEvent) {
  fail_writes_ = true;
  auto status = run([](TurnContext&, const Value&) -> core::Result<Value> { return Value::object(); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Disk full");
  // The final event is sent only after the trace is written, so a listener is not told of an
  // ending that was not saved.
  EXPECT_TRUE(types().empty());
}

}  // namespace
}  // namespace ask_ai

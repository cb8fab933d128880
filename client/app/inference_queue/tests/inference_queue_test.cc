/*
 * Exercises the queue with real threads, checking order, status reports, live priority, stops and
 * hand-back. A Waiter enqueues in its constructor and waits on its own thread, recording what it
 * is told, while the test body changes the queue and awaits the recorded effect. Waits are on
 * conditions rather than sleeps, so the outcome does not hang on thread timing. The live counters
 * are shared by the whole process, so the fixture resets the ones the tests depend on.
 */
#include "inference_queue/inference_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace inference_queue {
namespace {

using namespace std::chrono_literals;

// A thread waiting on one ticket; it keeps every status it was told and whether it got the turn.
class Waiter {
 public:
  // Enqueues on the constructing thread, so Waiters built one after another stand in the queue in
  // that order, whichever thread runs first.
  Waiter(QueueHandle q, InferenceOwner owner, bool yield) : queue_(q), ticket_(enqueue(q, std::move(owner))) {
    thread_ = std::jthread([this, yield] {
      // The status callback can take the Waiter's own mutex because the queue calls it with the
      // queue mutex released.
      auto turn = ticket_.wait_turn([this] { return stop_.load(); }, yield, [this](const WaitStatus& s) {
        std::lock_guard lock(mu_);
        statuses_.push_back(s);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      got_turn_ = turn.has_value();
      done_ = true;
      cv_.notify_all();
      // Keep the turn until told to let go, so the test sees who holds the queue.
      cv_.wait(lock, [this] { return let_go_; });
      // Releasing the turn locks the queue mutex, so this one is let go first and the two are not
      // held together.
      lock.unlock();
      turn.reset();
    });
  }
  ~Waiter() {
    // The thread may be asleep in either of two waits. The flag and broadcast end the one in
    // wait_turn(), and let_go() ends the one that keeps the turn; without both, the join in the
    // destructor of thread_ could hang.
    stop();
    notify_waiters(queue_);
    let_go();
  }

  // Only sets the flag: a sleeping waiter notices it after notify_waiters().
  void stop() { stop_ = true; }
  void let_go() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  // Hang guards only: every wait ends long before in a working queue.
  bool await_statuses(size_t n) {
    std::unique_lock lock(mu_);
    // A finished waiter reports nothing more, so done_ ends the wait early, and the second test of
    // the size then tells success from finishing with too few statuses.
    return cv_.wait_for(lock, 20s, [&] { return statuses_.size() >= n || done_; }) && statuses_.size() >= n;
  }
  // Until the latest status is at `position`.
  bool await_position(unsigned position) {
    std::unique_lock lock(mu_);
    // Looks at the latest status only, so positions passed on the way do not matter.
    return cv_.wait_for(lock, 20s, [&] { return !statuses_.empty() && statuses_.back().position == position; });
  }
  bool await_done() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done_; });
  }
  bool got_turn() {
    std::lock_guard lock(mu_);
    return done_ && got_turn_;
  }
  std::vector<WaitStatus> statuses() {
    std::lock_guard lock(mu_);
    // Returns a copy, as the waiting thread may still be appending.
    return statuses_;
  }
  Ticket& ticket() { return ticket_; }

 private:
  QueueHandle queue_;
  Ticket ticket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WaitStatus> statuses_;
  bool done_ = false, got_turn_ = false, let_go_ = false;
  // Declared last so that it is destroyed, and thereby joined, first, while the members its thread
  // uses still exist.
  std::jthread thread_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left over from an earlier test, a nonzero count would hold back every yielding waiter.
    // LIVE_EPOCH is not reset, as no test here reads it.
    LIVE_SESSIONS = 0;
    LIVE_RECOGNISERS = 0;
  }
  void TearDown() override { SetUp(); }
  QueueHandle q_ = InferenceQueue::create();
};

TEST_F(QueueTest, ATicketOnAFreeQueueTakesTheTurnAtOnceWithoutAStatus) {
  Ticket t = enqueue(q_, Chat{});
  int reports = 0;
  // Yielding makes no difference with the counter at 0: the first pass claims the turn before any
  // status is built.
  auto turn = t.wait_turn(nullptr, true, [&](const WaitStatus&) { ++reports; });
  ASSERT_TRUE(turn);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(kind_label(q_->holder()->owner), "chat");
  EXPECT_EQ(q_->waiting_count(), 0u);
}

TEST_F(QueueTest, WaitersReportTheHolderAndTheirPositionOncePerChangeAndGetTheTurnInOrder) {
  auto holder = try_claim(q_, MemoJob{"m1", "t1", Stage::Summary}, false);
  ASSERT_TRUE(holder);
  Waiter first(q_, Chat{}, true);
  ASSERT_TRUE(first.await_statuses(1));
  Waiter second(q_, LocalInference{}, true);
  ASSERT_TRUE(second.await_statuses(1));
  notify_waiters(q_);  // nothing changed: no new report
  EXPECT_EQ(first.statuses().size(), 1u);
  EXPECT_EQ(first.statuses()[0].position, 1u);
  EXPECT_EQ(kind_label(first.statuses()[0].waiting_for->owner), "summary");
  EXPECT_EQ(phase_label(first.statuses()[0]), "waiting");
  EXPECT_EQ(second.statuses()[0].position, 2u);
  // Compares addresses: the status carries the holder's own entry, not a copy.
  EXPECT_EQ(second.statuses()[0].waiting_for, q_->holder());

  // The second may wake before the first has claimed and report position 2 behind the chat entry,
  // then position 1. The test therefore awaits a position and not a number of statuses.
  holder.reset();
  ASSERT_TRUE(first.await_done());
  EXPECT_TRUE(first.got_turn());
  // The second moved to position 1 behind the first, now holding.
  ASSERT_TRUE(second.await_position(1));
  EXPECT_EQ(kind_label(second.statuses().back().waiting_for->owner), "chat");
  EXPECT_FALSE(second.got_turn());
  first.let_go();
  ASSERT_TRUE(second.await_done());
  EXPECT_TRUE(second.got_turn());
}

TEST_F(QueueTest, AYieldingHeadWaitsForLiveWorkWhileANonYieldingOneTakesTheFreeTurn) {
  LIVE_SESSIONS = 1;
  notify_waiters(q_);
  Waiter yielding(q_, Chat{}, true);
  ASSERT_TRUE(yielding.await_statuses(1));
  EXPECT_EQ(yielding.statuses()[0].position, 1u);
  EXPECT_EQ(phase_label(yielding.statuses()[0]), "waiting-realtime");
  EXPECT_FALSE(yielding.got_turn());

  LIVE_SESSIONS = 0;
  notify_waiters(q_);
  ASSERT_TRUE(yielding.await_done());
  EXPECT_TRUE(yielding.got_turn());
  yielding.let_go();
  yielding.await_done();

  // let_go() does not wait for the release, so the first queue may still be held. The counters are
  // not tied to a queue, so a session begun on this one counts just the same.
  QueueHandle other = InferenceQueue::create();
  begin_live_session(other, false);
  Ticket plain = enqueue(other, LocalInference{});
  EXPECT_TRUE(plain.wait_turn(nullptr, false, nullptr));
  end_live_session(other, false);
}

// Live translation raises LIVE_SESSIONS itself; waiting as live work yields did, it never got
// a turn for as long as its own session ran.
TEST_F(QueueTest, LiveTranslationGetsItsTurnDuringItsOwnLiveSession) {
  begin_live_session(q_, false);  // the translation session
  Waiter translation(q_, LocalInference{}, yields_to_live(User::LiveTranslation));
  ASSERT_TRUE(translation.await_done());
  EXPECT_TRUE(translation.got_turn());
  // No status means the claim succeeded on the first pass, without being held back.
  EXPECT_TRUE(translation.statuses().empty());
  translation.let_go();
  end_live_session(q_, false);
}

TEST_F(QueueTest, WhoYieldsToLiveWork) {
  const std::pair<User, bool> table[] = {
      {User::PipelineJob, true},         {User::MemoryContradictionReview, true},
      {User::MemoryExtraction, true},    {User::AskAiTurn, true},
      {User::ConversationReconstruction, false}, {User::LiveTranslation, false},
      {User::ModelRemoval, false},       {User::LiveRecogniser, false},
  };
  // The table lists all eight users; a new one needs a row here as well as a case in the switch.
  for (auto [user, yields] : table) EXPECT_EQ(yields_to_live(user), yields) << static_cast<int>(user);
}

TEST_F(QueueTest, AJumpingClaimTakesAFreeTurnAheadOfWaitersAndAPlainClaimDoesNot) {
  LIVE_SESSIONS = 1;  // keeps a yielding waiter at the head of a free queue
  Waiter waiter(q_, MemoJob{"m", "t", Stage::Transcription}, true);
  ASSERT_TRUE(waiter.await_statuses(1));
  // The slot is empty, but the held-back waiter still counts as being in line.
  EXPECT_FALSE(try_claim(q_, LocalInference{}, false));
  auto live = try_claim(q_, LiveRecording{}, true);
  ASSERT_TRUE(live);
  EXPECT_FALSE(try_claim(q_, LiveRecording{}, true));  // a holder exists
  LIVE_SESSIONS = 0;
  notify_waiters(q_);
  // Now held back by the live holder rather than the counter: an equal owner at the same
  // position, so no new report.
  EXPECT_EQ(waiter.statuses().size(), 1u);
  EXPECT_EQ(phase_label(waiter.statuses()[0]), "waiting-realtime");
  EXPECT_EQ(kind_label(q_->holder()->owner), "live_recording");
  EXPECT_FALSE(waiter.got_turn());
  // With the counter back at 0, the live holder was the last thing in the waiter's way.
  live.reset();
  ASSERT_TRUE(waiter.await_done());
  EXPECT_TRUE(waiter.got_turn());
}

TEST_F(QueueTest, RequeueFrontGivesTheTurnBackBeforeTicketsBehind) {
  Ticket job = enqueue(q_, MemoJob{"m", "t", Stage::Transcription});
  auto turn = job.wait_turn(nullptr, true, nullptr);
  ASSERT_TRUE(turn);
  Waiter behind(q_, Chat{}, false);
  ASSERT_TRUE(behind.await_statuses(1));
  job.requeue_front(std::move(*turn));
  // The deque is now the job, then the chat. Even if the chat thread wakes first it finds itself
  // at index 1 and cannot claim.
  EXPECT_EQ(q_->waiting_count(), 2u);
  auto again = job.wait_turn(nullptr, false, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(behind.got_turn());
  again.reset();
  ASSERT_TRUE(behind.await_done());
  EXPECT_TRUE(behind.got_turn());
}

TEST_F(QueueTest, DroppingAHoldingTicketKeepsTheQueueHeldAndDroppingTheTurnFreesIt) {
  std::optional<Turn> turn;
  {
    Ticket t = enqueue(q_, LocalInference{});
    turn = t.wait_turn(nullptr, false, nullptr);
    ASSERT_TRUE(turn);
  }
  // The dropped ticket looked for its entry among the waiting ones only, so the holder stayed.
  EXPECT_TRUE(q_->holder());
  turn.reset();
  EXPECT_FALSE(q_->holder());
  {
    Ticket waiting = enqueue(q_, LocalInference{});
    EXPECT_EQ(q_->waiting_count(), 1u);
  }
  EXPECT_EQ(q_->waiting_count(), 0u);
  // The ticket inside acquire() is gone by now; the returned Turn alone keeps the slot.
  Turn acquired = acquire(q_);
  EXPECT_EQ(kind_label(q_->holder()->owner), "local_inference");
}

TEST_F(QueueTest, AStopFlagEndsOnlyItsOwnWaiterAndTheEntryKeepsItsPlace) {
  auto holder = try_claim(q_, LocalInference{}, false);
  Waiter stopped(q_, Chat{}, true);
  Waiter kept(q_, Chat{}, true);
  ASSERT_TRUE(stopped.await_statuses(1));
  ASSERT_TRUE(kept.await_statuses(1));
  stopped.stop();
  notify_waiters(q_);
  ASSERT_TRUE(stopped.await_done());
  EXPECT_FALSE(stopped.got_turn());
  EXPECT_FALSE(kept.got_turn());
  // The stopped entry is still counted, ahead of the other one.
  EXPECT_EQ(q_->waiting_count(), 2u);
  // Needed before the holder lets go: an entry nobody waits on would remain at the head and keep
  // the other from its turn.
  stopped.ticket().withdraw();
  EXPECT_EQ(q_->waiting_count(), 1u);
  holder.reset();
  ASSERT_TRUE(kept.await_done());
  EXPECT_TRUE(kept.got_turn());
}

TEST(QueueOwners, EqualityAndLabels) {
  // Allocates a new entry on each call, so equal results below come from content and not from a
  // shared address.
  auto e = [](InferenceOwner o) { return std::make_shared<const Entry>(Entry{std::move(o)}); };
  EXPECT_TRUE(owners_equal(e(MemoJob{"m", "t", Stage::Summary}), e(MemoJob{"m", "t", Stage::Summary})));
  EXPECT_FALSE(owners_equal(e(MemoJob{"m", "t", Stage::Summary}), e(MemoJob{"m", "t", Stage::Transcription})));
  EXPECT_FALSE(owners_equal(e(MemoJob{"m", "t", Stage::Summary}), e(MemoJob{"m", "u", Stage::Summary})));
  EXPECT_TRUE(owners_equal(e(Chat{}), e(Chat{})));
  EXPECT_FALSE(owners_equal(e(Chat{}), e(LocalInference{})));
  // A default MemoJob has the Transcription stage.
  EXPECT_EQ(kind_label(MemoJob{}), "transcription");
  EXPECT_EQ(kind_label(LiveRecording{}), "live_recording");
}

}  // namespace
}  // namespace inference_queue

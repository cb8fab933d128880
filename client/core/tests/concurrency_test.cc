/*
 * Checks the core threading primitives under real contention: splitting work into ranges, running
 * on a chosen stack, detached threads, poisoning locks, one-shot replies, bounded queues, worker
 * pools, thread names and a non-blocking channel. Helper threads write into locals captured by
 * reference, so a test joins them, or waits for the primitive to finish, before it reads the
 * results. Time limits are tested on a manual clock that jumps to the deadline, while hand-overs
 * between threads use real time. Many of those real waits carry a generous limit, so that a lost
 * wake-up appears as a failed check and not as a hang.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/blocking_pool.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/detached.h"
#include "core/nonblocking_channel.h"
#include "core/oneshot.h"
#include "core/parallel.h"
#include "core/poison_mutex.h"
#include "core/stack_thread.h"
#include "core/thread_names.h"

namespace {

using namespace std::chrono_literals;

// --- parallel_ranges ---

TEST(ParallelRanges, CoversEveryItemOnceInConsecutiveRanges) {
  // The sizes sit around the minimum share of 64. Below 128 no split is possible, 255 allows at
  // most three shares and 256 allows four. 4099 is odd, so an even number of shares leaves a
  // remainder that must not be lost.
  for (size_t items : {0u, 1u, 7u, 255u, 256u, 1000u, 4099u}) {
    std::vector<std::atomic<int>> seen(items);
    // Guards `ranges` alone. The counters in `seen` are atomic instead, so an item visited by two
    // threads shows up as 2 and not as a lost update.
    std::mutex m;
    std::vector<std::pair<size_t, size_t>> ranges;
    core::parallel_ranges(items, 64, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) seen[i]++;
      std::lock_guard lock(m);
      ranges.emplace_back(begin, end);
    });
    for (size_t i = 0; i < items; ++i) ASSERT_EQ(seen[i].load(), 1) << items << " item " << i;
    // Ranges finish in whatever order the threads run. Sorted by their begin, they must join end
    // to end, which the running `next` checks.
    std::sort(ranges.begin(), ranges.end());
    size_t next = 0;
    for (auto [begin, end] : ranges) {
      EXPECT_EQ(begin, next) << items;
      // Two shares of 64 need 128 items, so under that a lone range may be shorter, such as 0 to 7
      // for 7 items. From 128 on, a range under 64 means the work was split too finely.
      EXPECT_GE(end - begin, items < 128 ? 0u : 64u) << "a share below the minimum for " << items;
      next = end;
    }
    EXPECT_EQ(next, items);
    // hardware_concurrency() may return 0 when the count is unknown, and one range must still be
    // allowed then.
    EXPECT_LE(ranges.size(), std::max<size_t>(1, std::thread::hardware_concurrency()));
  }
}

TEST(ParallelRanges, RethrowsTheFirstRangesExceptionAfterAllRangesFinish) {
  // With three shares at least two ranges throw, which is what makes the choice between their
  // exceptions visible.
  if (core::parallel_share_count(4000, 100) < 3) GTEST_SKIP() << "needs three cores";
  std::atomic<size_t> done{0};
  try {
    core::parallel_ranges(4000, 100, [&](size_t begin, size_t end) {
      // Every range but the one at 0 throws at once with its own begin as the message. The range
      // at 0 is still asleep then, so a call that returned at the first exception would miss its
      // items.
      if (begin > 0) {
        done += end - begin;
        throw std::runtime_error(std::to_string(begin));
      }
      std::this_thread::sleep_for(20ms);
      done += end - begin;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // First means lowest in item order, not earliest in time. With 4 shares the second range
    // begins at 4000 / 4 = 1000, so the text must be "1000" even if the range at 2000 threw
    // sooner.
    EXPECT_EQ(std::string(e.what()), std::to_string(4000 / core::parallel_share_count(4000, 100)));
  }
  // Throwing ranges add their items before they throw, so the sum reaches 4000 only when every
  // range has finished before the exception reaches the caller.
  EXPECT_EQ(done.load(), 4000u);
}

// --- run_on_stack ---

TEST(RunOnStack, RunsTheBodyOnAThreadWithTheAskedStackAndHandsBackItsValue) {
  const auto caller = std::this_thread::get_id();
  // The result has two layers: the outer one is an error when the call itself failed, and the
  // inner optional is empty when the body gave no value.
  auto got = core::run_on_stack<std::pair<size_t, bool>>(
      16u << 20,
      [caller] {
        pthread_attr_t attr;
        size_t size = 0;
        // Reads the attributes of the running thread, so the size is the one in force and not the
        // one asked for. The attribute object must be destroyed afterwards, as it may own memory.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return std::pair{size, std::this_thread::get_id() != caller};
      },
      "no thread");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  // A lower bound, because the system may round a stack size up.
  EXPECT_GE((*got)->first, size_t{16u << 20});
  EXPECT_TRUE((*got)->second);

  // An exception in the body stays off the caller's thread: the outer result is still a success
  // and the inner optional is empty.
  auto threw = core::run_on_stack<int>(1u << 20, []() -> int { throw std::runtime_error("boom"); }, "no thread");
  ASSERT_TRUE(threw);
  EXPECT_FALSE(threw->has_value());
}

// --- PoisonableMutex ---

// A thread nobody joins is counted from its start until its body returns: the program's end can
// wait for it on its own clock (a manual one gives up at once at the limit) and see it end.
TEST(Detached, AThreadIsCountedUntilItsBodyReturnsAndTheWaitEndsWithIt) {
  // The count covers the whole process, so the checks compare with this starting value and not
  // with zero.
  const size_t before = core::detached_running();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(core::start_detached("test-detached", [open, &ran] {
    open.wait();
    ran = true;
  }));
  EXPECT_EQ(core::detached_running(), before + 1);
  core::ManualClock manual;
  // The body is still blocked on the gate, so the wait can end only by its limit, which the manual
  // clock reaches without real time passing.
  EXPECT_FALSE(core::wait_detached_idle(std::chrono::seconds(1), manual)) << "a running body ended the wait";
  gate.set_value();
  // This wait needs the real clock, since the body takes real time to get from the gate to its
  // end. The body writes `ran` by reference, so it has to be over before this test returns.
  EXPECT_TRUE(core::wait_detached_idle(std::chrono::minutes(5), core::real_clock()));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(core::detached_running(), before);
}

TEST(PoisonableMutex, AnExceptionLeavingTheCriticalSectionPoisonsIt) {
  core::PoisonableMutex mu;
  try {
    auto guard = mu.lock();
    ASSERT_TRUE(guard);
    // The guard is destroyed while this exception unwinds the block, and that is the moment the
    // mutex becomes poisoned.
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
  auto again = mu.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "poisoned lock: another task failed inside");
  // try_lock has three outcomes: an empty optional when the mutex is held, an error inside the
  // optional when it is poisoned, and otherwise a guard. Here has_value() is true although no lock
  // was gained.
  auto tried = mu.try_lock();
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(tried->error().message, core::kPoisonedLockText);
  // The failed lock released the mutex again, and clearing lets holders in.
  mu.clear_poison();
  EXPECT_TRUE(mu.lock());
}

TEST(PoisonableMutex, ExceptionsCaughtInsideOrThrownAfterUnlockDoNotPoison) {
  core::PoisonableMutex mu;
  {
    // The guard outlives the inner try block, so by the time it is released the exception has been
    // handled and none is in flight.
    auto guard = mu.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mu.poisoned());
  try {
    auto guard = mu.lock();
    // Unlocking ends the critical section early. The guard object is still destroyed during the
    // unwinding below, but it no longer protects anything and must not poison.
    guard->unlock();
    throw std::runtime_error("after the section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.poisoned());
  // A guard taken while an exception is already in flight poisons only for a new one.
  struct LocksInDestructor {
    core::PoisonableMutex& m;
    // Runs during unwinding, so one exception is in flight both when the guard is taken and when
    // it is released. A release that merely asked whether any exception is in flight would poison
    // the mutex here.
    ~LocksInDestructor() { auto g = m.lock(); }
  };
  try {
    LocksInDestructor l{mu};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.poisoned());
}

TEST(PoisonableMutex, TryLockGivesNothingWhileHeldElsewhere) {
  core::PoisonableMutex mu;
  auto held = mu.lock();
  ASSERT_TRUE(held);
  // Starts as true so that the check below passes only if the other thread really wrote false.
  bool got_something = true;
  std::thread([&] { got_something = mu.try_lock().has_value(); }).join();
  EXPECT_FALSE(got_something);
  held->unlock();
  std::thread([&] {
    auto t = mu.try_lock();
    // The outer value says the mutex was free, the inner one that it was not poisoned.
    EXPECT_TRUE(t.has_value() && t->has_value());
  }).join();
}

// --- OneShot ---

TEST(OneShot, DeliversTheValueOrTheSendersError) {
  auto [tx, rx] = core::make_oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(rx.ready());
  EXPECT_FALSE(rx.try_take().has_value());
  EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(8)));  // exactly once
  auto got = rx.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 7);
  // The first wait moved the value out, so a second one reports that at once and does not block
  // for a reply that cannot come again.
  EXPECT_EQ(rx.wait().error().message, core::kReplyTakenText);

  auto [etx, erx] = core::make_oneshot<int>();
  etx.send(core::fail("disk full", "disk_full"));
  EXPECT_EQ(erx.wait().error(), core::Error("disk full", "disk_full"));
}

TEST(OneShot, ASenderDroppedWithoutSendingClosesTheChannel) {
  core::OneShot<int> rx;
  {
    auto [tx, r] = core::make_oneshot<int>();
    // Moved to the outer receiver so that it outlives the sender, which is destroyed at the end of
    // this block without having sent.
    rx = std::move(r);
  }
  EXPECT_EQ(rx.wait().error().message, "reply channel closed");

  auto [tx2, rx2] = core::make_oneshot<core::Status::value_type>();
  // The closure owns the sender, so the channel closes when the thread's function object is
  // destroyed, after the sleep.
  std::thread waiter_side([sender = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(5ms);
    // dropped here, while the receiver is already waiting
  });
  EXPECT_EQ(rx2.wait().error().message, core::kReplyChannelClosedText);
  waiter_side.join();
  // A receiver that never belonged to a channel answers as a closed one, without blocking.
  EXPECT_EQ(core::OneShot<int>().wait().error().message, core::kReplyChannelClosedText);
}

TEST(OneShot, TimesOutOnTheInjectedClockAtTheDeadline) {
  core::ManualClock clock;
  auto [tx, rx] = core::make_oneshot<int>();
  const auto start = clock.mono_now();
  // The manual clock is moved to the deadline by the wait itself, so ten minutes pass on it
  // exactly and almost none in reality.
  auto r = rx.wait(std::chrono::minutes(10), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, core::kReplyTimedOutText);
  EXPECT_EQ(clock.mono_now() - start, std::chrono::minutes(10));
  // Still answerable after a timeout.
  tx.send(3);
  EXPECT_EQ(*rx.wait(std::chrono::minutes(1), clock), 3);
}

TEST(OneShot, WakesARealClockWaiterFromAnotherThread) {
  auto [tx, rx] = core::make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(11);
  });
  EXPECT_EQ(*rx.wait(std::chrono::seconds(30)), 11);
  sender.join();
  auto [tx3, rx3] = core::make_oneshot<int>();
  // `tx3` stays alive across this wait. Were it dropped, the answer would be a closed channel and
  // not a timeout.
  EXPECT_EQ(rx3.wait(2ms).error().reason_code, "timeout");
}

// --- BoundedQueue ---

TEST(BoundedQueue, RefusesAndCountsPushesBeyondCapacity) {
  core::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  // 3 and 4 are refused and counted while 1 and 2 stay queued. Taking 1 makes room for 5, so the
  // items come out as 1, 2, 5, and taking them does not lower the dropped count.
  EXPECT_FALSE(q.try_push(3));
  EXPECT_FALSE(q.try_push(4));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_TRUE(q.try_push(5));
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 5);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  EXPECT_EQ(q.dropped(), 2u);
}

// The lock-free look follows every push and take, the unwoken push included.
TEST(BoundedQueue, LooksFullOnlyWhileItHoldsItsCapacity) {
  // With a capacity of two the look turns true at the second item, stays true through a refused
  // push and turns false again after a take, whether by try_pop or by pop.
  core::BoundedQueue<int> q(2);
  EXPECT_FALSE(q.looks_full());
  EXPECT_TRUE(q.try_push(1));
  EXPECT_FALSE(q.looks_full());
  EXPECT_TRUE(q.try_push_unwoken(2));
  EXPECT_TRUE(q.looks_full());
  EXPECT_FALSE(q.try_push(3));
  EXPECT_TRUE(q.looks_full());
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_FALSE(q.looks_full());
  EXPECT_TRUE(q.try_push(4));
  EXPECT_TRUE(q.looks_full());
  EXPECT_EQ(q.pop(), 2);
  EXPECT_FALSE(q.looks_full());
}

TEST(BoundedQueue, PopTimesOutOnTheInjectedClock) {
  core::ManualClock clock;
  core::BoundedQueue<int> q(4);
  const auto start = clock.mono_now();
  EXPECT_EQ(q.pop(std::chrono::hours(1), clock), std::nullopt);
  EXPECT_EQ(clock.mono_now() - start, std::chrono::hours(1));
  q.try_push(9);
  EXPECT_EQ(q.pop(std::chrono::hours(1), clock), 9);
  EXPECT_EQ(clock.mono_now() - start, std::chrono::hours(1));  // an item there means no waiting
}

TEST(BoundedQueue, CloseWakesWaitingConsumersAndKeepsQueuedItems) {
  core::BoundedQueue<std::string> q(4);
  // This pop has no time limit, so only close() can end it. The sleep lets the consumer reach its
  // wait first, but the result is the same if close() wins.
  std::thread consumer([&] { EXPECT_EQ(q.pop(), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  q.close();
  consumer.join();
  core::BoundedQueue<std::string> q2(4);
  q2.try_push("left");
  q2.close();
  EXPECT_FALSE(q2.try_push("late"));
  // Only pushes refused for lack of room count as dropped. One refused because the queue is closed
  // does not.
  EXPECT_EQ(q2.dropped(), 0u);
  // Closing stops pushes but not takes: what was queued comes out first, and only then does pop
  // report the end.
  EXPECT_EQ(q2.pop(), "left");
  EXPECT_EQ(q2.pop(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothingUncounted) {
  core::BoundedQueue<int> q(16);
  std::atomic<long> accepted{0}, consumed{0}, sum_in{0}, sum_out{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      // The loop tests the optional and not the number, so the item 0 does not end it. It ends
      // once the queue is both closed and empty.
      while (auto v = q.pop()) {
        consumed.fetch_add(1);
        sum_out.fetch_add(*v);
      }
    });
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 5000; ++i) {
        // Gives each producer its own block of numbers, 0 to 4999, 10000 to 14999 and so on, so
        // that the sums can reveal an item that was altered or swapped for another.
        const int v = p * 10000 + i;
        if (q.try_push(v)) {
          accepted.fetch_add(1);
          sum_in.fetch_add(v);
        }
      }
    });
  for (auto& t : producers) t.join();
  // The order matters. Closing before the producers end would refuse pushes that count neither as
  // accepted nor as dropped, and joining the consumers before closing would wait forever.
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(accepted.load() + static_cast<long>(q.dropped()), 20000);
  EXPECT_EQ(consumed.load(), accepted.load());
  EXPECT_EQ(sum_out.load(), sum_in.load());
}

// --- BlockingPool ---

TEST(BlockingPool, RunsJobsOnItsNamedWorkersAndAnswersEach) {
  core::BlockingPool pool(3, "blk");
  EXPECT_EQ(pool.thread_count(), 3u);
  std::vector<core::OneShot<std::string>> replies;
  for (int i = 0; i < 12; ++i) replies.push_back(pool.submit([] { return core::current_thread_name(); }));
  std::set<std::string> workers;
  for (auto& r : replies) workers.insert(*r.wait(std::chrono::seconds(30)));
  // One quick worker may take several of the jobs, so the set may hold fewer than three names.
  // Only their form is checked.
  for (const auto& w : workers) EXPECT_TRUE(w == "blk-0" || w == "blk-1" || w == "blk-2") << w;

  auto status = pool.submit([] {});
  EXPECT_TRUE(status.wait(std::chrono::seconds(30)));
  // A job that returns a Result is not wrapped a second time: its own error becomes the error of
  // the reply.
  auto flattened = pool.submit([]() -> core::Result<int> { return core::fail("no such memo", "not_found"); });
  EXPECT_EQ(flattened.wait(std::chrono::seconds(30)).error(), core::Error("no such memo", "not_found"));
}

TEST(BlockingPool, DeliversAThrownExceptionAsAnErrorAndKeepsWorking) {
  // With one worker, the job after the two throwing ones must run on the thread that met both
  // exceptions, so its answer shows that the worker survived.
  core::BlockingPool pool(1);
  auto thrown = pool.submit([]() -> int { throw std::runtime_error("decoder exploded"); });
  auto odd = pool.submit([]() -> int { throw 42; });
  auto after = pool.submit([] { return 5; });
  EXPECT_EQ(thrown.wait(std::chrono::seconds(30)).error().message, "decoder exploded");
  EXPECT_EQ(odd.wait(std::chrono::seconds(30)).error().message, "unknown exception");
  EXPECT_EQ(*after.wait(std::chrono::seconds(30)), 5);
}

TEST(BlockingPool, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  core::BlockingPool pool(1);
  std::atomic<int> ran{0};
  std::vector<core::OneShot<void>> replies;
  for (int i = 0; i < 20; ++i)
    replies.push_back(pool.submit([&] {
      std::this_thread::sleep_for(100us);
      ran.fetch_add(1);
    }));
  // Most of the twenty jobs are still queued here. shutdown() returns after they have run, so the
  // replies below can be taken without waiting.
  pool.shutdown();
  EXPECT_EQ(ran.load(), 20);
  for (auto& r : replies) EXPECT_TRUE(r.try_take().value());
  // A refused job still yields a receiver, but a closed one, so the unlimited wait on it returns
  // at once.
  auto late = pool.submit([] { return 1; });
  EXPECT_EQ(late.wait().error().message, core::kReplyChannelClosedText);
  pool.shutdown();  // idempotent
}

// A worker that has just run a job spins for the next one; whatever it takes, every queued job
// still gets a worker of its own.
TEST(BlockingPool, JobsQueuedWhileAWorkerSpinsStillRunSideBySide) {
  // The first job cannot finish until the second runs. If both were left to the one spinning
  // worker, the second would stay queued behind the first, so the pool has to bring in the other
  // worker.
  core::BlockingPool pool(2);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(pool.submit([] {}).wait(std::chrono::seconds(30)));  // a worker now spins
    std::atomic<bool> second_ran{false};
    // The first job waits for the second: both must be running at once.
    auto first = pool.submit([&] {
      // The limit ends the job with false if the second never runs, so a failure does not leave
      // the worker looping.
      const auto until = std::chrono::steady_clock::now() + 2min;
      while (!second_ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return second_ran.load();
    });
    auto second = pool.submit([&] { second_ran.store(true); });
    EXPECT_TRUE(second.wait(std::chrono::seconds(30)));
    auto both = first.wait(std::chrono::seconds(30));
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both) << "round " << round;
  }
}

TEST(BlockingPool, AJobSubmittedAfterTheWorkersWentToSleepStillRuns) {
  core::BlockingPool pool(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*pool.submit([i] { return i; }).wait(std::chrono::seconds(30)), i);
    std::this_thread::sleep_for(2ms);  // well past the spin
  }
  auto [tx, rx] = core::make_oneshot<int>();
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);  // the receiver has stopped spinning and sleeps
    tx.send(9);
  });
  EXPECT_EQ(*rx.wait(std::chrono::seconds(30)), 9);
  late.join();
}

// While every worker is held by a long job, a pool that may grow starts a worker for the next
// job, up to its maximum; a fixed pool keeps its size.
TEST(BlockingPool, ALongJobDoesNotHoldBackTheNextWhileThePoolMayGrow) {
  // Starts with one worker and may grow to three. `held` occupies the first, so `behind` can
  // answer only if a second worker is started.
  core::BlockingPool pool(1, "grow", 3);
  auto [release_tx, release_rx] = core::make_oneshot<int>();
  auto held = pool.submit([rx = std::move(release_rx)]() mutable { return *rx.wait(std::chrono::seconds(30)); });
  auto behind = pool.submit([] { return 5; });
  auto ran = behind.wait(std::chrono::seconds(30));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 5);
  EXPECT_GE(pool.thread_count(), 2u);

  // At the maximum, further jobs wait for a worker rather than start one.
  std::vector<core::OneShotSender<int>> holds;
  std::vector<core::OneShot<int>> more;
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = core::make_oneshot<int>();
    // The senders are kept until the release below, since dropping one would close its channel and
    // end the job's wait early.
    holds.push_back(std::move(tx));
    more.push_back(pool.submit([rx = std::move(rx)]() mutable { return *rx.wait(std::chrono::seconds(30)); }));
  }
  // Five jobs now want to block, `held` and these four, but three workers are the limit, so two
  // jobs stay queued. The releases below let the workers move on to them.
  EXPECT_EQ(pool.thread_count(), 3u);
  release_tx.send(7);
  EXPECT_EQ(*held.wait(std::chrono::seconds(30)), 7);
  for (int i = 0; i < 4; ++i) holds[i].send(i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*more[i].wait(std::chrono::seconds(30)), i);

  core::BlockingPool fixed(1, "fixed");
  auto [fixed_tx, fixed_rx] = core::make_oneshot<int>();
  auto first = fixed.submit([rx = std::move(fixed_rx)]() mutable { return *rx.wait(std::chrono::seconds(30)); });
  auto second = fixed.submit([] { return 2; });
  EXPECT_EQ(fixed.thread_count(), 1u);
  fixed_tx.send(1);
  EXPECT_EQ(*first.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(*second.wait(std::chrono::seconds(30)), 2);
}

// --- Thread names ---

std::string kernel_name_of_this_thread() {
  // Fifteen bytes of name and the closing NUL, the most Linux keeps for a thread.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadNames, KeepTheWholeNameBesideTheKernelsFifteenBytes) {
  const std::string full = "transcription-worker-segment-7";  // 30 bytes
  ASSERT_EQ(full.size(), 30u);
  std::string kernel, whole;
  std::thread::id id;
  std::thread t([&] {
    core::set_current_thread_name(full);
    kernel = kernel_name_of_this_thread();
    whole = core::current_thread_name();
    // Taken inside the thread, because after join() the std::thread object no longer holds its id.
    id = std::this_thread::get_id();
  });
  t.join();
  EXPECT_EQ(kernel, "transcription-w");
  EXPECT_EQ(whole, full);
  EXPECT_EQ(core::thread_name_of(id), "");  // gone with the thread
}

TEST(ThreadNames, KernelNameNeverSplitsAUtf8Sequence) {
  struct Case {
    std::string full;
    std::string kernel;
  };
  // The cut falls at the last whole character within 15 bytes. Twelve letters and one three-byte
  // sign make exactly 15, so the second sign goes, and of four four-byte signs three fit in 12
  // bytes while the fourth would end at 16.
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},             // é would straddle byte 15
      {"abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},       // é ends at byte 15
      {"abcdefghijkl\xE2\x82\xAC\xE2\x82\xAC", "abcdefghijkl\xE2\x82\xAC"},
      {"\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99", "\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::kernel_thread_name(c.full), c.kernel) << c.full;

  std::string kernel;
  std::thread([&] {
    // Ten bytes, a two-byte letter and three more make 15, so the cut comes just before "-jetzt".
    core::set_current_thread_name("aufnahme-l\xC3\xA4uft-jetzt");
    kernel = kernel_name_of_this_thread();
  }).join();
  EXPECT_EQ(kernel, "aufnahme-l\xC3\xA4uft");
}

TEST(ThreadNames, UnnamedThreadsReportTheKernelName) {
  std::string seen;
  std::thread([&] {
    // Sets the name past the core functions, so they hold no longer name for this thread and must
    // ask the kernel.
    pthread_setname_np(pthread_self(), "plain");
    seen = core::current_thread_name();
  }).join();
  EXPECT_EQ(seen, "plain");
}

TEST(NonBlockingChannel, ADeferredSendLosesNoWakeUpOfASleepingReceiver) {
  // Nobody waits: nothing to wake, and the message is there for the next receive.
  core::NonBlockingChannel<int> idle(4);
  // Starts as true so that the check below shows the call writing false, not leaving the variable
  // alone.
  bool wake = true;
  int first = 1;
  EXPECT_EQ(idle.try_send_deferred(first, wake), core::SendResult::Sent);
  EXPECT_FALSE(wake);
  EXPECT_EQ(idle.receive(std::chrono::seconds(1), core::real_clock()), 1);

  for (int round = 0; round < 20; ++round) {
    core::NonBlockingChannel<int> channel(4);
    std::optional<int> got;
    // A lost wake-up would leave the receiver asleep until its time limit.
    bool before_limit = false;
    std::thread receiver([&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      got = channel.receive(std::chrono::seconds(30), core::real_clock(), std::chrono::nanoseconds(0));
      before_limit = std::chrono::steady_clock::now() < limit;
    });
    // Sleeps 0 to 3 ms depending on the round, so the send meets the receiver before, during and
    // after its way into sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    int message = round;
    ASSERT_EQ(channel.try_send_deferred(message, wake), core::SendResult::Sent);
    // A receiver that had gone to sleep is reported, and wakes once told; one that had not yet
    // gone to sleep sees the message by itself.
    if (wake) channel.wake_receiver();
    receiver.join();
    EXPECT_EQ(got, round);
    // A receiver that slept through the wake-up could still find the message when its limit runs
    // out, so the right value alone proves nothing and the time is checked too.
    EXPECT_TRUE(before_limit) << "round " << round;
  }
}

}  // namespace

/*
 * Follows quit decisions through the journal by capturing its records. The tests share the
 * process-wide quit state, so generations keep rising and a pending record can outlive the test
 * that stored it.
 */
#include "diagnostic_startup/quit_decision.h"

#include <gtest/gtest.h>

#include "core/journal.h"

namespace diagnostic_startup {
namespace {

using namespace std::chrono_literals;

TEST(QuitDecision, EachDecisionIsRecordedExactlyOnceHoweverItEnds) {
  runtime_journal::ScopedCapture journal;
  core::ManualClock clock;
  {
    // Leaves its scope without complete, so the destructor records it as refused with the reason
    // set here.
    QuitDecision dropped = begin_quit(clock);
    dropped.set_reason("stop_failed");
  }
  QuitDecision saved = begin_quit(clock);
  saved.set_reason("recording_saved");
  // Only the manual clock moves, which makes elapsed_ms exactly 1500.
  clock.advance(1500ms);
  // Read before the move, since store_pending empties the decision.
  const uint64_t gen = saved.record()->quit_generation;
  store_pending(std::move(saved));
  complete_quit();
  complete_quit();  // the slot is empty now
  auto events = journal.sink().events_named("quit_completed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields["allowed"], false);
  EXPECT_EQ(events[0].fields["reason_code"], "stop_failed");
  EXPECT_EQ(events[1].fields["allowed"], true);
  EXPECT_EQ(events[1].fields["reason_code"], "recording_saved");
  EXPECT_EQ(events[1].fields["quit_generation"], gen);
  EXPECT_EQ(events[1].fields["elapsed_ms"], 1500);
}

TEST(QuitDecision, ADecisionOfAnOlderGenerationStaysInTheSlotUnrecorded) {
  runtime_journal::ScopedCapture journal;
  QuitDecision old = begin_quit();
  store_pending(std::move(old));
  QuitDecision newer = begin_quit();  // the current generation moves on
  newer.complete(false, "cancelled");
  // Removes the "cancelled" record just written, so that the check below sees only what
  // complete_quit adds.
  journal.sink().clear();
  complete_quit();
  EXPECT_TRUE(journal.sink().events_named("quit_completed").empty());
  std::lock_guard lock(quit_state().slot_mu);
  EXPECT_TRUE(quit_state().pending.has_value());
}

TEST(QuitDecision, AVetoClearsTheFlagsEvenWithNothingPending) {
  runtime_journal::ScopedCapture journal;
  quit_state().quit_allowed = true;
  quit_state().quit_in_progress = true;
  bool recorder_cleared = false;
  // A record left by the previous test has an older generation, so this veto journals nothing and
  // the later count stays at 1.
  veto_quit([&] { recorder_cleared = true; });
  EXPECT_FALSE(quit_state().quit_allowed);
  EXPECT_FALSE(quit_state().quit_in_progress);
  EXPECT_TRUE(recorder_cleared);
  QuitDecision d = begin_quit();
  store_pending(std::move(d));
  // An empty callback is accepted and skipped.
  veto_quit({});
  auto events = journal.sink().events_named("quit_completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["reason_code"], "updater_veto");
  EXPECT_EQ(events[0].fields["allowed"], false);
}

}  // namespace
}  // namespace diagnostic_startup

/*
 * Checks that threads racing to make the first call of process_start() all read one value, and
 * that the cloud transcription gate grants two permits at once, refuses a third, and grants again
 * after a release.
 */
#include "shared_objects/process_objects.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace shared_objects {
namespace {

TEST(ProcessObjects, ConcurrentFirstUsersReadTheSameStart) {
  std::vector<core::Clock::MonoTime> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = process_start(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(ProcessObjects, ThirdCloudTranscriptionFindsNoPermitUntilOneEnds) {
  auto& gate = cloud_transcription_gate();
  auto first = gate.try_acquire();
  std::optional<CountingGate::Permit> second = gate.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate.try_acquire().has_value());
  // Ending one permit is enough, since `first` is still held here.
  second.reset();
  EXPECT_TRUE(gate.try_acquire().has_value());
}

}  // namespace
}  // namespace shared_objects

// The size and length limits at their edges, the decoding budget, and two merges of one request
// key running at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "merge_fixture.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;
namespace fs = std::filesystem;

class MergeLimits : public merge_test::MergeFixture {
 protected:
  // A sparse file of `bytes`: its length counts, its blocks are never written.
  Value sized_source(const std::string& id, uint64_t bytes, double duration = 1.0) {
    // The file name depends on the id alone, so a later case with the same id uses the same file
    // again; O_TRUNC and the new length make its size exact.
    const auto path = dir() / (id + ".wav");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    // The value is never saved: the limit check works on the values it is given and on the files
    // they name.
    return Value{{"id", id}, {"title", "T" + id}, {"source_path", path.string()}, {"duration", duration}};
  }
};

// Each limit is tried at its exact value and just above it, with the other limits kept satisfied
// so that the expected message can come from one check only.
TEST_F(MergeLimits, SizesAndLengthsPassAtTheLimitAndFailOneAbove) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, double>> sources;  // bytes, stored duration
    const char* text;                                   // nullptr: passes
  };
  // For the total, 4 + 4 + (4 GiB - 1 byte) + 2 bytes is 12 GiB and one byte, while no single
  // source exceeds 4 GiB. For the length, 21,600 s is 6 hours, so two such sources reach 12 hours
  // exactly, and 21,601 s goes one second over.
  const Case cases[] = {
      {"4 GiB source", {{4 * kGiB, 1}, {1, 1}}, nullptr},
      {"4 GiB and one byte", {{4 * kGiB + 1, 1}, {1, 1}}, "\"Ts0\" is too large to merge safely"},
      {"12 GiB in all", {{4 * kGiB, 1}, {4 * kGiB, 1}, {4 * kGiB, 1}}, nullptr},
      {"12 GiB and one byte", {{4 * kGiB, 1}, {4 * kGiB, 1}, {4 * kGiB - 1, 1}, {2, 1}},
       "The selected recordings are too large to merge safely"},
      {"12 hours", {{10, 21'600}, {10, 21'600}}, nullptr},
      {"12 hours and a second", {{10, 21'600}, {10, 21'601}}, "The combined recording would be too long to merge safely"},
      {"negative and NaN durations count 0", {{10, -50'000}, {10, std::nan("")}}, nullptr},
      {"empty file", {{0, 1}, {10, 1}}, "A source recording is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> sources;
    for (size_t i = 0; i < c.sources.size(); ++i)
      sources.push_back(sized_source("s" + std::to_string(i), c.sources[i].first, c.sources[i].second));
    auto r = rm::check_merge_limits(sources);
    if (!c.text) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.text);
    }
  }
  // An absent file has a message of its own and is not reported as an empty one.
  std::vector<Value> missing{Value{{"id", "x"}, {"source_path", (dir() / "gone.wav").string()}}};
  EXPECT_EQ(rm::check_merge_limits(missing).error().message, "A source recording is no longer available");
}

TEST_F(MergeLimits, TheDecodingBudgetAllowsOneSecondMore) {
  // The budget is the length plus one second at 16,000 samples a second: (9.2 + 1) * 16,000 =
  // 163,200. A length of 0 still leaves 16,000.
  EXPECT_EQ(rm::sample_budget_for(9.2), 163'200u);
  EXPECT_EQ(rm::sample_budget_for(0), 16'000u);
  save(source_memo("a", "Alpha", make_audio("a.wav", 9.2, 16000), 9.2));
  auto budgets = rm::source_sample_budgets(std::vector<Value>{load("a")}, nullptr);
  ASSERT_TRUE(budgets.has_value()) << budgets.error().message;
  EXPECT_EQ(*budgets, std::vector<uint64_t>{163'200});
}

// Two merges of one manual key: the one that reaches the publication second stops there until the
// other has finished, then finds the claim taken.
class MergeSameKey : public merge_test::MergeFixture {
 protected:
  // The hook installed by `first_held` refers to that function's locals, so no merge may run
  // between its return and this call.
  void TearDown() override { rm::set_merge_step_hook({}); }
  size_t entries(const fs::path& d) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // Runs the first merge on a thread held at its publication while `meanwhile` runs.
  core::Result<Value> first_held(const std::function<void()>& meanwhile, const core::Clock& clock) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
    // The hook compares against this id, so a merge that `meanwhile` runs on the calling thread
    // passes the publication without stopping.
    const auto first_thread = std::make_shared<std::thread::id>();
    rm::set_merge_step_hook([&](std::string_view step) {
      if (step != "publication" || std::this_thread::get_id() != *first_thread) return;
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      // The condition guards against spurious wake-ups, and against `go` having been set before
      // the wait began.
      cv.wait(lock, [&] { return go; });
    });
    core::Result<Value> result = core::fail("not run");
    // Held until the thread's id is stored. Without it the new thread could reach the publication
    // before the hook knew which thread to stop.
    std::mutex start;
    start.lock();
    std::thread t([&] {
      { std::lock_guard wait_for_id(start); }
      result = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "same"}},
                                 {.clock = &clock});
    });
    *first_thread = t.get_id();
    start.unlock();
    {
      std::unique_lock lock(mu);
      // Only a merge that reaches its publication ends this wait, so the sources must be ones that
      // can be merged.
      cv.wait(lock, [&] { return held; });
    }
    meanwhile();
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    // The thread writes `result`, so it may be read only after the join.
    t.join();
    return result;
  }
};

TEST_F(MergeSameKey, TheSecondPublisherReturnsTheFirstOnesRecording) {
  save(source_memo("a", "Alpha", make_audio("a.wav", 0.5), 0.5));
  save(source_memo("b", "Beta", make_audio("b.flac", 0.5), 0.5));
  core::Result<Value> other = core::fail("not run");
  // The held merge has decoded everything when the other one publishes under "same". Released, it
  // must drop its own work and answer with the other's id.
  auto held = first_held(
      [&] { other = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "same"}}); },
      core::real_clock());
  ASSERT_TRUE(other.has_value()) << other.error().message;
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ((*held)["id"], (*other)["id"]);
  EXPECT_EQ(entries(dir() / "uploads"), 1u);
  EXPECT_EQ(entries(dir() / "merge-staging"), 0u);
  // A single entry shows that the sources were linked once, not by both merges.
  EXPECT_EQ(load("a")["merged_into"], Value::array({(*other)["id"]}));
}

TEST_F(MergeSameKey, AClaimWhoseRecordingNeverAppearsEndsAfterTwentySeconds) {
  save(source_memo("a", "Alpha", make_audio("a.wav", 0.5), 0.5));
  save(source_memo("b", "Beta", make_audio("b.flac", 0.5), 0.5));
  // The held merge gets a manual clock, so its waiting limit is not measured on the system's
  // clock.
  core::ManualClock clock;
  auto held = first_held(
      [&] {
        auto guard = workspace_database::lock_writer(ws().writer());
        // Writes a claim for the key by hand, naming a memo that is not in the store. The held
        // merge then finds the key taken, but no recording to return.
        auto stmt = guard.guard.connection().prepare(
            "INSERT INTO records(id,kind,payload) VALUES(?1,'merge_claim','{\"memo_id\":\"elsewhere\"}')");
        ASSERT_TRUE(stmt.has_value());
        // The row id must be derived from the prefixed key, or the held merge would not meet this
        // claim.
        ASSERT_TRUE(stmt->bind_text(1, rm::claim_record_id("manual:same")).has_value());
        ASSERT_TRUE(stmt->execute().has_value());
      },
      clock);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message, rm::kStillFinishing);
  EXPECT_EQ(entries(dir() / "uploads"), 0u);
  EXPECT_EQ(entries(dir() / "merge-staging"), 0u);
  // Indexing a value that is not const yields null for an absent member, so this holds when the
  // link was never written.
  EXPECT_TRUE(load("a")["merged_into"].is_null());
}

}  // namespace

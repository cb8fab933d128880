// The summary time estimate over a real history file in a temporary model storage folder.
#include "summary_eta/summary_eta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/journal.h"
#include "local_ai_models/storage.h"

namespace summary_eta {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The storage root is set once per process; each test starts without a history file.
const fs::path& storage_root() {
  // The initialiser of a function-local static runs once, so the storage root is set a single
  // time; the process id in the name keeps parallel test processes out of each other's folder.
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("summary-eta-test-" + std::to_string(::getpid()));
    fs::create_directories(p);
    local_ai_models::set_model_storage_root(p);
    return p;
  }();
  return root;
}

// Gives each test an empty storage folder, raw access to the history file, and a journal capture
// whose events show which path an estimate or a commit took.
class SummaryEta : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(storage_root());
    fs::create_directories(storage_root());
  }
  static void TearDownTestSuite() { fs::remove_all(storage_root()); }

  fs::path file() const { return storage_root() / kHistoryName; }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it. Binary mode keeps the bytes exact for later comparison.
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::stringstream s;
    s << std::ifstream(file(), std::ios::binary).rdbuf();
    return s.str();
  }
  // Copies the fields of the newest event with this name into last_, because events is local. The
  // returned reference is to that member, so the next call that finds an event changes what an
  // earlier reference shows.
  const Value& last(std::string_view event) {
    auto events = journal_.sink().events_named(event);
    static const Value none;
    if (events.empty()) {
      ADD_FAILURE() << "no " << event;
      return none;
    }
    last_ = events.back().fields;
    return last_;
  }

  SummaryEtaIdentity local_{"local", "qwen", "local-llm", "b1", "general-summary", "3"};
  SummaryEtaContext context_{"t", "m", "a"};
  runtime_journal::ScopedCapture journal_;
  Value last_;
};

// With no samples the factor is 0.5: 1729.801 s of budget becomes 864.9005 s. The calculation
// still counts one sample, the assumed one.
TEST_F(SummaryEta, WithoutHistoryTheBudgetPriorIsHalved) {
  auto e = estimate_summary_duration(local_, context_, 20'000);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->budget_seconds, 1729.801, 1e-9);
  EXPECT_NEAR(e->eta_seconds, 864.9005, 1e-9);
  EXPECT_TRUE(e->assumed);
  EXPECT_EQ(e->calculation_sample_count, 1u);
  const Value& f = last("summary_eta_lookup");
  EXPECT_EQ(f["reason_code"], "budget_prior");
  EXPECT_EQ(f["history_state"], "no_history");
  EXPECT_EQ(f["assumed_sample_count"], 1);
  EXPECT_EQ(f["task_id"], "t");
  EXPECT_FALSE(fs::exists(file())) << "an estimate never writes";
  // Refused lengths still leave a lookup event, but without the source_chars field.
  for (uint64_t bad : {0ull, 10'000'001ull}) {
    EXPECT_FALSE(estimate_summary_duration(local_, context_, bad));
    EXPECT_EQ(last("summary_eta_lookup")["reason_code"], "invalid_source_chars");
    EXPECT_FALSE(last_.contains("source_chars"));
  }
}

TEST_F(SummaryEta, SamplesCalibrateTheirProfile) {
  const double budget = budget_seconds(20'000);
  // Factor 3.1 is held at 2.5.
  ASSERT_TRUE(record_summary_sample(local_, context_, 20'000, static_cast<uint64_t>(budget * 3.1 * 1000)));
  EXPECT_EQ(last("summary_eta_sample")["reason_code"], "local_summary_committed");
  EXPECT_NEAR(estimate_summary_duration(local_, context_, 20'000)->calibration_factor, 2.5, 1e-9);
  fs::remove(file());
  // Factors 0.4 and 0.8 give 0.6. Cutting to whole milliseconds, 691920.4 to 691920 and 1383840.8
  // to 1383840, shifts the result by about 3.5e-7, which the 1e-6 tolerance below allows for.
  ASSERT_TRUE(record_summary_sample(local_, context_, 20'000, static_cast<uint64_t>(budget * 0.4 * 1000)));
  auto two = record_summary_sample(local_, context_, 20'000, static_cast<uint64_t>(budget * 0.8 * 1000));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  auto e = estimate_summary_duration(local_, context_, 20'000);
  EXPECT_NEAR(e->calibration_factor, 0.6, 1e-6);
  EXPECT_EQ(last("summary_eta_lookup")["reason_code"], "profile_calibration");
  // Another profile learns nothing from these.
  SummaryEtaIdentity cloud{"cloud", "gpt", "", "", "general-summary", "3"};
  EXPECT_TRUE(estimate_summary_duration(cloud, context_, 20'000)->assumed);

  const std::string text = read();
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"installation_id\":\"")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(SummaryEta, InvalidSamplesAndDamagedHistoriesAreRefused) {
  EXPECT_TRUE(record_summary_sample(local_, context_, 100, 7'000));
  // 7 s for 100 characters was accepted above; 7,000 s is not, nor is a zero on either side.
  for (auto [chars, ms] : {std::pair<uint64_t, uint64_t>{100, 7'000'000}, {100, 0}, {0, 5}}) {
    auto r = record_summary_sample(local_, context_, chars, ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid_summary_eta_sample");
  }
  struct Case {
    std::string text, error, state;
  };
  // The first text has no other member and still reports its version, so the version is judged
  // before missing members. The last is 262,146 bytes, two above kHistoryBound.
  const Case cases[] = {
      {R"({"version":2})", "unsupported_summary_eta_history_version", "unsupported_version"},
      {R"({"version":"1","installation_id":"x","profile_order":[],"profiles":{}})", "corrupt_summary_eta_history",
       "corrupt_history"},
      {R"({"version":1,"installation_id":"not-a-uuid","profile_order":[],"profiles":{}})",
       "corrupt_summary_eta_history", "corrupt_history"},
      {R"({"version":1,"profile_order":[],"profiles":{}})", "corrupt_summary_eta_history", "corrupt_history"},
      {"{" + std::string(262'144, ' ') + "}", "corrupt_summary_eta_history", "corrupt_history"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto r = record_summary_sample(local_, context_, 100, 7'000);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(read(), c.text) << "never repaired";
    // A history that can't be used stops recording but not estimating; the event tells which state
    // was found.
    ASSERT_TRUE(estimate_summary_duration(local_, context_, 100));
    EXPECT_EQ(last("summary_eta_lookup")["history_state"], c.state);
  }
  // The array forms read like the object forms.
  write(R"([1,"8f7a4f3e-7c1b-4b8e-9a55-0d3c2b1a0f9e",[],{}])");
  EXPECT_TRUE(record_summary_sample(local_, context_, 100, 7'000));
  // Profiles that no fingerprint can name, or that hold no samples, are dropped on reading.
  const std::string empty_key(64, 'a');
  write(R"({"version":1,"installation_id":"8f7a4f3e-7c1b-4b8e-9a55-0d3c2b1a0f9e","profile_order":["bad",")" +
        empty_key + R"("],"profiles":{"bad":[{"source_chars":100,"elapsed_ms":7000}],")" + empty_key + R"(":[]}})");
  // Loading cleans the order list too, which prune_history_profiles alone does not. One profile
  // has a sample but an unusable key, the other a usable key but no sample.
  auto loaded = load_history();
  ASSERT_EQ(loaded.state, HistoryState::Loaded);
  EXPECT_TRUE(loaded.history.profiles.empty());
  EXPECT_TRUE(loaded.history.profile_order.empty());
}

TEST_F(SummaryEta, ProfilesAndSamplesAreBounded) {
  // The 13 samples last 7,000 to 7,012 ms; only 12 fit, so the oldest goes and 7,001 moves to the
  // front.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(record_summary_sample(local_, context_, 100, 7'000 + i));
  auto loaded = load_history();
  ASSERT_EQ(loaded.state, HistoryState::Loaded);
  const std::string first = profile_fingerprint(local_, loaded.history.installation_id);
  ASSERT_EQ(loaded.history.profiles[first].size(), 12u);
  EXPECT_EQ(loaded.history.profiles[first].front().elapsed_ms, 7'001u);
  // Together with the first profile these make 17, one above kMaxProfiles.
  for (int i = 0; i < 16; ++i) {
    SummaryEtaIdentity other = local_;
    other.model_identity = "m" + std::to_string(i);
    ASSERT_TRUE(record_summary_sample(other, context_, 100, 7'000));
  }
  loaded = load_history();
  EXPECT_EQ(loaded.history.profile_order.size(), 16u);
  EXPECT_FALSE(loaded.history.profiles.contains(first)) << "the least recently used profile goes";
  EXPECT_LE(read().size(), kHistoryBound);
}

TEST_F(SummaryEta, TheFingerprintNamesThisPlatform) {
  const std::string a = profile_fingerprint(local_, "8f7a4f3e-7c1b-4b8e-9a55-0d3c2b1a0f9e");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, profile_fingerprint(local_, "9f7a4f3e-7c1b-4b8e-9a55-0d3c2b1a0f9e"));
  // Each text is length-prefixed, so moving a character between neighbours changes the digest.
  SummaryEtaIdentity moved = local_;
  // Both pairs join to qwenlocal-llm, so plain concatenation would give equal digests.
  moved.model_identity = "qwenl";
  moved.runtime = "ocal-llm";
  EXPECT_NE(a, profile_fingerprint(moved, "8f7a4f3e-7c1b-4b8e-9a55-0d3c2b1a0f9e"));
}

TEST(ReviseEstimate, MovesHalfwayAndOnlyDownInTheSecondHalf) {
  RevisionState s{600, 0};
  EXPECT_FALSE(revise_estimate(s, 30, 0.04).changed);
  EXPECT_EQ(s.estimate_seconds, 600);
  // 300 s at 0.3 projects 1,000 s. Halfway from 600 would be 800, but the result is 720, a rise of
  // one fifth.
  const Revision r = revise_estimate(s, 300, 0.3);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.before, 600);
  EXPECT_DOUBLE_EQ(s.estimate_seconds, 720);
  // 500 s at 0.6 projects about 833 s, above 720, and a rise is no longer taken past the middle.
  EXPECT_FALSE(revise_estimate(s, 500, 0.6).changed);
  EXPECT_DOUBLE_EQ(s.estimate_seconds, 720);
  EXPECT_FALSE(revise_estimate(s, 510, 0.61).changed) << "less than 0.02 past the last fraction";
  EXPECT_FALSE(revise_estimate(s, std::nan(""), 0.9).changed);
}

}  // namespace
}  // namespace summary_eta

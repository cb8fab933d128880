// The audio side of a merge: sources decoded side by side give the very bytes and outcomes that
// decoding them one after another gives, failures included.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "merge_fixture.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_staging.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;
namespace fs = std::filesystem;

// Budgets this large leave each source only what the length limit has left after the earlier
// ones, so the sources decode one after another.
constexpr uint64_t kWholeLimit = 691'200'000;

// Reads the file raw through the stream buffer, so no whitespace is skipped. A file that cannot be
// opened reads as an empty string.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reduces a result to "ok" or its error text, so calls with different value types can be compared.
// Values of successful results have to be compared separately.
template <class T>
std::string outcome(const core::Result<T>& r) {
  return r ? "ok" : "error: " + r.error().message;
}

class MergeAssembly : public merge_test::MergeFixture {
 protected:
  // The hook is not tied to the fixture's lifetime, so it is cleared here as well in case a test
  // leaves one behind.
  void TearDown() override { rm::set_merge_step_hook({}); }
  // Three containers with different sample rates and channel counts, 1.0 + 0.5 + 0.75 = 2.25
  // seconds in all, so joining them involves resampling and mixing down to mono.
  std::vector<Value> three_sources() {
    return {source_memo("a", "Alpha", make_audio("a.flac", 1.0), 1.0),
            source_memo("b", "Beta", make_audio("b.mp3", 0.5, 48000, 2), 0.5),
            source_memo("c", "Gamma", make_audio("c.wav", 0.75, 48000), 0.75)};
  }
  // The file exists and is not empty, so a source pointing at it gets past a presence check and
  // fails in decoding instead.
  fs::path not_audio() {
    const auto p = dir() / "media" / "notes.m4a";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(4096, '\x7f') << "not a media file";
    return p;
  }
  // What one assembly run produced. The audio stays empty when assembly failed, and decoding_steps
  // counts how many sources began decoding.
  struct Assembled {
    core::Result<std::vector<double>> durations;
    std::string audio;
    int decoding_steps = 0;
  };
  // Runs one assembly in the staging folder named by the id, so runs with different ids do not
  // share files. The hook holds a reference to the local result, which is why it is removed before
  // returning.
  Assembled assemble(const std::vector<Value>& sources, const std::vector<uint64_t>& budgets, const std::string& id) {
    auto paths = rm::staging_paths(ws().dir(), id);
    // The failure is only a placeholder to build the struct with; the real result replaces it
    // below.
    Assembled out{core::fail(""), "", 0};
    rm::set_merge_step_hook([&](std::string_view step) { out.decoding_steps += step == "decoding"; });
    const auto combined = paths.staging / "combined.wav";
    out.durations = rm::assemble_combined_audio(sources, paths.staging, combined, nullptr, budgets);
    rm::set_merge_step_hook({});
    if (out.durations) out.audio = bytes_of(combined);
    return out;
  }
};

TEST_F(MergeAssembly, SideBySideAndOneAfterAnotherJoinTheSameSamples) {
  const auto sources = three_sources();
  auto budgets = rm::source_sample_budgets(sources, nullptr);
  ASSERT_TRUE(budgets.has_value()) << budgets.error().message;
  const auto side_by_side = assemble(sources, *budgets, "p");
  const auto one_by_one = assemble(sources, std::vector<uint64_t>(3, kWholeLimit), "s");
  ASSERT_TRUE(side_by_side.durations.has_value()) << side_by_side.durations.error().message;
  ASSERT_TRUE(one_by_one.durations.has_value()) << one_by_one.durations.error().message;
  EXPECT_EQ(*side_by_side.durations, *one_by_one.durations);
  ASSERT_EQ(side_by_side.durations->size(), 3u);
  EXPECT_NEAR((*side_by_side.durations)[1], 0.5, 0.05);
  // Two seconds of 16 kHz mono at two bytes a sample are 64,000 bytes after a 44-byte WAV header.
  // The sources last about 2.25 seconds, roughly 72,000 bytes, so the check fails if one of the
  // longer ones is dropped.
  EXPECT_GT(side_by_side.audio.size(), 44u + 2 * 16000 * 2);
  // Compared as a boolean so that a mismatch does not print both recordings into the test log.
  EXPECT_TRUE(side_by_side.audio == one_by_one.audio);
  EXPECT_EQ(side_by_side.decoding_steps, 3);
  EXPECT_EQ(one_by_one.decoding_steps, 3);
}

TEST_F(MergeAssembly, TheFirstFailingSourceInSelectionOrderGivesTheText) {
  auto sources = three_sources();
  // 160,000 samples are ten seconds at 16 kHz, more than any of these sources needs, so the
  // budgets themselves cause no failure.
  const std::vector<uint64_t> budgets(3, 160'000);
  Value broken = sources[0];
  broken["source_path"] = not_audio().string();
  Value missing = sources[1];
  missing["source_path"] = (dir() / "media" / "gone.wav").string();
  Value no_path = sources[2];
  no_path["source_path"] = 7;
  const struct {
    const char* name;
    std::vector<Value> sources;
    std::string text;  // the start of the expected error
    // Sources whose decoding must have begun. In the second case Alpha decodes, the missing Beta
    // ends the walk and the broken third source is never started, which gives 1.
    int decoding_steps;
  } cases[] = {
      {"a decoding failure before a later missing file", {broken, missing, sources[2]}, "Could not read \"Alpha\": ", 1},
      {"a later missing file stops the sources after it", {sources[0], missing, broken},
       "A source recording is no longer available", 1},
      {"no audio path", {sources[0], sources[1], no_path}, "A source recording has no audio file", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case runs with small and with whole-limit budgets, and both must give the same text and
    // step count. The counter gives every run its own staging folder.
    for (const auto& b : {budgets, std::vector<uint64_t>(3, kWholeLimit)}) {
      const auto got = assemble(c.sources, b, "f" + std::to_string(n++));
      ASSERT_FALSE(got.durations.has_value()) << c.name;
      // A prefix match: the decoder's own wording after the source's name is left open.
      EXPECT_EQ(got.durations.error().message.rfind(c.text, 0), 0u) << c.name << ": " << got.durations.error().message;
      EXPECT_EQ(got.decoding_steps, c.decoding_steps) << c.name;
    }
  }
}

TEST_F(MergeAssembly, TheInspectionAnswersAsTheHashesAndBudgetsOneByOne) {
  const auto good = three_sources();
  Value broken = good[1];
  broken["source_path"] = not_audio().string();
  Value missing = good[2];
  missing["source_path"] = (dir() / "media" / "gone.wav").string();
  // One list that succeeds and three that fail at different positions, with a broken file before
  // or after a missing one, so the order in which errors win is compared too.
  const std::vector<std::vector<Value>> lists = {good, {good[0], broken, good[2]}, {good[0], missing, broken},
                                                 {broken, good[1], missing}};
  for (const auto& list : lists) {
    const auto inspected = rm::inspect_source_audio(list, nullptr);
    const auto hashes = rm::hash_source_audio(list, nullptr);
    const auto budgets = rm::source_sample_budgets(list, nullptr);
    // This has to be an assertion that stops the test: once the outcomes agree, a successful hash
    // list guarantees that the inspected audio below may be dereferenced.
    ASSERT_EQ(outcome(inspected.audio), outcome(hashes));
    ASSERT_EQ(outcome(inspected.budgets), outcome(budgets));
    if (hashes) {
      for (size_t i = 0; i < hashes->size(); ++i) {
        EXPECT_EQ((*inspected.audio)[i].sha256, (*hashes)[i].sha256);
        EXPECT_EQ((*inspected.audio)[i].size, (*hashes)[i].size);
      }
    }
    if (budgets) {
      EXPECT_EQ(*inspected.budgets, *budgets);
    }
  }
  // Keeps the comparison from passing merely because every call failed in the same way.
  EXPECT_EQ(outcome(rm::inspect_source_audio(good, nullptr).budgets), "ok");
}

}  // namespace

/*
 * Pins down small ordering and filtering rules on plain values, with no service behind them: which
 * names carry the recorder prefix, how scan candidates and recordings sort, which batch items
 * become cancelled records, and when a batch guard clears its marker. Each test builds its own
 * input and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/names.h"
#include "external_recorder/reconstruction/reconstruction_order.h"
#include "external_recorder/transport/scan_order.h"

namespace external_recorder {
namespace {

using core::json::Value;

TEST(RecorderNamePrefix, AsciiCaseInsensitiveAndAtLeastThreeBytes) {
  EXPECT_TRUE(has_recorder_name_prefix("KVB-12"));
  EXPECT_TRUE(has_recorder_name_prefix("kvb"));
  EXPECT_TRUE(has_recorder_name_prefix("kVb x"));
  EXPECT_FALSE(has_recorder_name_prefix("KV"));
  EXPECT_FALSE(has_recorder_name_prefix(" KVB"));
  EXPECT_FALSE(has_recorder_name_prefix("QXJ-1"));
}

TEST(ScanOrder, RecorderNamesThenSignalThenId) {
  using transport::ScanCandidate;
  // Here c, d and e have the prefix and -70, a has the prefix but no signal and so follows them,
  // and b comes last despite the strongest signal, -40, because its name lacks the prefix.
  std::vector<ScanCandidate> c{{"c", "kvb-12", -70}, {"b", "Other", -40}, {"a", "KVB-9", std::nullopt},
                               {"e", "KVB-3", -70}, {"d", "KVB-4", -70}};
  transport::sort_scan_candidates(c);
  std::vector<std::string> ids;
  for (const auto& x : c) ids.push_back(x.id);
  // Same prefix class and signal: by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "e", "a", "b"}));
}

TEST(ReconstructionOrder, SecsThenIdAndFractionsCountAsZero) {
  // The sort keys are 1700000000 for x, 0 for y (no timing), -5 for z and 0 for a (1.5 is no whole
  // number), so a and y tie and the id decides.
  std::vector<Value> r{Value::parse(R"({"id":"x","recorder_capture_timing":{"secs":1700000000}})"),
                       Value::parse(R"({"id":"y"})"),
                       Value::parse(R"({"id":"z","recorder_capture_timing":{"secs":-5}})"),
                       Value::parse(R"({"id":"a","recorder_capture_timing":{"secs":1.5}})")};
  reconstruction::sort_recordings(r);
  std::vector<std::string> ids;
  for (const auto& x : r) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "y", "x"}));
}

TEST(CancelledItems, RecordsSkipImportedExactlyAndNeedATextIdentity) {
  core::ManualClock clock;
  // Only the exact text "imported" drops an item, so b (capital I) and c (trailing space) are
  // kept; the numeric identity gives no record.
  auto items = Value::parse(R"([
    {"identity":"a","import_status":"imported","file":{"name":"x"}},
    {"identity":"b","import_status":"Imported","file":{"name":"f.wav","directory":"/r","size_bytes":9,
     "duration_sec":1.5},"copy":{"source_copy":{"sha256":"ab"}}},
    {"identity":"c","import_status":"imported "},
    {"identity":7}
  ])");
  auto records = batches::cancelled_item_records(items, clock);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(core::json::write_compact(records[0]),
            R"({"at":1700000000000,"directory":"/r","duration_sec":1.5,"identity":"b","name":"f.wav",)"
            R"("size_bytes":9,"source_sha256":"ab"})");
  EXPECT_EQ(records[1]["identity"], "c");
  EXPECT_TRUE(records[1]["name"].is_null());
  EXPECT_TRUE(records[1]["size_bytes"].is_null());
}

TEST(BatchWorkerRelease, OnlyTheOwningRunClearsTheMarker) {
  batches::BatchWorkerState state;
  {
    state.active_marker = "run-1";
    state.active = true;
    batches::BatchWorkerGuard guard("run-1", state);
  }
  EXPECT_FALSE(state.active_marker.has_value());
  EXPECT_FALSE(state.active.load());
  {
    // When this guard ends, its "run-1" no longer matches the marker "run-2", so it leaves both
    // the marker and the flag alone.
    batches::BatchWorkerGuard old_run("run-1", state);
    state.active_marker = "run-2";  // a newer run took over
    state.active = true;
  }
  EXPECT_EQ(state.active_marker, "run-2");
  EXPECT_TRUE(state.active.load());
}

}  // namespace
}  // namespace external_recorder

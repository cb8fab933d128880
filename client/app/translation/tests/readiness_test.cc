/*
 * Checks the readiness report, the background warm-up and the choice of records resumed at
 * start-up. Fake callbacks replace the model and speaker checks, so the report depends only on
 * what each test passes in. The warm-up test drives a real thread and uses a future to fix the
 * order of events; the resume test runs on a temporary database.
 */
#include "translation/readiness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "workspace_database/record_store.h"

namespace translation::readiness_tests {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Without a problem the model counts as usable; otherwise the text becomes the reported error. The
// lambda captures the problem by value because it is called after this function has returned.
ReadinessChecks checks(std::optional<std::string> problem) {
  ReadinessChecks c;
  c.preferred_model = [] { return std::string(kFallbackModel); };
  c.model_problem = [problem](std::string_view) { return problem; };
  c.speaker_ready = [] { return false; };
  return c;
}

TEST(TranslationReadiness, TheReportCarriesTheModelProblemAndNeverValidatesLatency) {
  const Value ready = translation_capabilities(checks(std::nullopt), nullptr, false);
  // Comparing the whole compact text also pins the set of members and their order, so adding a
  // member to the report means changing this string.
  EXPECT_EQ(core::json::write_compact(ready),
            R"({"assets_ready":true,"error":"","latency_validated":false,"model":"qwen3.5-4b",)"
            R"("pairs":[{"id":"zh-en","languages":["zh","en"],"live":true,"saved":true}],"preparing":false,)"
            R"("ready":true,"resident_ready":false,"speaker_ready":false})");
  const Value missing = translation_capabilities(checks(std::string(kVerifyingModel)), nullptr, true);
  EXPECT_EQ(missing["ready"], false);
  EXPECT_EQ(missing["assets_ready"], false);
  EXPECT_EQ(missing["error"], kVerifyingModel);
  EXPECT_EQ(missing["preparing"], true);
}

TEST(TranslationReadiness, TwoWarmUpsInARowStartOneThreadAndAFailedStartIsReported) {
  TranslationWarmup warmup;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::promise<Value> reported;
  int prepares = 0;
  auto body = [&] {
    // Holds the first warm-up open. Without the gate it could finish before the second start,
    // which would then rightly succeed.
    gate.wait();
    run_translation_warmup(
        warmup, checks(std::nullopt), nullptr,
        [&] {
          ++prepares;
          return core::Status(core::fail("The local AI runtime could not start. Try again."));
        },
        [&](const Value& report) { reported.set_value(report); });
  };
  // The same body is offered twice, so a second thread would show up as prepares == 2.
  EXPECT_TRUE(warmup.start(body));
  EXPECT_FALSE(warmup.start(body)) << "a warm-up is already running";
  EXPECT_TRUE(warmup.running());
  go.set_value();
  // Blocks until the warm-up thread reports. That hand-over also makes the plain int prepares
  // readable here without a lock.
  const Value report = reported.get_future().get();
  EXPECT_EQ(report["error"], "The local AI runtime could not start. Try again.");
  EXPECT_EQ(report["ready"], true) << "readiness still reflects the model and runtime check";
  EXPECT_EQ(report["preparing"], false);
  EXPECT_EQ(prepares, 1);
  // Checked straight after the report arrives, so the running state has to be cleared before the
  // report callback is called.
  EXPECT_FALSE(warmup.running());
}

TEST(TranslationReadiness, StartUpResumesOnlyUnfinishedRecords) {
  vtest::TempDir dir;
  auto conn = storage::Connection::open(dir.file("voice.sqlite3").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(storage::ensure_core_schema(*conn));
  const char* statuses[] = {"stale", "pending", "running", "ready", "failed", "other"};
  for (const char* status : statuses) {
    // Only id, memo_id and status are stored, so the resume must manage without the other members
    // of a full record.
    Value record{{"id", std::string("translation:") + status}, {"memo_id", "m1"}, {"status", status}};
    ASSERT_TRUE(workspace_database::save_record(*conn, kRecordKind, record));
  }
  std::vector<std::string> resumed;
  resume_interrupted_translations(*conn, [&](std::string_view memo, std::string_view id) {
    EXPECT_EQ(memo, "m1");
    resumed.emplace_back(id);
  });
  // Sorting keeps the test independent of the order in which records are resumed.
  std::ranges::sort(resumed);
  EXPECT_EQ(resumed, (std::vector<std::string>{"translation:pending", "translation:running", "translation:stale"}));
}

}  // namespace
}  // namespace translation::readiness_tests

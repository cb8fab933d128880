/*
 * Sends memory requests straight to handle_memory_request(), with no HTTP server between, and
 * checks replies, error texts and what stays stored. call() fills in an empty body and query, and
 * sources() builds a list over the recordings that SetUp() saved. The only port that is set counts
 * cancellations, which shows whether a request reached the running job.
 */
#include "memory/requests.h"

#include <gtest/gtest.h>

#include "memory/document.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace memory::requests_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class MemoryRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    writer_ = std::make_unique<wdb::WorkspaceWriter>(std::move(*conn), false);
    // The lock lasts until SetUp() returns, so it is free again when a test hands the writer to a
    // request.
    auto held = wdb::lock_writer(*writer_);
    // One recording more than a memory may have as sources, so that the refusal of 21 cannot come
    // from a missing recording.
    for (int i = 0; i < 21; ++i)
      ASSERT_TRUE(wdb::save_record(held.guard.connection(), "memo",
                                   Value{{"id", "m" + std::to_string(i)}, {"status", "ready"}, {"deleted_at", nullptr},
                                         {"segments", Value::array({Value{{"id", 0}, {"text", "hi"}}})}}));
    ports_.cancel_job = [this](std::string_view) { ++cancels_; };
  }
  core::Result<Value> call(std::string_view method, std::string_view path, const Value& body = Value::object(),
                           std::string_view query = "") {
    return handle_memory_request(*writer_, ports_, method, path, body, query);
  }
  static Value sources(int n) {
    Value list = Value::array();
    for (int i = 0; i < n; ++i) list.push_back(Value{{"memo_id", "m" + std::to_string(i)}});
    return Value{{"sources", list}};
  }

  vtest::TempDir dir_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
  MemoryRequestPorts ports_;
  int cancels_ = 0;
};

TEST_F(MemoryRequests, TwentySourcesAreAcceptedATwentyFirstIsRefused) {
  auto too_many = call("PUT", "memory/sources", sources(21));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, kTooManySources);
  auto saved = call("PUT", "memory/sources", sources(20));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["sources"].size(), 20u);
  EXPECT_EQ((*saved)["status"], "idle");
  EXPECT_EQ((*saved)["step"], kStepSourcesSaved);
  // Still one after two requests: the refused list cancelled nothing, and the accepted one
  // cancelled once.
  EXPECT_EQ(cancels_, 1);

  // A recording may be chosen only once, however short the list is.
  Value twice = Value{{"sources", Value::array({Value{{"memo_id", "m1"}}, Value{{"memo_id", "m1"}}})}};
  EXPECT_EQ(call("PUT", "memory/sources", twice).error().message, kSourceTwice);
  EXPECT_EQ(call("PUT", "memory/sources", Value::object()).error().message, kChooseSources);
  // Two more requests were refused since the save, and the 20 sources are still there.
  EXPECT_EQ((*call("GET", "memory"))["sources"].size(), 20u) << "a refused request stores nothing";
}

TEST_F(MemoryRequests, DatesWorkspaceIdsCancelClearAndUnknownRequests) {
  // 2024 is a leap year and 2023 is not. The month needs two digits, and nothing may follow the
  // day.
  for (std::string_view good : {"2024-02-29", "2000-01-01"}) EXPECT_TRUE(valid_source_date(good)) << good;
  for (std::string_view bad : {"2023-02-29", "2024-2-29", "2024-02-29T00", "2024-13-01"})
    EXPECT_FALSE(valid_source_date(bad)) << bad;
  Value dated = Value{{"sources", Value::array({Value{{"memo_id", "m1"}, {"date", "2023-02-29"}}})}};
  EXPECT_EQ(call("PUT", "memory/sources", dated).error().message, kBadSourceDate);

  EXPECT_EQ(request_workspace_id("GET", Value(), "space=abc"), "abc");
  // The value is taken as it stands: "%20" is not turned into a space.
  EXPECT_EQ(request_workspace_id("GET", Value(), "space=a%20b"), "a%20b");
  // The name has to match in full and be followed by "=", so "spaces=abc" names no workspace.
  for (std::string_view q : {"spaces=abc", "space", ""}) EXPECT_EQ(request_workspace_id("GET", Value(), q), "");
  EXPECT_FALSE(call("GET", "memory", Value::object(), "space=missing-folder")) << "the folder must exist";

  auto cancelled = call("POST", "memory/cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  // Cancelling stores the document, which gives it a version of its own in place of the default
  // "new".
  EXPECT_NE((*cancelled)["version"], "new");
  auto cleared = call("POST", "memory/clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["version"], "new") << "the default memory once more";
  // The path is known but not with this method, and that counts as an unknown request.
  EXPECT_EQ(call("DELETE", "memory").error().message, kUnknownMemoryRequest);
}

}  // namespace
}  // namespace memory::requests_tests

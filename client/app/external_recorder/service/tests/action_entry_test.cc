/*
 * Tests the action entry: which words it accepts, what the firmware fence lets through, what an
 * answer carries, and how request bodies are parsed. The fixture sends words through the real
 * dispatch to a real service, but with a handler that only records the word and then fails or
 * publishes on demand. The recorded words show whether dispatch reached the handler or refused
 * first. The parsing helpers and the millisecond clock are called directly, without a service.
 */
#include "external_recorder/service/action_entry.h"

#include <gtest/gtest.h>

#include <set>

#include "external_recorder/recorder_service.h"

namespace external_recorder::service {
namespace {

using core::json::Value;

// Success becomes "ok", so one equality check covers both outcomes and a mismatch prints the
// actual error.
std::string error_text(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }

class ActionEntryTest : public ::testing::Test {
 protected:
  core::Result<Value> dispatch(std::string_view word, const Value& body = nullptr) {
    return dispatch_recorder_action(*service, word, body, [this](const RecorderActionWord& a, const Value&) -> core::Status {
      ran.emplace_back(a.word);
      if (fail_with) return core::fail(*fail_with);
      // A handler's own publication must be in the answer.
      service->publish_sync_activity("idle", "done");
      return {};
    });
  }
  std::shared_ptr<RecorderService> service = RecorderService::create({});
  std::vector<std::string> ran;
  std::optional<std::string> fail_with;
};

TEST_F(ActionEntryTest, TheTableHasThirtyFourWordsAndNoSnapshot) {
  const auto& words = recorder_action_words();
  EXPECT_EQ(words.size(), 34u);
  // A word listed twice would still give 34 rows, but only 33 in the set.
  std::set<std::string_view> distinct;
  for (const auto& w : words) distinct.insert(w.word);
  EXPECT_EQ(distinct.size(), 34u);
  // Near misses in case or surrounding spaces are refused like foreign words: matching is exact.
  for (std::string_view word : {"snapshot", "capabilities", "Scan/start", "scan/start ", " connect", "", "scan/candidates",
                                "device-info/refresh"}) {
    EXPECT_EQ(error_text(dispatch(word)), kUnknownRecorderActionText) << word;
  }
  EXPECT_TRUE(ran.empty());
  // Shared handlers.
  EXPECT_EQ(find_recorder_action("forget")->handler, RecorderHandler::Disconnect);
  EXPECT_EQ(find_recorder_action("files/refresh")->handler, RecorderHandler::Connect);
  EXPECT_EQ(find_recorder_action("result/reveal")->handler, RecorderHandler::ResultOpen);
  EXPECT_EQ(find_recorder_action("reconstruction/retry")->handler, RecorderHandler::ReconstructionRun);
  EXPECT_EQ(find_recorder_action("batch/resume")->handler, RecorderHandler::BatchContinue);
}

TEST_F(ActionEntryTest, TheFenceLeavesOnlyTheDiagnosticsFolder) {
  service->raise_firmware_fence();
  for (const auto& w : recorder_action_words()) {
    if (w.word == "diagnostics/show") continue;
    EXPECT_EQ(error_text(dispatch(w.word)), kFenceRefusalText) << w.word;
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(error_text(dispatch("diagnostics/show")), "ok");
  EXPECT_EQ(ran, std::vector<std::string>{"diagnostics/show"});
  service->lower_firmware_fence();
}

TEST_F(ActionEntryTest, ASuccessAnswersTheSnapshotAfterTheHandlerAndAFailureItsTextUnchanged) {
  const uint64_t before = service->state_snapshot()["revision"].get<uint64_t>();
  auto answer = dispatch("scan/start");
  ASSERT_TRUE(answer);
  // The handler publishes once, so the answer is one revision ahead; a snapshot taken before the
  // handler would still show `before`.
  EXPECT_EQ((*answer)["revision"].get<uint64_t>(), before + 1);
  EXPECT_EQ((*answer)["sync_activity"]["state"], "idle");
  EXPECT_TRUE(answer->contains("diagnostics"));
  fail_with = "Disconnect the current recorder before scanning";
  EXPECT_EQ(error_text(dispatch("scan/start")), *fail_with);
}

TEST(RequiredJsonStr, OnlyANonEmptyTextPasses) {
  EXPECT_EQ(*required_json_str(Value{{"job_id", "j1"}}, "job_id"), "j1");
  // An empty text, a wrong type, a null, an absent member and a body that is no object all give
  // the same error.
  for (const Value& body : {Value{{"job_id", ""}}, Value{{"job_id", 5}}, Value{{"job_id", nullptr}}, Value::object(),
                            Value(nullptr), Value::array()}) {
    auto r = required_json_str(body, "job_id");
    ASSERT_FALSE(r) << body.dump();
    EXPECT_EQ(r.error().message, "Missing job_id");
  }
}

TEST(SelectedFileIds, RulesInOrder) {
  Value many = Value::array();
  // Ids f0 to f10000 are one over the limit; dropping the last leaves exactly 10,000, the largest
  // selection accepted.
  for (int i = 0; i < 10'001; ++i) many.push_back("f" + std::to_string(i));
  Value most = many;
  most.erase(most.size() - 1);
  struct Case {
    Value file_ids;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Value(nullptr), kSelectFirstText},
      {Value::object(), kSelectFirstText},
      {Value("f1"), kSelectFirstText},
      {Value::array(), kSelectionCountText},
      {many, kSelectionCountText},
      {Value{"a", 5, "b"}, kInvalidSelectionText},
      {Value{"a", ""}, kInvalidSelectionText},
      {Value{"a", "b", "a"}, kDuplicateSelectionText},
      // The first bad element decides.
      {Value{"a", "a", 3}, kDuplicateSelectionText},
  };
  for (const auto& c : cases) {
    Value body = Value::object();
    // The null row leaves the member out altogether, so it covers a missing selection, not an
    // explicit null.
    if (!c.file_ids.is_null()) body["file_ids"] = c.file_ids;
    auto r = parse_selected_file_ids(body);
    // The dump is cut to 40 characters because one case holds 10,001 ids.
    ASSERT_FALSE(r) << c.file_ids.dump().substr(0, 40);
    EXPECT_EQ(r.error().message, c.expected) << c.file_ids.dump().substr(0, 40);
  }
  // The ids come back in the order given, not sorted.
  EXPECT_EQ(*parse_selected_file_ids(Value{{"file_ids", {"c", "a", "b"}}}), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(parse_selected_file_ids(Value{{"file_ids", most}})->size(), 10'000u);
}

TEST(NowMillis, WholeMillisecondsRoundedDown) {
  // The wall time is 123.999999 ms past the second: rounding to nearest would give 124, rounding
  // down gives 123.
  core::ManualClock clock(core::Clock::WallTime(std::chrono::nanoseconds(1'700'000'000'123'999'999LL)));
  EXPECT_EQ(now_millis(clock), 1'700'000'000'123LL);
}

}  // namespace
}  // namespace external_recorder::service

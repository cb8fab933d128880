/*
 * Checks that memos are hidden on exact JSON values, so look-alikes stay listed.
 */
#include "workspace/hidden_memos.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(DropHiddenMemos, ExactWordsAndBooleansOnly) {
  using core::json::Value;
  std::vector<Value> memos{
      Value::parse(R"({"id":"1","recorder_silence":{"state":"filtered"}})"),
      Value::parse(R"({"id":"2","reconstruction_intermediate":"true"})"),
      Value::parse(R"({"id":"3","reconstruction_intermediate":true})"),
      Value::parse(R"({"id":"4","recorder_silence":{"state":"Filtered"}})"),
      Value::parse(R"({"id":"5"})"),
  };
  // 1 and 3 go. 2 holds the text "true", 4 differs in case and 5 has neither member, so they stay
  // in order.
  drop_hidden_memos(memos);
  std::vector<std::string> ids;
  for (const auto& m : memos) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "5"}));
}

}  // namespace
}  // namespace workspace

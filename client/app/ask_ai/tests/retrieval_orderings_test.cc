/*
 * Pins the orderings used in retrieval, including their ties and NaN cases, together with cosine
 * similarity and the search for recording ids inside JSON items. The inputs are small literals, so
 * an expected order can be traced by hand.
 */
#include "ask_ai/memo_references.h"
#include "ask_ai/retrieval_orderings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ask_ai {
namespace {

using core::json::Value;

TEST(RetrievalOrderings, ScoresInTotalOrder) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> s{1.0, 2.0, 1.0, nan, -nan, -0.0, 0.0};
  // Descending, with equal scores in index order: NaN, 2.0, the two 1.0 at 0 and 2, then 0.0, -0.0
  // and -NaN. A plain less-than could not sort this, since NaN compares false with everything.
  EXPECT_EQ(rank_by_score(s), (std::vector<size_t>{3, 1, 0, 2, 6, 5, 4}));
}

TEST(RetrievalOrderings, SourceKeys) {
  std::vector<SourceKey> k{{"B", std::nullopt}, {"A", "S"}, {"A", std::nullopt}};
  sort_source_keys(k);
  // For the same first part, a key without a second part sorts before one that has it.
  EXPECT_EQ(k, (std::vector<SourceKey>{{"A", std::nullopt}, {"A", "S"}, {"B", std::nullopt}}));
}

// Items without a usable index (none, negative, fractional) first as they came; equal indexes keep
// their arrival order.
TEST(RetrievalOrderings, EmbeddingItemsByIndex) {
  std::vector<Value> items;
  for (const char* text : {R"({"index":2,"n":"a"})", R"({"n":"b"})", R"({"index":0,"n":"c"})", R"({"index":-1,"n":"d"})",
                           R"({"index":1.5,"n":"e"})", R"({"index":0,"n":"f"})", R"({"index":1,"n":"g"})"})
    items.push_back(Value::parse(text));
  sort_embedding_items(items);
  std::string order;
  for (const Value& item : items) order += item["n"].get<std::string>();
  // b, d and e have no usable index; then come c and f with 0, g with 1 and a with 2.
  EXPECT_EQ(order, "bdecfga");
}

TEST(RetrievalOrderings, SimilarityUsesTheCommonPrefixForTheDotAndFullNorms) {
  std::vector<double> q{1, 1};
  std::vector<double> shorter{1};
  // The dot product covers the one shared element and is 1, while the norm of q still uses both
  // elements, giving 1 / (sqrt(2) * 1).
  EXPECT_DOUBLE_EQ(cosine_similarity(q, shorter), 1.0 / std::sqrt(2.0));
  std::vector<std::vector<double>> vs{{1, 0}, {0, 0}, {1, 1}};
  EXPECT_EQ(rank_by_similarity(q, vs), (std::vector<size_t>{1, 2, 0}));  // zero norm: NaN ranks first
}

TEST(MemoReferences, ItemsReferringToRecordings) {
  std::vector<Value> first{Value::parse(R"({"id":"i1","x":{"memo_ids":["m1"]}})")};
  std::vector<Value> last{Value::parse(R"({"id":7,"memo_id":"m2"})"), Value::parse(R"({"id":"i2","memo_id":"m9"})")};
  // The id and the recording must meet in the same item: i1 cites m1 in a nested member. The null
  // list is passed over.
  EXPECT_TRUE(any_item_refers_to({&first, nullptr, &last}, {"i1"}, {"m1"}));
  EXPECT_FALSE(any_item_refers_to({&first, nullptr, &last}, {"i2"}, {"m2"}));  // refers to no recording of the set
  EXPECT_FALSE(any_item_refers_to({&first, nullptr, &last}, {"7"}, {"m2"}));  // numeric id
  EXPECT_FALSE(any_item_refers_to({&first}, {}, {"m1"}));
  std::set<std::string> ids;
  // An object inside an id array is not searched, so "hidden" is not found, while the array under
  // the ordinary member k is.
  collect_memo_ids(Value::parse(R"({"merge_source_ids":["a",{"memo_id":"hidden"}],"k":[{"canonical_id":"b"}]})"), ids);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ask_ai

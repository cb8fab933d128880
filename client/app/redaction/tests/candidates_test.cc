/*
 * Pins how detected spans turn into stored candidates: the category table, provider ranks,
 * occurrence ids, context windows and the normalising step that joins them. normalize_candidates
 * takes raw spans, drops the unusable ones, keeps one candidate per category and span by provider
 * rank, then adds text, context and an id. That id hashes the surface key, category, text, context
 * window and an ordinal, so the window and id tests explain the values the normalising tests
 * expect. Ids are recomputed here with occurrence_id or sha256_hex rather than written out as
 * literals.
 */
#include "redaction/candidates.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;

using vtest::json;

// Builds only what a detector supplies. Text, surface, context and id are left out because
// normalize_candidates has to add them.
Value raw_candidate_of(std::string_view category, size_t start, size_t end, std::string_view provider) {
  return Value{{"category", std::string(category)}, {"start", start}, {"end", end}, {"provider", std::string(provider)}};
}

TEST(RedactionCategories, LabelsAppendIdAndLabelOnly) {
  // The target starts with an entry so that both calls are shown to append: an empty table leaves
  // it alone, and a filled one adds after "kept". The group ("contact") must not reach the output.
  Value target = Value::array({"kept"});
  collect_category_labels({}, target);
  EXPECT_EQ(target, Value::array({"kept"}));
  const std::vector<Category> table{{"email", "contact", "Email address"}, {"phone", "contact", "Phone"}};
  collect_category_labels(table, target);
  EXPECT_EQ(target, Value::array({"kept", Value{{"id", "email"}, {"label", "Email address"}},
                                  Value{{"id", "phone"}, {"label", "Phone"}}}));
}

TEST(RedactionCategories, TableOrderGroupsAndLabels) {
  ASSERT_EQ(categories().size(), 13u);
  EXPECT_EQ(categories().front().key, "person");
  EXPECT_EQ(categories().back().key, "custom");
  auto model = model_categories();
  // One entry fewer than the full table, and its last key is "money" where the table ends with
  // "custom". The indexed checks pin the order, not just the membership.
  ASSERT_EQ(model.size(), 12u);
  EXPECT_EQ(model[3], "contact.social");
  EXPECT_EQ(model[11], "money");
  EXPECT_EQ(category_label("identifier.financial"), "Account number");
  EXPECT_EQ(category_group("credential.token"), "account_security");
  EXPECT_EQ(category_label("Person"), "Item");  // keys are case-sensitive
  // The two lookups fall back differently on an unknown key: the label becomes "Item", the group
  // an empty string.
  EXPECT_EQ(category_group("nope"), "");
  std::vector<Value> entries;
  category_entry_objects(categories().subspan(0, 2), entries);
  EXPECT_EQ(entries[1], json(R"({"id":"contact.phone","group":"identity","label":"Phone"})"));
}

// A lower rank wins when two providers report the same category and span. "manual" and "custom"
// share rank 2, so between those two the one that came first stays.
TEST(RedactionCategories, ProviderRanks) {
  EXPECT_EQ(provider_rank("rules"), 0);
  EXPECT_EQ(provider_rank("speaker_directory"), 1);
  EXPECT_EQ(provider_rank("manual"), 2);
  EXPECT_EQ(provider_rank("custom"), 2);
  EXPECT_EQ(provider_rank("local_model"), 3);
  EXPECT_EQ(provider_rank("shared_identity"), 4);
}

TEST(RedactionOccurrenceIds, NamespaceIsTheKeysFamily) {
  // The part after "#" does not count, so segments 1 and 2 share a namespace. It is the first 12
  // hex digits of the hash of the key's part before "#"; a key without "#", such as "title", is
  // hashed whole.
  EXPECT_EQ(surface_namespace("segment#1"), surface_namespace("segment#2"));
  EXPECT_EQ(surface_namespace("segment#1"), sha256_hex("segment").substr(0, 12));
  EXPECT_EQ(surface_namespace("title"), sha256_hex("title").substr(0, 12));
  const std::string id = occurrence_id("segment#1", "person", "Ann", " Ann ", 0);
  // 12 namespace digits, a colon and 16 digits of the occurrence hash make 29.
  ASSERT_EQ(id.size(), 29u);
  EXPECT_EQ(id.substr(0, 13), surface_namespace("segment") + ":");
  // Fields are joined with the 0x1f separator. The literal is split before "Ann" and "0" because a
  // \x escape takes every hex digit that follows, so "\x1fAnn" would read the A as part of the
  // escape.
  std::string material = std::string("occ\x1f") + "segment#1\x1fperson\x1f" "Ann\x1f Ann \x1f" "0";
  EXPECT_EQ(id.substr(13), sha256_hex(material).substr(0, 16));
  EXPECT_NE(id, occurrence_id("segment#1", "person", "Ann", " Ann ", 1));
}

TEST(RedactionOccurrenceIds, BelongsToNamespaces) {
  std::vector<Value> none;
  std::vector<Value> surfaces{json(R"({"key":"segment#4"})"), json(R"({"key":5})")};
  // An id without a colon has no namespace and is accepted even when there are no surfaces,
  // whereas a namespaced id needs a surface of the same family.
  EXPECT_TRUE(occurrence_in_namespaces("plain", none));
  EXPECT_FALSE(occurrence_in_namespaces(surface_namespace("segment") + ":x", none));
  EXPECT_TRUE(occurrence_in_namespaces(surface_namespace("segment") + ":x", surfaces));
  EXPECT_TRUE(occurrence_in_namespaces(surface_namespace("") + ":x", surfaces));  // key that is no text
  EXPECT_FALSE(occurrence_in_namespaces(surface_namespace("title") + ":x", surfaces));
}

TEST(RedactionContext, WindowsAndMatching) {
  // The span 1 to 4 is "Ann". Each run of whitespace becomes one space: the line break in front,
  // the tab, and the ideographic space together with the plain one after it.
  const std::u32string text = U"\nAnn\tand\u3000 Bob";
  EXPECT_EQ(context_window(text, 1, 4), " Ann and Bob");
  const std::u32string long_text(60, U'x');
  // 24 characters on each side of a one-character span: 24 + 1 + 24 = 49.
  EXPECT_EQ(context_window(long_text, 30, 31).size(), 49u);
  auto hits = find_all_occurrences(U"aaa", U"aa");
  // The search moves on by one character after a hit, so overlapping hits are both reported.
  EXPECT_EQ(hits, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 3}}));
  EXPECT_TRUE(find_all_occurrences(U"a", U"aa").empty());
  EXPECT_TRUE(find_all_occurrences(U"a", U"").empty());
  // Values lose empty strings, non-strings and repeats but keep their first-seen order. The
  // category list below keeps repeats and skips only the candidate that has no category.
  EXPECT_EQ(item_values(json(R"({"values":["b","",1,"a","b"]})")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(candidate_categories(std::vector<Value>{json(R"({"category":"a"})"), json("{}"), json(R"({"category":"a"})")}),
            (std::vector<std::string>{"a", "a"}));
}

TEST(RedactionNormalize, DropsInvalidAndBlankSpans) {
  const std::u32string text = U"0123 56789";
  // The text has 10 characters. The spans fail in turn because 11 is past the end, 3 to 3 is
  // empty, and 4 to 5 covers only the space. The last one has no start, which is read as 0, so it
  // survives as "01".
  std::vector<Value> in{raw_candidate_of("person", 0, 11, "rules"), raw_candidate_of("person", 3, 3, "rules"), raw_candidate_of("person", 4, 5, "rules"),
                        json(R"({"category":"person","end":2})")};
  auto out = normalize_candidates("s", text, in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["start"], 0);
  EXPECT_EQ(out[0]["text"], "01");
  EXPECT_EQ(out[0]["surface"], "s");
}

TEST(RedactionNormalize, ProviderRankDecidesIdenticalSpansInPlace) {
  const std::u32string text = U"Ann met Bob";
  // Two spans compete. For person at 8 to 11, custom (rank 2) beats local_model (rank 3); at 0 to
  // 3, rules (rank 0) beats speaker_directory (rank 1). The organization at 8 to 11 is no
  // duplicate, since the category is part of the identity. Output is ordered by start, not by
  // input order.
  std::vector<Value> in{raw_candidate_of("person", 8, 11, "local_model"), raw_candidate_of("person", 0, 3, "speaker_directory"),
                        raw_candidate_of("organization", 8, 11, "local_model"), raw_candidate_of("person", 8, 11, "custom"),
                        raw_candidate_of("person", 0, 3, "rules"), raw_candidate_of("person", 0, 3, "rules")};
  in.back()["marker"] = true;
  auto out = normalize_candidates("s", text, in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["provider"], "rules");
  EXPECT_FALSE(out[0].contains("marker"));  // equal rank: the first stays
  EXPECT_EQ(out[1]["provider"], "custom");  // replaced the model's in its place, before the organization
  EXPECT_EQ(out[1]["category"], "person");
  EXPECT_EQ(out[2]["category"], "organization");
  EXPECT_EQ(out[0]["context_before"], "");
  EXPECT_EQ(out[0]["context_after"], " met Bob");
}

TEST(RedactionNormalize, OrdinalsCountEqualWindowsOnly) {
  // Said twice with different surroundings: both ordinals 0.
  const std::u32string near = U"Ann said hello to everyone, and later Ann left";
  auto a = normalize_candidates("s", near, std::vector<Value>{raw_candidate_of("person", 0, 3, "rules"), raw_candidate_of("person", 38, 41, "rules")});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["id"], occurrence_id("s", "person", "Ann", a[0]["context"].get<std::string>(), 0));
  EXPECT_EQ(a[1]["id"], occurrence_id("s", "person", "Ann", a[1]["context"].get<std::string>(), 0));
  // A passage repeated so that both windows are equal: ordinals 0 and 1.
  std::u32string pad(30, U'-');
  // Padding of 30 is wider than the 24 characters a window reaches, so neither window sees the
  // other name or the end of the text and both come out equal.
  std::u32string repeated = pad + U"Ann" + pad + U"Ann" + pad;
  auto b = normalize_candidates("s", repeated, std::vector<Value>{raw_candidate_of("person", 30, 33, "rules"), raw_candidate_of("person", 63, 66, "rules")});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["context"], b[1]["context"]);
  // Without the ordinal these two occurrences would share one id, and a choice made for one would
  // also apply to the other.
  EXPECT_NE(b[0]["id"], b[1]["id"]);
  EXPECT_EQ(b[1]["id"], occurrence_id("s", "person", "Ann", b[1]["context"].get<std::string>(), 1));
}

// The note belongs to a model that ran. Even then coverage_verified stays false.
TEST(RedactionStatus, ModelStatusRecord) {
  Value ran = privacy_model_status("ran", "");
  EXPECT_EQ(ran["categories"].size(), 12u);
  EXPECT_EQ(ran["coverage_verified"], false);
  EXPECT_TRUE(ran.contains("note"));
  EXPECT_FALSE(privacy_model_status("skipped", "x").contains("note"));
}

}  // namespace
}  // namespace redaction

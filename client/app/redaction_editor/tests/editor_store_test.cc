/*
 * Checks how drafts are stored and how documents are named. A draft is saved and loaded by memo id
 * and document key, and that key comes from the selectors after defaults are filled in.
 */
#include "redaction_editor/editor_store.h"

#include <gtest/gtest.h>

#include "redaction/plan.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

class DraftStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    ASSERT_TRUE(redaction::create_plan_table(conn_));
  }
  vtest::TempDir dir_;
  storage::Connection conn_;
};

TEST_F(DraftStore, ADraftIsStoredUpToSixteenMillionBytesOfCompactJson) {
  Value draft{{"memo_id", "m"}, {"key", "k"}, {"pad", ""}};
  // The padding needs no escaping in JSON, so each character adds one byte and the draft lands
  // exactly on the limit.
  const size_t overhead = core::json::write_compact(draft).size();
  draft["pad"] = std::string(kDraftMaxBytes - overhead, 'x');
  ASSERT_TRUE(save_draft(conn_, draft));
  auto loaded = load_draft(conn_, "m", "k");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, draft);
  Value larger = draft;
  larger["pad"] = std::string(kDraftMaxBytes - overhead + 1, 'x');
  auto refused = save_draft(conn_, larger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The export draft is too large to save");
  // The refused save leaves the earlier row as it was.
  EXPECT_EQ(load_draft(conn_, "m", "k").value().value(), draft);
}

TEST_F(DraftStore, NoRowIsNoDraftAndAnUnreadablePayloadFails) {
  // A missing row is a success holding an empty optional, so callers must check both layers.
  auto none = load_draft(conn_, "m", "k");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(conn_.exec("INSERT INTO redaction_document_drafts(memo_id,document_key,payload) VALUES('m','k','{')"));
  EXPECT_FALSE(load_draft(conn_, "m", "k"));
  // One unreadable row fails the whole list for its memo, while other memos are unaffected.
  EXPECT_FALSE(load_memo_drafts(conn_, "m"));
  EXPECT_TRUE(load_memo_drafts(conn_, "other").value().empty());
}

TEST(DocumentKey, SelectorsNameTheSameDocumentWhateverTheirOrderOrExtras) {
  const std::string base = document_key(json(R"({"kind":"transcript","format":"txt"})"));
  EXPECT_EQ(document_key(Value::object()), base);
  EXPECT_EQ(document_key(json(R"({"format":"txt","extra":1,"kind":"transcript","locale":"en"})")), base);
  EXPECT_EQ(document_key(json(R"({"include_sources":"true"})")), base);
  // An empty kind is a value of its own and does not fall back to the default.
  EXPECT_NE(document_key(json(R"({"kind":""})")), base);
  EXPECT_NE(document_key(json(R"({"locale":"de"})")), base);
  EXPECT_EQ(core::json::write_compact(normalize_selectors(Value::object())),
            R"({"format":"txt","include_sources":false,"kind":"transcript","locale":"en","summary_id":""})");
}

}  // namespace
}  // namespace redaction_editor

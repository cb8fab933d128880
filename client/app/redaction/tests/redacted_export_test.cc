/*
 * Checks the two-step redacted export: a preview produces the text, the file name and a token, and
 * the export returns text only if that token still fits the memo, the plan and the locale. The
 * fixture keeps one memo and one plan in a temporary database, and its helpers change either of
 * them between the two steps. File naming and the refusal of malformed requests are covered as
 * well.
 */
#include "redaction/redacted_export.h"

#include <gtest/gtest.h>

#include "redaction/plan.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

// Characters such as ":", "/", "?" and the tab are removed, not replaced, and a run of spaces
// shrinks to one. The title is cut to 120 characters before the extension is added. If nothing
// usable remains, the name falls back to "Recording". The last case shows that the format is
// matched by case: "SRT" is not "srt" and ends up as ".txt".
TEST(RedactionFileNames, Table) {
  struct Case {
    std::string title, format, expected;
  } cases[] = {
      {"Team: Q3/Q4 plan?", "md", "Team Q3Q4 plan.md"},
      {"a\tb", "txt", "ab.txt"},
      {"a    b", "txt", "a b.txt"},
      {"[redacted] call", "txt", "[redacted] call.txt"},
      {std::string(130, 'x'), "txt", std::string(120, 'x') + ".txt"},
      {"", "srt", "Recording.srt"},
      {" :*? ", "srt", "Recording.srt"},
      {"x", "SRT", "x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.title, c.format), c.expected) << c.title;
}

class RedactedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    // The tables must exist before save_memo writes the first record.
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    ASSERT_TRUE(create_plan_table(conn_));
    save_memo("Call with Ann", "Ann called about the budget.");
  }
  void save_memo(const std::string& title, const std::string& text) {
    Value m{{"id", "m"}, {"title", title}, {"revision", 4},
            {"segments", Value::array({Value{{"id", 1}, {"start", 0}, {"end", 2}, {"speaker", "SPEAKER_00"}, {"text", text}}})}};
    ASSERT_TRUE(workspace_database::save_record(conn_, "memo", m));
    // Reads the record back so that preview and export work on the stored form, not on the value
    // built here. A test that changes the memo must come through here, or memo_ would go stale.
    memo_ = workspace_database::load_record(conn_, "memo", "m").value();
  }
  void plan(std::string_view action, std::string_view replacement = "") {
    // One entity that covers the listed value; saving under the same memo id lets a second call
    // change the plan in force.
    Value d{{"id", "e1"}, {"category", "person"}, {"action", std::string(action)}, {"scope", "values"},
            {"values", Value::array({"Ann"})}, {"replacement", std::string(replacement)}};
    ASSERT_TRUE(save_plan(conn_, "m", Value{{"entities", Value::array({d})}}));
  }
  Value preview(const Value& request = json(R"({"kind":"transcript","format":"txt"})")) {
    auto p = preview_redacted_export(conn_, memo_, request);
    // The error is read only when the check fails; the caller then gets a null value and the test
    // goes on.
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p.value_or(Value());
  }
  // Takes only the token from the preview and repeats the kind and format that preview uses by
  // default. Errors come back with a prefix, so one string comparison covers both outcomes.
  std::string export_with(const Value& prepared, std::string_view locale = "en") {
    Value request{{"kind", "transcript"}, {"format", "txt"}, {"token", prepared["token"]}};
    auto text = redacted_export_text(conn_, memo_, request, locale);
    return text ? *text : "error: " + text.error().message;
  }

  vtest::TempDir dir_;
  storage::Connection conn_;
  Value memo_;
};

TEST_F(RedactedExport, PreviewThenExportWithTheSameToken) {
  plan("hide");
  const Value p = preview();
  // The title is redacted too, since the name would otherwise leak through the file name.
  EXPECT_EQ(p["filename"], "Call with [redacted].txt");
  EXPECT_EQ(p["notice"], "");
  EXPECT_EQ(p["custom_replacement"], false);
  EXPECT_NE(p["text"].get<std::string>().find("[redacted] called about the budget."), std::string::npos) << p["text"];
  EXPECT_EQ(p["text"].get<std::string>().find("Ann"), std::string::npos);
  EXPECT_EQ(p["source_revision"], 4);
  EXPECT_EQ(preview()["token"], p["token"]);  // nothing changed, the same token
  EXPECT_EQ(export_with(p), p["text"].get<std::string>());
  // Memo, plan and token are unchanged here; the other locale alone makes the preview stale.
  EXPECT_EQ(export_with(p, "ru"), "error: This export preview is out of date. Open the redacted export and review it again.");
}

TEST_F(RedactedExport, AnyChangeInvalidatesThePreview) {
  plan("hide");
  const Value p = preview();
  plan("pseudonym");
  EXPECT_EQ(export_with(p), "error: This export preview is out of date. Open the redacted export and review it again.");
  // A fresh preview under the new plan, so that the next refusal can only come from the renamed
  // memo.
  const Value again = preview();
  save_memo("Renamed", "Ann called about the budget.");
  EXPECT_EQ(export_with(again), "error: This export preview is out of date. Open the redacted export and review it again.");
}

TEST_F(RedactedExport, CustomReplacementsCarryTheNotice) {
  plan("custom", "a colleague");
  const Value p = preview();
  EXPECT_EQ(p["custom_replacement"], true);
  EXPECT_EQ(p["notice"], std::string(kRedactionNotice));
  // The notice is part of the exported text itself, set off by a blank line, and not just a field
  // beside it.
  EXPECT_TRUE(p["text"].get<std::string>().starts_with(std::string(kRedactionNotice) + "\n\n")) << p["text"];
}

TEST_F(RedactedExport, ProtocolChecks) {
  auto refused = [&](const Value& request) {
    auto p = preview_redacted_export(conn_, memo_, request);
    return p ? std::string("ok") : p.error().message;
  };
  // Even false is refused, so it is the presence of the key that counts. Neither of these two
  // requests has a kind or format, yet the editor error is the one reported.
  EXPECT_EQ(refused(json(R"({"editor":false})")), "Invalid export editor protocol");
  EXPECT_EQ(refused(json(R"({"draft_key":"x"})")), "Invalid export editor protocol");
  EXPECT_EQ(refused(json(R"({"kind":"summary","format":"txt"})")),
            "Redaction is available for transcript TXT, transcript SRT and saved-summary Markdown only");
  auto text = [&](const Value& request) {
    auto t = redacted_export_text(conn_, memo_, request, "en");
    return t ? std::string("ok") : t.error().message;
  };
  EXPECT_EQ(text(json(R"({"kind":"transcript","format":"txt"})")), "A redacted export needs its reviewed preview");
  // The token "t" matches no preview, but the incomplete request is reported first, so its fields
  // are checked before the token is compared.
  EXPECT_EQ(text(json(R"({"token":"t","format":"txt"})")), "A redacted export needs a content kind");
  EXPECT_EQ(text(json(R"({"token":"t","kind":"transcript"})")), "A redacted export needs a format");
  EXPECT_EQ(text(json(R"({"token":"t","kind":"transcript","format":"txt","editor_version":1})")), "Invalid export editor protocol");
}

}  // namespace
}  // namespace redaction

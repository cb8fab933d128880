/*
 * Checks the small readers that take labels, sections, texts and times out of a loosely typed
 * summary document. Inputs are JSON values built in place, many with a wrong type or a blank
 * string, because the readers must fall back and not fail on such members. The last two tests
 * cover the removal of citation markers, first by a table of texts and then on very large input.
 */
#include "summaries/document_model.h"

#include <gtest/gtest.h>

namespace summaries {
namespace {

using core::json::Value;

TEST(DocumentModel, TemplateIdsAndLabelLocales) {
  // A template is known by its `id` or, when that is not a string, by its `value`: the entry with
  // id 4 is found as "fallback". The bare 3 is passed over.
  const Value prefs{{"templates", Value::array({Value{{"id", "mine"}}, Value{{"value", "theirs"}}, Value(3),
                                                Value{{"id", 4}, {"value", "fallback"}}})}};
  for (const char* id : {"general-summary", "custom", "mine", "theirs", "fallback"})
    EXPECT_TRUE(is_known_template_id(id, prefs)) << id;
  EXPECT_FALSE(is_known_template_id("General-summary", prefs));
  EXPECT_FALSE(is_known_template_id("mine", Value::object()));

  EXPECT_EQ(label_locale_of(Value("  English ")), "en");
  EXPECT_EQ(label_locale_of(Value("ZH-cn")), "zh-CN");
  EXPECT_EQ(label_locale_of(Value("简体中文")), "zh-CN");
  // Case is ignored beyond ASCII too, here for Cyrillic capitals.
  EXPECT_EQ(label_locale_of(Value("РУССКИЙ")), "ru");
  EXPECT_EQ(label_locale_of(Value("de")), std::nullopt);
  EXPECT_EQ(label_locale_of(Value(1)), std::nullopt);
}

TEST(DocumentModel, LabelLocaleOfADocument) {
  // Puts a blank heading before the tested one, so each case also shows that blank headings are
  // skipped when the script is judged.
  auto doc = [](const char* tmpl, const char* version, const char* heading, Value provenance = Value::object()) {
    provenance["prompt_version"] = version;
    provenance["document_sections"] = Value::array({Value{{"heading", " "}}, Value{{"heading", heading}}});
    return Value{{"template_id", tmpl}, {"provenance", provenance}};
  };
  // The headings' script outranks the locale passed in: Chinese headings give zh-CN although "en"
  // is asked for. The flag is true when the headings decided and false when a language or the
  // passed locale did.
  EXPECT_EQ(document_label_locale(doc("review-notes", "summary-document-v6.2", "决定"), "en"),
            (LabelLocale{"zh-CN", true}));
  EXPECT_EQ(document_label_locale(doc("study-notes", "summary-document-v5.41", "Связи"), "en"),
            (LabelLocale{"ru", true}));
  EXPECT_EQ(document_label_locale(doc("project-update", "summary-document-v5.41", "Progress"), "ru"),
            (LabelLocale{"en", true}));
  // Too old a prompt, or a template without structure, falls through to the languages.
  EXPECT_EQ(document_label_locale(doc("review-notes", "summary-document-v5.40", "决定", Value{{"language", "Russian"}}), "en"),
            (LabelLocale{"ru", false}));
  EXPECT_EQ(document_label_locale(doc("meeting", "summary-document-v6.2", "决定",
                                      Value{{"source_language_evidence", {{"resolved_language", "zh"}}}}),
                                  "en"),
            (LabelLocale{"zh-CN", false}));
  EXPECT_EQ(document_label_locale(Value::object(), "ru"), (LabelLocale{"ru", false}));
  // A version needs the full prefix and both numbers; a missing or non-numeric part makes it fail
  // the test.
  for (const char* v : {"summary-document-v5", "summary-document-v5.x", "summary-document-v.41", "v6.2"})
    EXPECT_FALSE(prompt_version_at_least_5_41(Value(v))) << v;
  // The parts compare as numbers: 10 is above 5, while as text "10" would sort below "5".
  EXPECT_TRUE(prompt_version_at_least_5_41(Value("summary-document-v10.0")));
}

TEST(DocumentModel, SectionOfAVisual) {
  const Value sections = Value::array({Value{{"index", 0}, {"heading", "A"}}, Value{{"heading", "unindexed"}},
                                       Value{{"index", 2}, {"heading", "C"}}});
  // The binding index wins over the plain section index; the next case falls back to the latter
  // because "x" is no index.
  EXPECT_EQ(section_for_visual(sections, Value{{"binding_section_index", 2}, {"section_index", 0}})["heading"], "C");
  EXPECT_EQ(section_for_visual(sections, Value{{"binding_section_index", "x"}, {"section_index", 0}})["heading"], "A");
  // A visual with no index matches the section that has none either, not the first section.
  EXPECT_EQ(section_for_visual(sections, Value::object())["heading"], "unindexed");
  // An index that no section carries gives null, with no fallback to a neighbour.
  EXPECT_TRUE(section_for_visual(sections, Value{{"section_index", 7}}).is_null());
}

TEST(DocumentModel, StructureLabels) {
  // The same key can have different wording per structure version, as "topic" does in Russian
  // below.
  const Value v3{{"version", 3}}, v2{{"version", 2}};
  EXPECT_EQ(structure_label(v3, "en", "item"), "Action");
  EXPECT_EQ(structure_label(v3, "zh-CN", "detail"), "详情");
  EXPECT_EQ(structure_label(v3, "ru", "topic"), "Тема");
  EXPECT_EQ(structure_label(v2, "ru", "topic"), "Темы");
  // A locale without labels falls back to English, and an unknown key comes back as itself.
  EXPECT_EQ(structure_label(v2, "de", "keyPoints"), "Key points");
  EXPECT_EQ(structure_label(v3, "zh-CN", "noActions"), "本次没有明确的待办。");
  EXPECT_EQ(structure_label(v2, "en", "unknownKey"), "unknownKey");
}

TEST(DocumentModel, ItemTextsAndTimestamps) {
  EXPECT_EQ(item_statement_text(Value{{"statement", " A "}, {"qualifications", " if B "}}), "A — if B");
  EXPECT_EQ(item_statement_text(Value{{"statement", "A"}, {"qualifications", ""}}), "A");
  EXPECT_EQ(item_statement_text(Value{{"statement", " "}, {"qualifications", "B"}}), std::nullopt);
  // A missing `qualifications` member voids the whole text, unlike the empty string two cases
  // above, which just leaves the statement alone.
  EXPECT_EQ(item_statement_text(Value{{"statement", "A"}}), std::nullopt);

  const Value doc{{"source_segments", Value::array({Value{{"id", 2}, {"start", 3725.9}}, Value{{"id", 3}, {"start", -0.0}},
                                                     Value{{"id", 4}, {"start", -1}}, Value{{"id", 5}, {"start", 360000}}})}};
  // The first id in the list decides, not the earliest time: segment 3 starts at 0, yet segment 2
  // is used. 3725.9 seconds is 1 h, 2 min and 5.9 s, with the fraction cut off.
  EXPECT_EQ(first_source_timestamp(doc, Value({2, 3})), "01:02:05");
  EXPECT_EQ(first_source_timestamp(doc, Value({3})), "00:00:00");
  // Hours are not wrapped or capped: 360000 / 3600 = 100.
  EXPECT_EQ(first_source_timestamp(doc, Value({5})), "100:00:00");
  EXPECT_EQ(first_source_timestamp(doc, Value({4})), "");
  EXPECT_EQ(first_source_timestamp(doc, Value({9})), "");
  EXPECT_EQ(first_source_timestamp(doc, Value::array()), "");

  // The text is returned with its blanks; they matter just for deciding whether it is empty.
  EXPECT_EQ(metadata_text(Value{{"metadata", {{"owner", {{"text", " Ann "}}}}}}, "owner"), " Ann ");
  EXPECT_EQ(metadata_text(Value{{"metadata", {{"owner", {{"text", "  "}}}}}}, "owner"), std::nullopt);
  EXPECT_EQ(first_section_heading(Value({Value{{"heading", " "}}, Value{{"heading", 1}}, Value{{"heading", "Decisions"}}})),
            "Decisions");
  EXPECT_TRUE(has_cjk("note 中文"));
  EXPECT_TRUE(has_cjk("\xF0\xA0\x80\x80"));  // U+20000
  // Kana alone does not count, so Japanese text without ideographs is not taken for Chinese.
  EXPECT_FALSE(has_cjk("かな"));
  EXPECT_TRUE(has_cyrillic("Привет"));
  EXPECT_FALSE(has_cyrillic("hello"));
}

TEST(CitationMarkers, StripTable) {
  // Blank runs shrink to one space and the blank before a marker goes with it. "Done [S1][S2]
  // today" thus loses " [S1][S2]" and keeps the space before "today". The marker's number is not
  // converted, so thirty digits are still stripped; a lower-case s, a letter after the digits or
  // an inner blank keeps the text.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Revenue grew [S3].", "Revenue grew."},
      {"Done [S1][S2] today", "Done today"},
      {"Two  spaces [S1].", "Two spaces."},
      {"x  [S1].", "x ."},
      {"[S5] starts", "starts"},
      {"Line one\n\nLine two [S4]", "Line one Line two"},
      {"[S] or  see [S12", "[S] or see [S12"},
      {"a [S" + std::string(30, '9') + "] b", "a b"},
      {"[s1] [S1a] [ S1]", "[s1] [S1a] [ S1]"},
      {"ends with [S", "ends with [S"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_citation_markers(c.in), c.out) << c.in;
}

TEST(CitationMarkers, ManyOpeningBracketsStayLinear) {
  // Each bracket is looked at once; a megabyte of them must not take quadratic time.
  const std::string brackets(1 << 20, '[');
  EXPECT_EQ(strip_citation_markers(brackets).size(), brackets.size());
  std::string digits;
  // A thousand openings, each with a thousand digits and no closing bracket: nothing is a marker,
  // so the length must stay the same. No time is asserted, so a quadratic scan would show as a
  // very slow run.
  for (int i = 0; i < 1000; ++i) digits += "[S" + std::string(1000, '1');
  EXPECT_EQ(strip_citation_markers(digits).size(), digits.size());
}

}  // namespace
}  // namespace summaries

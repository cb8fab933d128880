/*
 * Pins the built-in summary templates and the request that carries one of them into a generation
 * task. The template tests follow one path: catalogue text is parsed, a template is looked up by
 * id or alias, and its localized form supplies the name, sections and example document. Title and
 * heading lookups then read the language and template out of a document value. The request test
 * merges a recording, a set of options, a task id and an interface language into one object and
 * reads its fields back. Each test builds its own JSON values, so no state passes between them.
 */
#include "summary_generation/summary_templates.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

namespace summary_generation {
namespace {

using core::json::Value;

TEST(SummaryTemplates, CatalogueAndAliases) {
  auto catalogue = core::json::parse(builtin_template_catalogue_text());
  ASSERT_TRUE(catalogue);
  // A fatal check, because the loop below indexes six entries.
  ASSERT_EQ(catalogue->size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // Compared by position, so the catalogue must list its templates in the same order as
    // kBuiltinTemplateIds.
    EXPECT_EQ((*catalogue)[i]["id"], std::string(kBuiltinTemplateIds[i]));
    EXPECT_EQ((*catalogue)[i]["generation"], true);
  }
  // The template named in the first object is used; the second object is consulted when the first
  // names none, and with neither the result is general-summary.
  EXPECT_EQ(resolve_template(Value{{"template", "meeting"}}, Value::object())->at("id"), "project-update");
  EXPECT_EQ(resolve_template(Value::object(), Value::object())->at("id"), "general-summary");
  EXPECT_EQ(resolve_template(Value::object(), Value{{"template", "lecture"}})->at("id"), "study-notes");
  // Aliases are case-sensitive: "meeting" resolves to project-update, while "Meeting" fails and
  // the message repeats the input as typed.
  EXPECT_EQ(resolve_template(Value{{"template", "Meeting"}}, Value::object()).error().message,
            "Unknown summary template: Meeting");
  auto custom = resolve_template(Value{{"template", "custom"}}, Value::object());
  ASSERT_TRUE(custom);
  // The custom template resolves like the others but carries no "generation" key, whereas the six
  // catalogue entries have it set to true.
  EXPECT_FALSE(custom->contains("generation"));
  EXPECT_TRUE((*custom)["prompt"].get<std::string>().starts_with("Organize the Notes body"));
  EXPECT_EQ(load_builtin_template("nope").error().message, "Unknown summary template: nope");
  EXPECT_EQ(load_builtin_template("general-summary")->at("component_slots"),
            (Value{"cards", "reference_table", "explicit_process"}));
}

// The ## headings of a Markdown document, in order.
std::vector<std::string> second_level_headings(const std::string& markdown) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    // A last line without a line feed ends at the end of the text; at then becomes size + 1, which
    // stops the loop.
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(at, end - at);
    // The blank after the two signs matters: "### Detail" has a third sign in that place and is
    // left out, so "## A\n### b\n## C" gives A and C.
    if (line.starts_with("## ")) out.push_back(line.substr(3));
    at = end + 1;
  }
  return out;
}

// Each catalogue template carries a whole example document (a copy of it goes into every stored
// summary): its length, the title line of the invented project, the fictional-example notice and
// the metadata line where the template has them, and one ## heading per section in the template's
// order; its Russian and Chinese entries the same document in their language.
TEST(SummaryTemplates, EachExampleIsAWholeDocumentWithTheTemplatesSections) {
  struct Case {
    const char* id;
    size_t characters;
    bool notice;  // the fictional-example notice and the metadata line
  };
  const Case cases[] = {{"general-summary", 346, false}, {"project-update", 2257, true},     {"review-notes", 2548, true},
                        {"customer-interview", 3505, true}, {"sales-conversation", 578, false}, {"study-notes", 616, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (const char* language : {"English", "Русский", "简体中文"}) {
      SCOPED_TRACE(language);
      // An id alone is enough to find the template. The English entry is this value itself; for
      // the other two languages the entry is fetched separately and replaces it below.
      const Value tmpl = localized_template(Value{{"language", language}, {"template", {{"id", c.id}}}});
      Value entry = tmpl;
      if (std::string(language) != "English") {
        auto localized = localized_template_entry(Value{{"language", language}, {"template", {{"id", c.id}}}});
        ASSERT_TRUE(localized);
        entry = *localized;
      } else {
        // Counted in Unicode scalar values, not bytes, and only for English. Any edit to an
        // English example has to change the number in the table as well.
        EXPECT_EQ(core::unicode::scalar_count(entry["example"].get<std::string>()), c.characters);
        EXPECT_EQ(entry["example"].get<std::string>().find(
                      "\n\n> Fictional example. All people, quotations, events, and timestamps are invented. Timestamps are "
                      "illustrative text only; they are not links and have no associated audio.\n\n") != std::string::npos,
                  c.notice);
      }
      const std::string example = entry["example"].get<std::string>();
      const std::string name = entry["name"].get<std::string>();
      EXPECT_TRUE(example.starts_with("# Harbor | " + name + "\n\n")) << example.substr(0, 80);
      // The notice text above is matched only in English; the quote mark at a line start lets the
      // same rule be checked in all three languages.
      EXPECT_EQ(example.find("\n> ") != std::string::npos, c.notice);
      EXPECT_EQ(example.find("\n**" + name + " · 2025-") != std::string::npos, c.notice);
      std::vector<std::string> sections;
      for (const auto& h : entry["sections"]) sections.push_back(h.get<std::string>());
      // Exact equality in both content and order, so renaming or moving a section means changing
      // the example of that language too.
      EXPECT_EQ(second_level_headings(example), sections);
      if (c.notice) {
        EXPECT_NE(example.find("\n### "), std::string::npos);
      }
      // "[S" opens a source marker such as [S3]; an example has no recording behind it, so it must
      // hold none.
      EXPECT_EQ(example.find("[S"), std::string::npos);
      EXPECT_TRUE(example.ends_with("\n"));
    }
  }
}

TEST(SummaryTemplates, LocalizedTitlesAndHeadings) {
  Value ru = {{"language", "Русский"}, {"template", load_builtin_template("review-notes").value()}};
  EXPECT_EQ(default_document_title(ru), "Заметки о проверке");
  EXPECT_EQ(section_heading(ru, 0), "Решения");
  EXPECT_EQ(section_heading(ru, 2), "Открытые вопросы");
  // There is no section at index 9, and the fallback heading is the English word "Notes" even in a
  // Russian document.
  EXPECT_EQ(section_heading(ru, 9), "Notes");
  Value en = ru;
  en["language"] = "English";
  // The English default is a fixed title, not the template's name, although the template is still
  // review-notes.
  EXPECT_EQ(default_document_title(en), "Recording summary");
  EXPECT_EQ(section_heading(en, 1), "Topics and options");
  // The language here is the code "zh", not the name "简体中文" used further down, and both title and
  // heading come back in English.
  Value podcast = {{"language", "zh"}, {"template", resolve_template(Value{{"template", "podcast"}}, Value::object()).value()}};
  EXPECT_EQ(default_document_title(podcast), "Recording summary");
  EXPECT_EQ(section_heading(podcast, 0), "Overview");
  EXPECT_EQ(localized_template(Value{{"language", "简体中文"}, {"template", {{"id", "project-update"}}}})["sections"],
            (Value{"进展", "阻塞与依赖", "范围决定"}));
  // An unknown id gives a null value here, where load_builtin_template returns an error.
  EXPECT_TRUE(localized_template(Value{{"template", {{"id", "x"}}}}).is_null());
}

TEST(SummaryRequest, BuildTable) {
  // asr_complete is the string "true" on purpose: it does not count as the boolean, so
  // source_complete comes out false.
  Value recording = {{"id", "m1"}, {"revision", 3}, {"segments", Value::array()}, {"asr_complete", "true"},
                     {"speaker_names", {{"SPEAKER_00", "Ann"}}}, {"summary_language", " Deutsch "}};
  // The blank summary_language in the options is treated as not given, so the recording's "
  // Deutsch " is used, trimmed. The summary id is trimmed in the same way.
  auto r = build_summary_request(recording, Value{{"summary_language", "  "}, {"summary_id", " s1 "}, {"summary_revision", 4}},
                                 "task-1", "ru");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["language_preference"], "Deutsch");
  EXPECT_EQ((*r)["language"], "Deutsch");
  EXPECT_EQ((*r)["source_complete"], false);
  EXPECT_EQ((*r)["summary_id"], "s1");
  EXPECT_EQ((*r)["summary_revision"], 4);
  EXPECT_EQ((*r)["id"], "task-1");
  EXPECT_EQ((*r)["template"]["id"], "general-summary");
  // Default speaker labels follow the recording's language, not the interface's.
  EXPECT_EQ((*r)["speaker_label_locale"], "en");
  Value chinese = recording;
  chinese["transcription_language_preference"] = "zh-CN";
  auto labelled = build_summary_request(chinese, Value::object(), "task-1", "ru");
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)["speaker_label_locale"], "zh-CN");
  // With no language in the options or the recording, the preference becomes "follow-interface"
  // and the interface code "ru" is turned into the language name "Русский".
  recording.erase("summary_language");
  // An id of blanks alone counts as absent, so the key is left out of the request instead of being
  // stored empty.
  auto follow = build_summary_request(recording, Value{{"summary_id", " "}}, "t", "ru");
  ASSERT_TRUE(follow);
  EXPECT_EQ((*follow)["language_preference"], "follow-interface");
  EXPECT_EQ((*follow)["language"], "Русский");
  EXPECT_FALSE(follow->contains("summary_id"));
  EXPECT_FALSE(follow->contains("summary_revision"));
  // A template that cannot be resolved fails the whole request; it does not fall back to
  // general-summary.
  EXPECT_FALSE(build_summary_request(recording, Value{{"template", "Meeting"}}, "t", "en"));
}

}  // namespace
}  // namespace summary_generation

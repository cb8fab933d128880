// Prompt texts, script detection and the output-language verdict.
#include <gtest/gtest.h>

#include "summary_generation/language_verdict.h"
#include "summary_generation/prompt_assembly.h"

namespace summary_generation {
namespace {

using core::json::Value;

// A null language leaves the key out of the request, so a Value() row tests an absent setting, not
// a stored null. The padded prompt lets a test see whether it is trimmed.
Value request(Value language, const std::string& text, const char* template_id = "general-summary") {
  Value r = {{"template", {{"id", template_id}, {"sections", {"Key discussion"}}, {"prompt", "  my rules  "}}},
             {"source_segments", Value::array({Value{{"id", 1}, {"text", text}}})}};
  if (!language.is_null()) r["language"] = std::move(language);
  return r;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Detection from the text applies to "auto", a blank language or none. It needs enough characters:
// 100 Han characters give Chinese, 39 give no target. A named language decides alone, so "ko"
// gives Korean from the text "x", and "Русский" gives no target even over Han text.
TEST(ScriptDetection, Table) {
  struct Case {
    Value language;
    std::string text;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"auto", repeat("预算", 50), "Chinese"},
      {Value(), repeat("预算", 50), "Chinese"},
      {"  ", repeat("预算", 50), "Chinese"},
      {"auto", repeat("预", 39), std::nullopt},
      {"auto", repeat("회의", 30), "Korean"},
      {"auto", repeat("会議のよてい", 10), "Japanese"},
      {"auto", repeat("budget ", 20), std::nullopt},
      {"ZH-CN", "x", "Chinese"},
      {"日本語", "x", "Japanese"},
      {"ko", "x", "Korean"},
      {"Русский", repeat("预算", 50), std::nullopt},
  };
  // The label is cut at 12 bytes. The samples use characters of one or three bytes, so the cut
  // never splits one.
  for (const auto& c : cases) EXPECT_EQ(target_script_language(request(c.language, c.text)), c.target) << c.text.substr(0, 12);
  // One kana among 80 Han characters is not enough to pass as Japanese.
  EXPECT_TRUE(script_mismatch(repeat("会議予定", 20) + "の", "Japanese"));
  // Some foreign text is tolerated: 10 Han characters beside 30 Latin letters still pass as
  // Chinese, while the 60 Latin letters with no Han in the next check do not. Without a target
  // there is nothing to mismatch.
  EXPECT_FALSE(script_mismatch(repeat("预算", 5) + repeat("budget", 5), "Chinese"));
  EXPECT_TRUE(script_mismatch(repeat("budget ", 10), "Chinese"));
  EXPECT_FALSE(script_mismatch(repeat("budget ", 10), std::nullopt));
}

TEST(PromptTexts, InstructionAndLanguageLine) {
  auto zh = summary_instruction(request("auto", repeat("预算", 50)));
  ASSERT_TRUE(zh);
  EXPECT_NE(zh->find("\nOUTPUT LANGUAGE: Chinese, matching the frozen original transcript. Translate the template's English "
                     "headings into Chinese; its examples and the app interface do not select the output language. Use "
                     "these section headings in this order: [\"Key discussion\"]."),
            std::string::npos);
  EXPECT_TRUE(zh->starts_with("Summarize this meeting."));
  // Too little text to detect a script falls back to the general fidelity phrase instead of naming
  // a language.
  EXPECT_EQ(output_language_phrase(request("auto", "short")), kLanguageFidelityPhrase);
  // The size is in bytes and pins the wording, so an edit to the phrase has to change this number
  // too.
  EXPECT_EQ(kLanguageFidelityPhrase.size(), 168u);
  EXPECT_EQ(output_language_line(request("Русский", "текст")), "\nOUTPUT LANGUAGE: Русский.");
  // This text agrees with the requested English, so the action prompt gets no language line. One
  // added Cyrillic word brings the line back. The transcript argument is empty in that second
  // call, so the decision rests on the request's own segments.
  const std::string english = "We will review the budget and the plan for the next meeting with our team.";
  EXPECT_EQ(action_item_prompt("[S1] A: hi\n", request("English", english)),
            "[S1] A: hi\n\n\n" + std::string(kActionItemRequest));
  EXPECT_EQ(action_item_prompt("", request("English", english + " привет")),
            "\n\n" + std::string(kActionItemRequest) + "\nOUTPUT LANGUAGE: English.");
  auto custom = summary_instruction(request("English", english, "custom"));
  ASSERT_TRUE(custom);
  // The custom template's prompt is trimmed and put last, after the built-in instruction.
  EXPECT_TRUE(custom->ends_with("\nUSER INSTRUCTIONS: my rules"));
  // Missing sections are reported as an error, not replaced by a default list.
  Value no_sections = request("en", "x");
  no_sections["template"].erase("sections");
  EXPECT_EQ(summary_instruction(no_sections).error().message, "Template sections are missing");
  EXPECT_EQ(transcript_block("[S1] A: x\n"), "<transcript>\n[S1] A: x\n</transcript>");
}

// The source is 100 Han characters in each case, so automatic detection expects Chinese, and only
// the language setting and the written sections vary. English has no script to check, which leaves
// it "unverified" rather than matched or failed.
TEST(LanguageVerdict, Table) {
  const Value han_sections = Value::array({Value{{"heading", "关键讨论"}, {"markdown", repeat("预算讨论", 15)}, {"actions", Value::array()}}});
  const Value latin_sections = Value::array({Value{{"heading", "K"}, {"markdown", repeat("budget talk ", 10)}, {"actions", Value::array()}}});
  // Same Latin text as latin_sections but without the "actions" key. In the "ja" rows that key
  // alone changes the status from "needs_review" to "script-matched".
  const Value no_actions = Value::array({Value{{"heading", "K"}, {"markdown", repeat("budget talk ", 10)}}});
  struct Case {
    Value language;
    const Value* sections;
    const char* method;
    Value expected;
    const char* status;
  };
  const Case cases[] = {
      {"auto", &han_sections, "strong-source-script-v2", "Chinese", "script-matched"},
      {"AUTO", &han_sections, "strong-source-script-v2", "Chinese", "script-matched"},
      // Detection trims; the method compares untrimmed.
      {" auto", &latin_sections, "explicit-output-choice", "Chinese", "needs_review"},
      {"en", &latin_sections, "explicit-output-choice", Value(), "unverified"},
      {"ja", &latin_sections, "explicit-output-choice", "Japanese", "needs_review"},
      {"ja", &no_actions, "explicit-output-choice", "Japanese", "script-matched"},
      {Value(), &latin_sections, "strong-source-script-v2", "Chinese", "needs_review"},
  };
  for (const auto& c : cases) {
    auto v = output_language_verdict(request(c.language, repeat("预算", 50)), *c.sections, Value::array());
    EXPECT_EQ(v.record["detection_method"], c.method) << c.language;
    EXPECT_EQ(v.record["expected_language"], c.expected) << c.language;
    EXPECT_EQ(v.record["final_status"], c.status) << c.language;
    EXPECT_EQ(v.needs_review, std::string(c.status) == "needs_review");
    // The record keeps the setting as it was given, with the leading space of " auto" intact and
    // null when the request has no language.
    EXPECT_EQ(v.record["source_requested"], c.language);
    EXPECT_EQ(v.record["repair_attempts"], Value::array());
  }
  // The projection drops the unknown field "x" and writes an explicit null for the expected
  // language that the input lacks.
  auto rows = project_repair_attempts(Value::array({Value{{"source_part", 2}, {"status", "corrected"}, {"x", 1}}}));
  EXPECT_EQ(core::json::write_compact(rows), R"([{"expected_language":null,"source_part":2,"status":"corrected"}])");
}

}  // namespace
}  // namespace summary_generation

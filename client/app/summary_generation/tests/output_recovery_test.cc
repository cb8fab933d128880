/*
 * Feeds whole, cut-off and malformed model answers to the recovery code and checks which document,
 * recovered text or error comes out. Most tests go through parse_structured_answer, whose last
 * argument selects strict (false) or lenient (true) handling; the others call the item salvage and
 * the text predicates directly. Recovered documents are told apart by their _recovery_kind and
 * recovery_issue members, and failures by the error message. The tests share just the two finish
 * reasons and issue_of, so they can run in any order.
 */
#include "summary_generation/output_recovery.h"

#include <gtest/gtest.h>

#include "summary_generation/item_salvage.h"
#include "summary_generation/readable_content.h"

namespace summary_generation {
namespace {

using core::json::Value;

// A third state, std::nullopt, means no finish reason was given. The first table expects a whole
// object with it to be marked incomplete, just as with "length".
const std::optional<std::string> kStop = "stop";
const std::optional<std::string> kLength = "length";

// Folds the three outcomes into one comparable string. Failures carry the "error: " prefix, a
// recovered document gives its issue, and "" means the document was accepted without one. Testing
// is_string first keeps get<std::string>() from running on an absent or non-string member.
std::string issue_of(const core::Result<Value>& doc) {
  if (!doc) return "error: " + doc.error().message;
  return core::json::member(*doc, "recovery_issue").is_string() ? (*doc)["recovery_issue"].get<std::string>() : "";
}

TEST(OutputRecovery, CompleteAndFencedObjects) {
  struct Case {
    const char* answer;
    std::optional<std::string> finish;
    // Expected result of issue_of, spelled out literally instead of through the constants, so a
    // change of wording shows up here.
    const char* issue;
  };
  // A model-written issue survives only a clean finish: "mine" is kept with kStop but replaced
  // with kLength. A plain or json fence, in either case, is peeled even when its closing line is
  // missing or doubled, yet the answer is still marked. A JSON string counts as prose if its
  // content does, so "Budget approved" passes and "word" fails.
  const Case cases[] = {
      {R"({"title":"T","sections":[]})", kStop, ""},
      {R"({"title":"T","recovery_issue":"mine"})", kStop, "mine"},
      {"```json\n{\"title\":\"T\"}\n```", kStop, "Model output was incomplete or used an unexpected format"},
      {"```JSON\n{\"title\":\"T\"}\n```\n```", kStop, "Model output was incomplete or used an unexpected format"},
      {"```\n{\"title\":\"T\"}", kStop, "Model output was incomplete or used an unexpected format"},
      {R"({"title":"T","recovery_issue":"mine"})", kLength, "Model output was incomplete or used an unexpected format"},
      {R"({"title":"T"})", std::nullopt, "Model output was incomplete or used an unexpected format"},
      {R"("Budget approved")", kStop, "Model returned prose instead of the requested document"},
      {"```json\n\"Budget approved\"\n```", kStop, "Model output was incomplete or used an unexpected format"},
      {"The team agreed on the budget.", kStop, "Model returned prose instead of the requested document"},
      {"团队同意了预算", kStop, "Model returned prose instead of the requested document"},
      {"Команда утвердила бюджет", kLength, "Model returned prose instead of the requested document"},
      {"[1,2,3]", kStop, "error: The local model returned no usable summary content"},
      {"null", kStop, "error: The local model returned no usable summary content"},
      {R"("word")", kStop, "error: The local model returned no usable summary content"},
      {"data: {\"x\":1}\nhello there", kStop, "error: The local model returned no usable summary content"},
      {"  event: done and more", kStop, "error: The local model returned no usable summary content"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(issue_of(parse_structured_answer(c.answer, c.finish, false)), c.issue) << c.answer;
  }
}

TEST(OutputRecovery, AMarkdownFenceIsNotRemoved) {
  // Not JSON, nothing to salvage or scan, and a fenced text is no prose.
  auto doc = parse_structured_answer("```markdown\nThe team agreed on the budget.\n```", kStop, false);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, kNoUsableContent);
  // The same fence around an unfinished object still yields a document, because the field scan
  // finds the closed markdown string inside it. The finish reason is kStop here, so the recovery
  // kind follows from the text itself.
  auto fields = parse_structured_answer("```markdown\n{\"markdown\":\"The team agreed.\"", kStop, false);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["_recovery_kind"], kFieldsRecoveredKind);
}

TEST(OutputRecovery, LenientModeDropsReasoningAndAcceptsOneWord) {
  struct Case {
    const char* answer;
    const char* recovered;  // nullptr: fails
  };
  // Lenient mode takes a single word only with closing punctuation: "Done." passes and "DONE" does
  // not. Punctuation alone is not enough, as "null." shows.
  const Case cases[] = {
      {"Done.", "Done."},
      {"Готово!", "Готово!"},
      {"DONE", nullptr},
      {"null.", nullptr},
      {"Assistant", nullptr},
      {"42", nullptr},
      {"<think>plan</think>Agreed on both plans", "Agreed on both plans"},
      {"<|im_start|>Budget was approved today", "Budget was approved today"},
  };
  for (const auto& c : cases) {
    auto doc = parse_structured_answer(c.answer, kStop, true);
    if (!c.recovered) {
      EXPECT_FALSE(doc) << c.answer;
      // EXPECT_FALSE does not leave the test, so error() must be guarded against a document that
      // unexpectedly parsed.
      if (!doc) {
        EXPECT_EQ(doc.error().message, kNoUsableContent);
      }
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is never read
    // from a successful result.
    ASSERT_TRUE(doc) << c.answer << ": " << doc.error().message;
    EXPECT_EQ((*doc)["recovered_text"], c.recovered) << c.answer;
    EXPECT_EQ((*doc)["recovery_issue"], kProseIssue);
  }
  // A lone word needs a clean finish.
  EXPECT_FALSE(parse_structured_answer("Done.", kLength, true));
}

TEST(OutputRecovery, ThinkBlockBeforeAnObject) {
  const char* answer = "<think>reasoning here</think>\n{\"title\":\"T\"}";
  auto lenient = parse_structured_answer(answer, kStop, true);
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ((*lenient)["title"], "T");
  // An object answer is read as it stands; markup inside its text members is cleaned afterwards.
  auto cleaned = parse_structured_answer(R"({"markdown":" x <think>y</think>","summary":"a <b> c"})", kStop, true);
  ASSERT_TRUE(cleaned);
  // The think block goes and the blanks left around the text are trimmed, while an ordinary tag
  // such as <b> in the summary stays.
  EXPECT_EQ((*cleaned)["markdown"], "x");
  EXPECT_EQ((*cleaned)["summary"], "a <b> c");
  // Strict mode leaves the think block in place, so the identical answer is neither an object nor
  // prose.
  auto strict = parse_structured_answer(answer, kStop, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, kNoUsableContent);
}

TEST(OutputRecovery, FieldScanCollectsKnownTextsOnce) {
  const char* answer =
      R"({"title":"Not collected title","sections":[{"heading":"H","markdown":"Budget was approved by all."},)"
      R"({"markdown":"Budget was approved by all."},{"items":[{"statement":"Alice sends the deck","qualifications":"by Friday")";
  auto doc = parse_structured_answer(answer, kLength, false);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["_recovery_kind"], kFieldsRecoveredKind);
  // Four strings sit under collected names, but the repeated markdown text counts once, which
  // leaves three. The title and the heading are not collected.
  EXPECT_EQ((*doc)["_recovered_field_count"], 3);
  EXPECT_EQ((*doc)["recovered_text"], "Budget was approved by all.\n\nAlice sends the deck\n\nby Friday");
  EXPECT_EQ((*doc)["recovery_issue"], kFieldsRecoveredIssue);
}

// A container opened where a key was expected takes that place: the strings after it are values
// of no collected path, not a key and its value.
TEST(OutputRecovery, AContainerWhereAKeyBelongsEndsTheKeyWait) {
  // In the first row [1] uses up the key position, so "summary" is read as a value and its text is
  // lost. In the last row {} costs the markdown text in the same way, but the following comma
  // starts a new key wait and the summary is collected again.
  const struct {
    const char* answer;
    const char* text;  // null: nothing usable
  } cases[] = {
      {R"({"text":"Alpha beta gamma.", [1] "summary": "Delta epsilon zeta."})", "Alpha beta gamma."},
      {R"({"sections":[{ {"x":"y"} "markdown": "Budget was approved by all.")", nullptr},
      {R"({"text":"Alpha beta gamma.", {} "markdown": "Delta epsilon zeta.", "summary": "Eta theta iota."})",
       "Alpha beta gamma.\n\nEta theta iota."},
  };
  for (const auto& c : cases) {
    auto doc = parse_structured_answer(c.answer, kLength, false);
    if (!c.text) {
      ASSERT_FALSE(doc) << c.answer;
      EXPECT_EQ(doc.error().message, kNoUsableContent);
      continue;
    }
    ASSERT_TRUE(doc) << c.answer << ": " << doc.error().message;
    EXPECT_EQ((*doc)["_recovery_kind"], kFieldsRecoveredKind) << c.answer;
    EXPECT_EQ((*doc)["recovered_text"], c.text) << c.answer;
  }
}

TEST(ItemSalvage, CutInsideTheThirdPointKeepsTwo) {
  const std::string answer =
      R"({"title":"T","sections":[{"heading":"H","points":[{"text":"one","lines":[1]},{"text":"two","lines":[2]},{"text":"thr)";
  auto doc = salvage_complete_items(answer);
  ASSERT_TRUE(doc);
  EXPECT_EQ(core::json::write_compact(*doc),
            R"({"_recovery_kind":"document_items_recovered","recovery_issue":"Incomplete model document; only complete )"
            R"(generated items were retained","sections":[{"heading":"H","items":null,"points":[{"lines":[1],"text":"one"},)"
            R"({"lines":[2],"text":"two"}]}],"title":"T","todos":null})");
  // Through the recovery entry, the salvage wins over the field scan.
  auto via = parse_structured_answer(answer, kLength, false);
  ASSERT_TRUE(via);
  EXPECT_EQ((*via)["_recovery_kind"], kItemsRecoveredKind);
}

TEST(ItemSalvage, RefusalsTable) {
  // In the second row the first ] closes points and the next one meets the still open section
  // object. That refuses the whole answer, although a complete point came before it.
  const char* cases[] = {
      // Only commitments are complete: nothing is accepted.
      R"({"commitments":[{"label":"a","statement":"b","qualifications":"","category":"c","source_ids":[1]},{"label)",
      // A stray bracket closing an object.
      R"({"sections":[{"heading":"H","points":[{"text":"one","lines":[1]}]],)",
      // A point without lines makes no checkpoint.
      R"({"sections":[{"heading":"H","points":[{"text":"one"},{"text")",
      R"(no json at all)",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(salvage_complete_items(c)) << c;
}

TEST(ItemSalvage, IncompleteSectionsAreDroppedWithTheirItems) {
  const char* answer =
      R"({"sections":[{"heading":1,"points":[{"text":"x","lines":[]}]},{"heading":"Kept","points":[],"items":[)"
      R"({"label":"l","statement":"s","qualifications":"q","category":"c","source_ids":[3]},{"label":"only"}]},{"head)";
  auto doc = salvage_complete_items(answer);
  ASSERT_TRUE(doc);
  // Must be an ASSERT, since the lines below index element 0. The section with a numeric heading
  // takes its point along, and the one cut inside its key never completes.
  ASSERT_EQ((*doc)["sections"].size(), 1u);
  EXPECT_EQ((*doc)["sections"][0]["heading"], "Kept");
  EXPECT_EQ((*doc)["sections"][0]["items"].size(), 1u);
}

TEST(ItemSalvage, SeventyPointsKeepTheNewestCheckpoints) {
  std::string answer = R"({"sections":[{"heading":"H","points":[)";
  for (int i = 0; i < 70; ++i) answer += R"({"text":"p)" + std::to_string(i) + R"(","lines":[1]},)";
  auto doc = salvage_complete_items(answer);
  ASSERT_TRUE(doc);
  // A result built from an older checkpoint would hold fewer than 70 points.
  EXPECT_EQ((*doc)["sections"][0]["points"].size(), 70u);
  // A newest candidate that cannot parse falls back to the next older one.
  std::string todos = R"({"todos":[{"source_ids":[1],"task":"a","owner":"","due":"","timing":"","status":""},)"
                      R"({"source_ids":[2],"task":"b","owner":"","due":"","timing":"","status":""})";
  auto t = salvage_complete_items(todos + ",");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["todos"].size(), 2u);
}

// Each shape returns (the test's time-out ends one that does not); how fast is
// BM_OutputRecovery_1MBBroken's measure.
TEST(OutputRecovery, HostileInputReturnsQuickly) {
  // Each input is about 1 MiB and strains a different part: bare nesting, mixed nesting of nearly
  // 286,000 levels (11 characters open three containers), string toggling, a think block that
  // never closes, and almost 42,000 complete points.
  std::string deep(1 << 20, '[');
  std::string objects;
  for (int i = 0; objects.size() < (1 << 20); ++i) objects += R"({"a":{"b":[)";
  std::string quotes(1 << 20, '"');
  std::string think = "<think>" + std::string(1 << 20, 'x');
  std::string points = R"({"sections":[{"heading":"H","points":[)";
  while (points.size() < (1 << 20)) points += R"({"text":"p","lines":[1]},)";
  // Pointers avoid copying the megabyte strings into the initializer list.
  for (const std::string* s : {&deep, &objects, &quotes, &think, &points}) {
    for (bool lenient : {false, true}) (void)parse_structured_answer(*s, kLength, lenient);
  }
  // Deep nesting is no document; a long run of complete points is.
  EXPECT_FALSE(salvage_complete_items(deep));
  EXPECT_TRUE(salvage_complete_items(points));
}

TEST(UsableProse, Table) {
  struct Case {
    const char* text;
    bool usable;
  };
  // Two Chinese characters are enough where one is not, while Latin text needs more than one word.
  // A protocol line spoils the text even after a harmless first line.
  const Case cases[] = {
      {"two words", true},   {"预算", true},         {"预", false},      {"word", false},
      {"<b>two words</b>", false}, {"[two words]", false}, {"{two words}", false},
      {"ok\nHTTP/1.1 200 OK", false}, {"# Heading only", false}, {"12 34", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_prose(c.text), c.usable) << c.text;
}

TEST(ReadableContent, Table) {
  struct Case {
    const char* text;
    bool readable;
  };
  // An opening bracket rejects text only when what follows could begin JSON: "[{" and a cut-off
  // "[\"x" fail, but "[partial" passes. A heading needs a body line below it to count.
  const Case cases[] = {
      {"Budget approved", true}, {"{\"a\":1}", false}, {"[1, 2]", false}, {"[\"x", false}, {"[{", false},
      {"```json", false},        {"# Title\n\nok", true}, {"# Title", false}, {"data: x\nid: 4", false},
      {"a", false},              {"预算", true},           {"[partial", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_readable_content(c.text), c.readable) << c.text;
}

TEST(ReadableContent, FallbackMarkdownLines) {
  // "Summary" does not count because the ======= under it makes it a heading.
  EXPECT_FALSE(markdown_has_readable_line("Summary\n=======\n[S12]\n- [ ]\n{\"a\":1}\nAssistant:\n\n"));
  EXPECT_FALSE(markdown_has_readable_line("ASSISTANT:\n[Done]\n<div>\n~~~"));
  // One line with words left after its checkbox and source marker is enough.
  EXPECT_TRUE(markdown_has_readable_line("Heading\n---\n- [x] Alice sends the deck [S3]"));
  // Only the ends are trimmed, so a marker removed between two spaces leaves both. The unclosed
  // "[S2" at the end is dropped too.
  EXPECT_EQ(marker_free_text(" [S1] Send [x] the ☐ deck [S2"), "Send  the  deck");
}

}  // namespace
}  // namespace summary_generation

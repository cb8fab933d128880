// The action-item answer reader, its vocabulary and the grounding of items in the transcript.
#include <gtest/gtest.h>

#include "summary_generation/action_grounding.h"
#include "summary_generation/action_item_reader.h"
#include "summary_generation/action_vocabulary.h"

namespace summary_generation {

// Lets GoogleTest print candidates readably when a comparison fails. It is found through the
// argument's namespace, so it must stay outside the unnamed one below.
void PrintTo(const ActionCandidate& c, std::ostream* os) { *os << "{" << c.text << " | " << c.owner << " | " << c.due << "}"; }

namespace {

using core::json::Value;

TEST(ActionVocabulary, LabelsAndWords) {
  EXPECT_EQ(classify_field_label("Owner"), FieldKind::Owner);
  // Markdown stars around a label must not hide it; the next lines add a two-word label and one
  // that mixes two languages.
  EXPECT_EQ(classify_field_label("**Due date**"), FieldKind::Due);
  EXPECT_EQ(classify_field_label("Responsible person"), FieldKind::Owner);
  EXPECT_EQ(classify_field_label("Status 状态"), FieldKind::Status);
  // A known label without a field of its own is a Note, whereas "Banana" further down, which the
  // vocabulary lacks, is Unknown.
  EXPECT_EQ(classify_field_label("Priority"), FieldKind::Note);
  EXPECT_EQ(classify_field_label("截止日期"), FieldKind::Due);
  EXPECT_EQ(classify_field_label("Исполнитель"), FieldKind::Owner);
  EXPECT_EQ(classify_field_label("Banana"), FieldKind::Unknown);
  EXPECT_TRUE(is_name_label("Alice"));
  EXPECT_TRUE(is_name_label("J. Smith-"));
  EXPECT_FALSE(is_name_label("Anna-Maria"));  // only the ends lose their hyphens
  EXPECT_FALSE(is_name_label("Alice 2"));
  EXPECT_FALSE(is_name_label("one two three four"));
  // Collective words, whatever their case, inner spacing or language, come down to the one value
  // "group".
  EXPECT_EQ(normalize_owner("Team"), "group");
  EXPECT_EQ(normalize_owner("Both  Speakers"), "group");
  EXPECT_EQ(normalize_owner("大家"), "group");
  EXPECT_EQ(compact_key(""), "");
  // Punctuation alone leaves an empty key, the same as empty text.
  EXPECT_EQ(compact_key("!!!"), "");
  // Compares two keys instead of spelling one out: letter case, doubled blanks and the closing
  // mark must make no difference, while the form of the key stays free to change.
  EXPECT_EQ(compact_key("Pay $1,200.50 now!"), compact_key("pay  $1,200.50 NOW"));
  EXPECT_TRUE(is_actionable_statement("Send the deck"));
  EXPECT_TRUE(is_actionable_statement("Мы должен это сделать"));
  EXPECT_FALSE(is_actionable_statement("The weather was nice"));
  // No header here names a task, so "Topic" takes the Task role; "#" and "Notes" stay notes.
  EXPECT_EQ(assign_table_roles({"#", "Topic", "Notes"}), (std::vector<FieldKind>{FieldKind::Note, FieldKind::Task, FieldKind::Note}));
  // Fenced lines and table rows yield no sentences, the list marker goes, and a last line without
  // a full stop still counts.
  EXPECT_EQ(answer_sentences({"- First one. Second one!", "```", "skip. me.", "```", "| a | b |", "tail"}),
            (std::vector<std::string>{"First one.", "Second one!", "tail"}));
}

// Reads with Alice and Bob as the known names. The counts are overwritten, not added to, so one
// struct can serve several reads.
std::vector<ActionCandidate> read(std::string_view answer, ActionItemAnswer* counts = nullptr) {
  auto out = read_action_item_answer(answer, {"Alice", "Bob"});
  if (counts) *counts = out;
  return out.candidates;
}

TEST(ActionItemReader, ShapesTable) {
  // One answer shape with the {text, owner, due} candidates it must give, in order.
  struct Case {
    const char* name;
    const char* answer;
    std::vector<ActionCandidate> candidates;
  };
  // The reader reports fields much as written: "Alice: send the deck" keeps the name in its text
  // with no owner, and 大家 is not yet turned into "group". An owner of "N/A", however, comes out
  // empty.
  const Case cases[] = {
      {"bullets and numbers", "- Alice: send the deck\n2. Bob: book the room",
       {{"Alice: send the deck", "", ""}, {"Bob: book the room", "", ""}}},
      {"indented owner line", "- Send the deck\n  Owner: Alice", {{"Send the deck", "Alice", ""}}},
      {"field block group", "- Task: send the deck\n- Owner: Alice\n- Due: Friday", {{"send the deck", "Alice", "Friday"}}},
      {"table with separator", "| # | Task | Owner | Due |\n|---|---|---|---|\n| 1 | Send deck | Alice | Friday |\n| 2 | Book room | N/A | Monday |",
       {{"Send deck", "Alice", "Friday"}, {"Book room", "", "Monday"}}},
      {"table without separator", "| Task | Owner |\n| Send deck | Bob |", {{"Send deck", "Bob", ""}}},
      {"doubled separator row", "| Task | Owner |\n|---|---|\n|---|---|\n| Send deck | Bob |", {{"Send deck", "Bob", ""}}},
      {"topic and notes table", "| Topic | Notes |\n|---|---|\n| Budget | approve by May |", {{"Budget; approve by May", "", ""}}},
      {"top-level fence", "```\n- ignored item\n```\n- Kept item here", {{"Kept item here", "", ""}}},
      {"bold heading", "**Next steps:**\n- Alice sends the deck", {{"Alice sends the deck", "", ""}}},
      {"sentences", "Alice will send the deck. Bob will book the room.",
       {{"Alice will send the deck.", "", ""}, {"Bob will book the room.", "", ""}}},
      {"chinese list", "- 负责人：大家\n- 任务：整理会议纪要\n", {{"整理会议纪要", "大家", ""}}},
      {"russian list", "- Подготовить отчёт\n  Срок: пятница", {{"Подготовить отчёт", "", "пятница"}}},
      // Only marks at the very end go: a blank before a mark stops the stripping.
      {"trailing marks apart", "- Send the deck\n  Due: Friday - .", {{"Send the deck", "", "Friday -"}}},
      {"trailing marks apart in brackets", "- Send the deck (Due: Friday - .)", {{"Send the deck", "", "Friday -"}}},
      {"owner from the heading", "## Следующие шаги (Анна)\n- Task: подготовить отчёт\n- Due: пятница",
       {{"подготовить отчёт", "Анна", "пятница"}}},
      {"bold heading is no owner heading", "**Tasks (Alice)**\n- Task: send the deck\n- Due: Friday",
       {{"send the deck", "", "Friday"}}},
      {"speaker label in the heading", "## Actions (Speaker 2)\n- Task: send the deck\n- Due: Friday",
       {{"send the deck", "Speaker 2", "Friday"}}},
      {"heading cleared by a plain item", "## Actions (Carol)\n- Call the vendor\n- Task: send the deck\n- Due: Friday",
       {{"Call the vendor", "", ""}, {"send the deck", "", "Friday"}}},
  };
  // EXPECT rather than ASSERT lets the remaining shapes run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(read(c.answer), c.candidates) << c.name;
  ActionItemAnswer counts;
  read("- Task: send the deck\n- Owner: Alice\n- Due: Friday", &counts);
  EXPECT_EQ(counts.field_block_count, 1u);
  // The three bullets fold into one item, so they count as one list item as well as one field
  // block.
  EXPECT_EQ(counts.list_item_count, 1u);
  // A line that continues an item without indentation keeps the item, and its group, open.
  EXPECT_EQ(read("- Task: send the deck\nand the notes\n- Owner: Alice\n- Due: Friday", &counts),
            (std::vector<ActionCandidate>{{"send the deck; and the notes", "Alice", "Friday"}}));
  EXPECT_EQ(counts.field_block_count, 1u);
  // The second of two separator rows is skipped with the first, not counted as a row.
  read("| Task | Owner |\n|---|---|\n| --- | --- |\n| Send deck | Bob |", &counts);
  EXPECT_EQ(counts.table_item_count, 1u);
  // A single task item alone is no group: it is an ordinary list item.
  EXPECT_EQ(read("- Task: send the deck"), (std::vector<ActionCandidate>{{"Task: send the deck", "", ""}}));
}

// The rows name the same two tasks and owners in slightly different words, so equal text cannot be
// what links them to the list.
TEST(ActionItemReader, TableRestatingTheListReplacesIt) {
  ActionItemAnswer counts;
  auto got = read("- Send the deck (Owner: Alice)\n- Book the room (Owner: Bob)\n\n"
                  "| Task | Owner |\n|---|---|\n| Send deck to legal | Alice |\n| Book the meeting room | Bob |",
                  &counts);
  // The table's wording survives, not the list's.
  EXPECT_EQ(got, (std::vector<ActionCandidate>{{"Send deck to legal", "Alice", ""}, {"Book the meeting room", "Bob", ""}}));
  EXPECT_EQ(counts.restated_count, 2u);
  // Items are counted as read, before the replacement: two from the list and two from the table,
  // although two candidates remain.
  EXPECT_EQ(counts.list_item_count, 2u);
  EXPECT_EQ(counts.table_item_count, 2u);
}

// The same transcript lines in the separate forms that grounding takes, tied together by line id.
// They must agree, which is why part_of fills them in one loop.
struct Part {
  std::vector<SourceSegment> segments;
  CitationMap citations;
  Value context;
  std::map<uint64_t, std::string> texts;
};

Part part_of(std::initializer_list<std::tuple<uint64_t, const char*, const char*>> lines) {
  Part p;
  // SPEAKER_00 is the one label mapped to a name; the owner test relies on it to link "Alice" to a
  // line spoken under that label.
  p.context = {{"speaker_names", {{"SPEAKER_00", "Alice"}}}, {"source_segments", Value::array()}};
  for (const auto& [id, speaker, text] : lines) {
    // The segment takes speaker and text before the id, unlike the tuples passed in.
    p.segments.push_back({speaker, text, id});
    // Each line cites just itself, so the ids expected in the tests are the line ids given to
    // part_of.
    p.citations[id] = {id};
    p.texts[id] = text;
    p.context["source_segments"].push_back({{"id", id}, {"speaker", speaker}, {"text", text}});
  }
  return p;
}

// Stands in as the name lookup: SPEAKER_00 becomes "Alice" with the map above, and an unmapped
// label such as "Bob" is returned unchanged.
std::string plain_name(std::string_view label, const Value& names) {
  const Value& v = core::json::member(names, label);
  return v.is_string() ? v.get<std::string>() : std::string(label);
}

// The tally belongs to the caller and carries over between calls; tests that need counts from zero
// pass a new one.
GroundedItems ground(std::string_view answer, const Part& p, GroundingTally& tally) {
  return ground_action_items(answer, p.segments, p.citations, p.context, p.texts, tally, plain_name);
}

TEST(ActionGrounding, NoActionAnswersAndTheGate) {
  Part p = part_of({{1, "Alice", "I will send the budget by Friday"}, {2, "Bob", "Thanks"}});
  GroundingTally tally;
  // A bare statement that there are no actions is not itself read as an item, so the candidate
  // count stays 0.
  EXPECT_TRUE(ground("No action items were identified.", p, tally).items.empty());
  EXPECT_EQ(tally.candidate_count, 0u);
  // The same statement followed by a real item must not suppress that item.
  auto kept = ground("No action items were identified.\n\n- Alice to send the budget by Friday", p, tally);
  // ASSERT stops the test here, since the lines below index into the list.
  ASSERT_EQ(kept.items.size(), 1u);
  EXPECT_EQ(kept.items[0]["source_ids"], Value::array({1}));
  EXPECT_EQ(kept.items[0]["verification"], "source_matched");
  EXPECT_EQ(kept.items[0]["evidence_status"], "quote-matched");
  EXPECT_EQ(kept.items[0]["acceptance_quote"], "I will send the budget by Friday");
}

// Of four candidates the repeated one and the "!!!" one are dropped. The garage item matches no
// line but is kept as uncited, so 4 = 2 kept + 2 dropped, and the uncited one is among the kept.
TEST(ActionGrounding, DuplicatesPunctuationAndUncitedItems) {
  Part p = part_of({{1, "Alice", "Send the budget to finance"}, {2, "Bob", "ok"}});
  GroundingTally tally;
  auto first = ground("- Send the budget to finance\n- Send the budget to finance\n- !!!\n- Paint the garage walls", p, tally);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(tally.candidate_count, 4u);
  EXPECT_EQ(tally.dropped_count, 2u);
  EXPECT_EQ(tally.uncited_count, 1u);
  const Value& uncited = first.items[1];
  EXPECT_EQ(uncited["source_ids"], Value::array());
  EXPECT_EQ(uncited["verification"], "uncited");
  EXPECT_EQ(uncited["evidence_status"], "no-source-line");
  EXPECT_EQ(uncited["acceptance_quote"], "");
  // Missing owner and due are present as nulls, not left out.
  EXPECT_EQ(uncited["metadata"], (Value{{"owner", nullptr}, {"due", nullptr}}));
  // A later part repeating an item of an earlier one: dropped.
  auto again = ground("- Send the budget to finance", p, tally);
  EXPECT_TRUE(again.items.empty());
  // The count rises from 2 to 3 because the same tally is passed again.
  EXPECT_EQ(tally.dropped_count, 3u);
}

// Both lines contain review, launch, plan, next and meeting, so wording hardly separates them; the
// later line, 9, must be chosen.
TEST(ActionGrounding, NextMeetingPicksTheLatestNearBestLine) {
  Part p = part_of({{3, "Alice", "we review the launch plan at the next meeting"},
                    {9, "Bob", "agreed, launch plan review at next meeting"}});
  GroundingTally tally;
  auto out = ground("- Review the launch plan at the next meeting", p, tally);
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0]["acceptance_source_ids"], Value::array({9}));
}

TEST(ActionGrounding, OwnerAndDueEvidenceAndTheLimit) {
  Part p = part_of({{1, "SPEAKER_00", "I can send the budget draft by Friday"}, {2, "Bob", "great"}});
  GroundingTally tally;
  auto out = ground("- Send the budget draft\n  Owner: Alice\n  Due: Friday", p, tally);
  ASSERT_EQ(out.items.size(), 1u);
  // The owner's text is the name from the answer, while the evidence keeps the raw speaker label
  // and quotes the whole line.
  EXPECT_EQ(out.items[0]["metadata"]["owner"],
            (Value{{"text", "Alice"}, {"source_id", 1}, {"speaker", "SPEAKER_00"}, {"evidence_quote", "I can send the budget draft by Friday"}}));
  EXPECT_EQ(out.items[0]["metadata"]["due"]["source_id"], 1);
  std::string many;
  // The running number keeps the 35 items distinct, so the limit and not the duplicate check
  // shortens the list.
  for (int i = 0; i < 35; ++i) many += "- Task number " + std::to_string(i) + " for the team\n";
  // A new tally keeps the candidate of the first call out of the count of 30 expected below.
  GroundingTally fresh;
  auto limited = ground(many, p, fresh);
  EXPECT_EQ(limited.items.size(), kMaxActionItemsPerPart);
  // Of the 35 items offered 30 are counted, so those past the limit do not show up as candidates
  // either.
  EXPECT_EQ(fresh.candidate_count, 30u);
}

TEST(ActionGrounding, MatchTokens) {
  // Common words vanish and endings are cut, so "meeting" can match "meet" and "designers" can
  // match "designer".
  EXPECT_EQ(match_tokens("We are meeting the designers"), (std::set<std::string>{"meet", "designer"}));
  // Han text is split into overlapping pairs. Six characters form five pairs, of which 我们 and 讨论
  // must be left out.
  EXPECT_EQ(match_tokens("我们讨论预算"), (std::set<std::string>{"们讨", "论预", "预算"}));
  EXPECT_EQ(match_tokens("к"), (std::set<std::string>{}));
  // A lone Han character still forms a token, whereas the lone Cyrillic letter above gives none.
  EXPECT_EQ(match_tokens("预"), (std::set<std::string>{"预"}));
}

}  // namespace
}  // namespace summary_generation

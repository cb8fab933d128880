/*
 * Pins down build_turn_materials, which turns a turn's recordings and an optional summary focus
 * into passages plus a count summary, and gather_turn_materials, which does so from a database.
 * The builders below make JSON recordings, segments and summaries with workable defaults, and each
 * test overrides just the fields it is about. Refusals are compared by message through error_of,
 * so the tests also fix which refusal a caller sees. The last test opens a real workspace in a
 * temporary folder and runs on a manual clock.
 */
#include "ask_ai_answer/materials.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"

namespace ask_ai {
namespace {

using core::json::Value;

// The default speaker is the one that recording() names "Ana", so passages built from defaults
// start with "Ana: ".
Value segment(int id, double start, std::string text, std::string speaker = "SPEAKER_0") {
  return Value{{"id", id}, {"start", start}, {"text", text}, {"speaker", speaker}};
}

// `extra` is merged last, so a key given there replaces the default: passing a status or
// speaker_names overrides the value set above. The revision of 2 matters to the summary tests,
// which compare it with a summary's source_revision.
Value recording(std::string id, Value segments, Value extra = Value::object()) {
  Value m{{"id", id}, {"title", "Rec " + id}, {"revision", 2}, {"status", "ready"}, {"segments", segments},
          {"speaker_names", {{"SPEAKER_0", "Ana"}}}};
  m.update(extra);
  return m;
}

Value summary(Value id, int revision, int source_revision, Value extra = Value::object()) {
  Value s{{"id", id},
          {"revision", revision},
          {"source_revision", source_revision},
          {"title", "Notes"},
          {"provenance", {{"source_snapshot_available", true}}},
          {"sections", Value::array()},
          {"body", "Budget approved [S1]."},
          {"markdown", "Budget approved [S1]."}};
  s.update(extra);
  return s;
}

// Gives empty text on success, so a build that unexpectedly succeeds cannot match an expected
// refusal message.
std::string error_of(const core::Result<TurnMaterials>& r) { return r ? "" : r.error().message; }

TEST(Materials, APassageIsHeadedByTheSpeakersDisplayName) {
  // Covers both ways to a heading. "  Ana " is trimmed to "Ana"; a name equal to its own label
  // counts as no name, and SPEAKER_1 then reads "Speaker 2", the label's number plus one.
  auto built = build_turn_materials(
      {recording("m1", Value::array({segment(1, 0, "hello"), segment(2, 1, "hi", "SPEAKER_1")}),
                 Value{{"speaker_names", {{"SPEAKER_0", "  Ana "}, {"SPEAKER_1", "SPEAKER_1"}}}})},
      Value());
  ASSERT_TRUE(built) << error_of(built);
  ASSERT_EQ(built->items.size(), 2u);
  EXPECT_EQ(built->items[0]["text"], "Ana: hello");
  EXPECT_EQ(built->items[1]["text"], "Speaker 2: hi");
}

TEST(Materials, EmptyScopeAndPassagesOfNineHundredCharacters) {
  // No recordings is a valid scope, not an error: the result has no passages and every count is
  // zero.
  auto empty = build_turn_materials({}, Value());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(core::json::write_compact(empty->summary), R"({"derived":0,"preparing":0,"recordings":0})");

  // The 2000 characters split into 900 + 900 + 200, the blank segment yields nothing and "hello"
  // yields one more, which makes the four items checked below. The speaker heading comes on top of
  // the 900, and the evidence text is without it, hence exactly 200 for the third piece.
  auto built = build_turn_materials({recording("m1", Value::array({segment(1, 1.5, std::string(2000, 'x')),
                                                                    segment(2, 9, "  "), segment(3, 10, "hello")}))},
                                    Value());
  ASSERT_TRUE(built) << error_of(built);
  ASSERT_EQ(built->items.size(), 4u);
  const auto& items = built->items;
  EXPECT_EQ(items[0]["id"], "s1");
  EXPECT_EQ(items[2]["id"], "s3");
  EXPECT_EQ(items[0]["text"], "Ana: " + std::string(900, 'x'));
  EXPECT_EQ(items[2]["evidence"][0]["text"].get<std::string>().size(), 200u);
  // Each piece of a split segment still points at the whole segment's id and start, so a citation
  // of any piece leads to the same place in the recording.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]["evidence"][0]["id"], 1);
    EXPECT_EQ(items[i]["evidence"][0]["start"], 1.5);
    EXPECT_EQ(items[i]["kind"], "transcript");
  }
  EXPECT_EQ(items[3]["text"], "Ana: hello");
  // Passages cut from different segments share one digest, so it does not depend on the passage's
  // own text.
  EXPECT_EQ(items[0]["source_digest"], items[3]["source_digest"]);
  EXPECT_EQ(items[0]["source_digest"].get<std::string>().size(), 64u);
}

TEST(Materials, AdmissionByStatus) {
  const Value segs = Value::array({segment(1, 0, "words")});
  // Status decides before content does: "b" has words but is queued and gives no passage, while
  // "d" gives its passage although it is still summarizing. All five recordings count in the
  // total, including "e", which is ready but empty.
  auto built = build_turn_materials({recording("a", Value::array(), {{"status", "transcribing"}}),
                                     recording("b", segs, {{"status", "queued"}}),
                                     recording("c", Value::array(), {{"status", "checking"}}),
                                     recording("d", segs, {{"status", "summarizing"}}),
                                     recording("e", Value::array(), {{"status", "ready"}})},
                                    Value());
  ASSERT_TRUE(built) << error_of(built);
  EXPECT_EQ(built->summary["preparing"], 2);
  EXPECT_EQ(built->summary["recordings"], 5);
  ASSERT_EQ(built->items.size(), 1u);
  EXPECT_EQ(built->items[0]["memo_id"], "d");
}

TEST(Materials, SummariesSelectedPinnedStaleAndEvidence) {
  const Value segs = Value::array({segment(1, 0, "Budget approved"), segment(2, 5, "Edited later")});
  // The summary was made from source revision 1 while the recording is at revision 2. Even as the
  // selected summary it is left out when no focus asks for it, and only transcript passages
  // remain.
  Value lagging = recording("m1", segs, {{"selected_summary_id", "x1"}, {"summaries", Value::array({summary("x1", 3, 1)})}});
  auto unpinned = build_turn_materials({lagging}, Value());
  ASSERT_TRUE(unpinned) << error_of(unpinned);
  for (const auto& item : unpinned->items) EXPECT_EQ(item["kind"], "transcript");

  const Value focus{{"memo_id", "m1"}, {"summary_id", "x1"}, {"summary_revision", 3}};
  Value pinned = lagging;
  // source_segments carry the words beside the current ones, and segment 2 differs between the
  // two. With the focus naming this summary it is now admitted despite the older source revision,
  // and marked stale.
  pinned["source_segments"] = Value::array({segment(1, 0, "Budget approved"), segment(2, 5, "Original words")});
  auto handoff = build_turn_materials({pinned}, focus);
  ASSERT_TRUE(handoff) << error_of(handoff);
  // Points into handoff->items, so handoff must stay alive and unchanged while `s` is used.
  const Value* s = nullptr;
  for (const auto& item : handoff->items)
    if (item["kind"] == "summary") s = &item;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["focused"], true);
  EXPECT_EQ((*s)["summary_stale"], true);
  EXPECT_EQ((*s)["origin"], "ai");
  // The summary id appears in its JSON form, which is why x1 keeps its quotes between the
  // recording id and the revision 3.
  EXPECT_TRUE((*s)["evidence_version"].get<std::string>().starts_with(R"(summary:m1:"x1":3:)"));

  // The same hand-off is now broken one field at a time. Revision 2 against the stored 3 is a
  // changed summary, a missing summary_id is an unlinked one, and an unknown id, a recording back
  // in processing or an absent recording all make it unavailable.
  Value changed = focus;
  changed["summary_revision"] = 2;
  EXPECT_EQ(error_of(build_turn_materials({pinned}, changed)), kSummaryChanged);
  Value unlinked = focus;
  unlinked.erase("summary_id");
  EXPECT_EQ(error_of(build_turn_materials({pinned}, unlinked)), kSummaryUnlinked);
  Value other = focus;
  other["summary_id"] = "nope";
  EXPECT_EQ(error_of(build_turn_materials({pinned}, other)), kSummaryUnavailable);
  Value preparing = pinned;
  preparing["status"] = "diarizing";
  EXPECT_EQ(error_of(build_turn_materials({preparing}, focus)), kSummaryUnavailable);
  EXPECT_EQ(error_of(build_turn_materials({}, focus)), kSummaryUnavailable);
}

TEST(Materials, LimitsStopAfterTheRecordingThatCrossesThem) {
  // Each one-word segment becomes one passage, so 4097 of them cross the limit on the count while
  // their text stays tiny. The empty recording behind them does not alter the refusal.
  Value many = Value::array();
  for (int i = 0; i < 4097; ++i) many.push_back(segment(i, i, "w"));
  EXPECT_EQ(error_of(build_turn_materials({recording("big", many), recording("later", Value::array())}, Value())),
            kIndexingLimit);

  // Segments of 900 characters fill exactly one passage each, so 2223 passages stay well below the
  // count used above and it is the text size that refuses. Removing a single segment is enough to
  // pass.
  Value heavy = Value::array();
  for (int i = 0; i < 2223; ++i) heavy.push_back(segment(i, i, std::string(900, 'b')));  // 2,000,700 bytes
  EXPECT_EQ(error_of(build_turn_materials({recording("heavy", heavy)}, Value())), kIndexingLimit);
  heavy.erase(heavy.size() - 1);  // 1,999,800 bytes
  EXPECT_TRUE(build_turn_materials({recording("heavy", heavy)}, Value()));
}

TEST(Materials, TheListingWaitsOnceForARefusingPoolThenReportsItBusy) {
  vtest::TempDir dir;
  auto ws = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(ws) << ws.error().message();
  workspace::WorkspaceState state(std::move(*ws));
  // Time moves on this clock only when it is advanced, so the 1500 ms measured below is the wait
  // that was asked for and the test need not sleep through it.
  core::ManualClock clock;
  // The "missing" folder is never created, so this pool cannot open its database, while the writer
  // passed beside it belongs to a workspace that did open. The busy answer therefore comes from
  // the read side.
  workspace_database::ReadPool unopenable((dir.path() / "missing" / "workspace.db").string(), clock);
  const auto start = clock.mono_now();
  auto r = gather_turn_materials({unopenable, state.writer()}, "", Value(), "global", false, clock);
  EXPECT_EQ(error_of(r), workspace_database::kBusyEnglish);
  EXPECT_EQ(clock.mono_now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace ask_ai

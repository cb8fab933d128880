// Speaker edits of one recording (rename, the speaker-management batch with both merge
// strategies) and the speaker registry routes, on a real workspace with deterministic speaker and
// timing stand-ins.
#include "service_fixture.h"

#include "edit_fakes.h"
#include "storage/sqlite.h"
#include "workspace/edits/speaker_edits.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

using workspace::kSpeakerRecordingChanged;

// Positional builder for one segment. The fixtures pass ids that equal the array index, so an
// assertion on segments[2] is also one on the segment with id 2.
Json seg(int id, const char* speaker, double start, double end, const char* text = "words") {
  return Json{{"id", id}, {"speaker", speaker}, {"start", start}, {"end", end}, {"text", text}};
}

// The distinct text labels of a memo's segments, as the local speaker merge counts them.
TEST(SegmentSpeakerLabels, DistinctTextLabelsOnly) {
  // The repeated "A" collapses in the set and the null speaker adds nothing, so four segments give
  // two labels.
  EXPECT_EQ(workspace::segment_speaker_labels(Json::array({Json{{"speaker", "A"}}, Json{{"speaker", "B"}},
                                                            Json{{"speaker", "A"}}, Json{{"speaker", nullptr}}})),
            (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(workspace::segment_speaker_labels(Json::array()).empty());
  // An empty string is still text and counts as a label. The number, the object, the segment
  // without a speaker member and the bare string element are skipped without an error, which
  // leaves "" and "A" from six elements.
  EXPECT_EQ(workspace::segment_speaker_labels(Json::array({Json{{"speaker", ""}}, Json{{"speaker", 3}}, Json{{"speaker", Json::object()}},
                                                            Json::object(), Json("speaker"), Json{{"speaker", "A"}}})),
            (std::set<std::string>{"", "A"}));
}

// Fixture for edits on one memo. Tests write three_speakers(), send a PATCH, then compare the
// reloaded memo and the journal events with the known starting state of revision 7.
class SpeakerEdits : public ServiceFixture {
 protected:
  // Three speakers over four segments, with diarisation turns that match them.
  Json three_speakers(Json extra = Json::object()) {
    // Segments and turns cover the same four intervals of two seconds, so index 2 is SPEAKER_2 in
    // both lists. Its name "Bo" also stands in the overrides, while the other two carry default
    // labels. The provenance holds no transcript_timing; tests that need another merge path add
    // that member themselves.
    Json m = memo("m", {{"revision", 7},
                        {"diarization_revision", 7},
                        {"segments", Json::array({seg(0, "SPEAKER_0", 0, 2), seg(1, "SPEAKER_1", 2, 4),
                                                  seg(2, "SPEAKER_2", 4, 6), seg(3, "SPEAKER_0", 6, 8)})},
                        {"speaker_names", {{"SPEAKER_0", "Speaker 1"}, {"SPEAKER_1", "Speaker 2"}, {"SPEAKER_2", "Bo"}}},
                        {"speaker_name_overrides", {{"SPEAKER_2", "Bo"}}},
                        {"speaker_identities", Json::object()},
                        {"provenance",
                         {{"speaker_diarization",
                           {{"turns", Json::array({Json{{"speaker", "SPEAKER_0"}, {"start", 0}, {"end", 2}},
                                                   Json{{"speaker", "SPEAKER_1"}, {"start", 2}, {"end", 4}},
                                                   Json{{"speaker", "SPEAKER_2"}, {"start", 4}, {"end", 6}},
                                                   Json{{"speaker", "SPEAKER_0"}, {"start", 6}, {"end", 8.0}}})}}}}}});
    // Replaces whole top-level members instead of merging into them: passing speaker_identities
    // swaps the empty object for the given one, and passing id turns the result into a second
    // memo.
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  workspace::Answer manage(Json body) { return request("PATCH", "memos/m/speaker-management", std::move(body)); }
  // Keeps journal order and drops entries of other modules, so a test can compare the full event
  // sequence of its speaker edits.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : journal_->entries())
      if (e.module == "speaker-management") out.push_back(e.event);
    return out;
  }
  // A member rather than a local of one test body, so it lives from before the first request until
  // the fixture is destroyed.
  ScopedEditServices services_;
};

TEST_F(SpeakerEdits, RenameTrimsStoresTheOverrideAndJournalsOneOperation) {
  write_memo(three_speakers());
  auto answer = request("PATCH", "memos/m/speakers/SPEAKER_2", Json{{"name", "  Alice  "}});
  ASSERT_TRUE(answer) << answer.error().message;
  const Json stored = load_memo("m");
  EXPECT_EQ(stored["speaker_names"]["SPEAKER_2"], "Alice");
  EXPECT_EQ(stored["speaker_name_overrides"]["SPEAKER_2"], "Alice");
  // Both revisions start at 7 and move together, by one step for the rename.
  EXPECT_EQ(stored["revision"], 8);
  EXPECT_EQ(stored["diarization_revision"], 8);
  EXPECT_EQ(events(), (std::vector<std::string>{"edit_prepared", "edit_committed"}));
  const auto prepared = journal_->events_named("edit_prepared").at(0).fields;
  EXPECT_EQ(prepared["count"], 1);
  EXPECT_EQ(prepared["speaker_operation"], "rename");
  // The shared operation_id is what ties the prepared event to its commit.
  EXPECT_EQ(prepared["operation_id"], journal_->events_named("edit_committed").at(0).fields["operation_id"]);
}

TEST_F(SpeakerEdits, AnEmptyNameFallsBackToTheEnrolledPersonOrTheDefaultLabel) {
  // Gives SPEAKER_0 an enrolled identity and leaves SPEAKER_2 without one, so the two blank
  // renames below take different fallbacks.
  write_memo(three_speakers({{"speaker_identities", {{"SPEAKER_0", {{"status", "enrolled"}, {"displayName", "Dana"}}}}}}));
  ASSERT_TRUE(request("PATCH", "memos/m/speakers/SPEAKER_2", Json{{"name", "  "}}));
  ASSERT_TRUE(request("PATCH", "memos/m/speakers/SPEAKER_0", Json{{"name", ""}}));
  const Json stored = load_memo("m");
  // With no identity to fall back on, SPEAKER_2 gets the default label that continues the
  // fixture's numbering: SPEAKER_0 is "Speaker 1", SPEAKER_1 is "Speaker 2". The override "Bo" is
  // erased rather than stored as an empty string.
  EXPECT_EQ(stored["speaker_names"]["SPEAKER_2"], "Speaker 3");
  EXPECT_FALSE(stored["speaker_name_overrides"].contains("SPEAKER_2"));
  EXPECT_EQ(stored["speaker_names"]["SPEAKER_0"], "Dana");

  // The name it already shows: no revision step, but a new updated_at.
  const Json before = load_memo("m");
  ASSERT_TRUE(request("PATCH", "memos/m/speakers/SPEAKER_0", Json{{"name", "Dana"}}));
  // Compared with a memo loaded after the two earlier renames, so the check holds whatever
  // revision those had reached.
  EXPECT_EQ(load_memo("m")["revision"], before["revision"]);
}

TEST_F(SpeakerEdits, RefusedRenamesAndBatchesLeaveTheStoredMemoByteIdentical) {
  write_memo(three_speakers());
  // The id in the extra members makes this a separate memo, "gone", whose deleted_at puts it in
  // the state that must be restored before its speakers can be managed.
  write_memo(three_speakers({{"id", "gone"}, {"deleted_at", "2024-05-02T00:00:00+00:00"}}));
  const std::string name200(200, 'n');
  // 200 characters is the longest name accepted; the table below refuses 201. This rename also
  // moves the memo from revision 7 to 8, which is why the batch cases send 8 to get past the
  // revision check and 6 counts as outdated.
  ASSERT_TRUE(request("PATCH", "memos/m/speakers/SPEAKER_1", Json{{"name", name200}}));
  // The error is a view, which is sound here because the cases point it at string literals and
  // named constants that outlive the loop.
  struct Case {
    std::string path;
    Json body;
    std::string_view error;
  };
  // One space, 199 letters and one space make 201 characters. Trimmed, the name would fit in 200,
  // so its refusal shows that the batch measures the length before trimming.
  const std::string padded = " " + std::string(199, 'p') + " ";
  // Each entry breaks one rule. A batch without a revision is answered like an outdated one, and a
  // name that is not text gets the same message as one that is too long. For merges, a speaker may
  // not be its own target, and a target may not itself be a source: SPEAKER_1 into SPEAKER_2
  // together with SPEAKER_2 into SPEAKER_0 is refused rather than followed through.
  const Case cases[] = {
      {"memos/m/speakers/SPEAKER_1", Json{{"name", 5}}, "Name must be text"},
      {"memos/m/speakers/SPEAKER_1", Json::object(), "Name must be text"},
      {"memos/m/speakers/SPEAKER_1", Json{{"name", std::string(201, 'n')}}, workspace::kNameTooLong},
      {"memos/m/speakers/SPEAKER_9", Json{{"name", "X"}}, "Recording speaker not found"},
      {"memos/gone/speakers/SPEAKER_1", Json{{"name", "X"}}, "Restore this recording before managing speakers"},
      {"memos/m/speaker-management", Json{{"revision", 6}, {"names", Json::object()}, {"merges", Json::object()}},
       kSpeakerRecordingChanged},
      {"memos/m/speaker-management", Json{{"names", Json::object()}, {"merges", Json::object()}},
       kSpeakerRecordingChanged},
      {"memos/m/speaker-management", Json{{"revision", 8}, {"names", Json::array()}, {"merges", Json::object()}},
       "Invalid speaker names"},
      {"memos/m/speaker-management", Json{{"revision", 8}, {"names", Json::object()}}, "Invalid speaker merges"},
      {"memos/m/speaker-management", Json{{"revision", 8}, {"names", {{"SPEAKER_1", 3}}}, {"merges", Json::object()}},
       workspace::kNameTooLong},
      {"memos/m/speaker-management", Json{{"revision", 8}, {"names", {{"SPEAKER_1", padded}}}, {"merges", Json::object()}},
       workspace::kNameTooLong},
      {"memos/m/speaker-management",
       Json{{"revision", 8}, {"names", Json::object()}, {"merges", {{"SPEAKER_1", "SPEAKER_1"}}}},
       workspace::kInvalidSpeakerMerge},
      {"memos/m/speaker-management",
       Json{{"revision", 8}, {"names", Json::object()}, {"merges", {{"SPEAKER_1", "SPEAKER_2"}, {"SPEAKER_2", "SPEAKER_0"}}}},
       workspace::kInvalidSpeakerMerge},
      {"memos/m/speaker-management", Json{{"revision", 8}, {"names", Json::object()}, {"merges", {{"SPEAKER_1", 0}}}},
       workspace::kInvalidSpeakerMerge},
      {"memos/m/speaker-management",
       Json{{"revision", 8}, {"names", Json::object()}, {"merges", {{"SPEAKER_1", "SPEAKER_7"}}}},
       "Recording speaker not found"},
  };
  for (const Case& c : cases) {
    // Without the reset, the successful rename and the earlier cases would still be in the journal
    // and the comparison with a single edit_rejected would fail.
    journal_->clear();
    // Takes the memo id out of the path. "memos/" is six characters long, so for
    // "memos/gone/speakers/SPEAKER_1" the next slash is at 10 and substr(6, 4) gives "gone".
    const std::string id = c.path.substr(6, c.path.find('/', 6) - 6);
    const std::string before = stored_rows(id);
    auto answer = request("PATCH", c.path, c.body);
    ASSERT_FALSE(answer) << c.path << " " << c.body;
    EXPECT_EQ(answer.error().message, c.error) << c.body;
    EXPECT_EQ(stored_rows(id), before) << c.body;
    // The refusal comes before anything is prepared: no edit_prepared precedes the rejection.
    EXPECT_EQ(events(), std::vector<std::string>{"edit_rejected"}) << c.body;
  }
}

TEST_F(SpeakerEdits, ARelabelMergeRewritesEveryPlaceOfTheSourceAndAdvancesTheRevisionOnce) {
  write_memo(three_speakers());
  // The fixture has no transcript_timing, so this batch takes the relabel path. It also names the
  // speaker that is merged away; that name must not survive, as the missing speaker_names entry
  // below shows.
  auto answer = manage(Json{{"revision", 7}, {"names", {{"SPEAKER_2", "ignored"}}}, {"merges", {{"SPEAKER_2", "SPEAKER_0"}}}});
  ASSERT_TRUE(answer) << answer.error().message;
  Json stored = load_memo("m");
  EXPECT_EQ(stored["segments"][2]["speaker"], "SPEAKER_0");
  EXPECT_EQ(stored["revision"], 8);
  const Json& d = stored["provenance"]["speaker_diarization"];
  EXPECT_EQ(d["turns"][2]["speaker"], "SPEAKER_0");
  // raw_turns keeps the labels from before the merge while turns carries the merged ones, so the
  // original diarisation can still be read after the edit.
  EXPECT_EQ(d["raw_turns"][2]["speaker"], "SPEAKER_2");
  EXPECT_EQ(d["recording_local_map"], Json::parse(R"({"SPEAKER_2":"SPEAKER_0"})"));
  EXPECT_EQ(d["recording_local_merge"], true);
  // Three speakers less one merged source leaves two. The count is kept both in the provenance and
  // in the top-level speaker_diarization, and the two must agree.
  EXPECT_EQ(d["speaker_count"], 2);
  EXPECT_EQ(stored["speaker_diarization"]["speaker_count"], 2);
  EXPECT_FALSE(stored["speaker_names"].contains("SPEAKER_2"));
  EXPECT_FALSE(stored["speaker_name_overrides"].contains("SPEAKER_2"));
  ASSERT_EQ(stored["speaker_attribution_history"].size(), 1u);
  // The history entry describes the state that was replaced: it names revision 7, not the new 8,
  // and its turns still say SPEAKER_2.
  EXPECT_EQ(stored["speaker_attribution_history"][0]["source_revision"], 7);
  // The timing member is present even though this memo has no transcript_timing. The reattribution
  // path below leaves the member out.
  EXPECT_TRUE(stored["speaker_attribution_history"][0].contains("timing"));
  EXPECT_EQ(stored["speaker_attribution_history"][0]["diarization"]["turns"][2]["speaker"], "SPEAKER_2");

  // A second batch keeps the first raw turns and chains the map.
  ASSERT_TRUE(manage(Json{{"revision", 8}, {"names", Json::object()}, {"merges", {{"SPEAKER_1", "SPEAKER_0"}}}}));
  stored = load_memo("m");
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["raw_turns"][2]["speaker"], "SPEAKER_2");
  // The map gathers sources across batches: SPEAKER_2 from the first stays and SPEAKER_1 joins it,
  // both pointing at SPEAKER_0. Replacing the map would lose the way from the raw label SPEAKER_2
  // to its present speaker.
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["recording_local_map"],
            Json::parse(R"({"SPEAKER_1":"SPEAKER_0","SPEAKER_2":"SPEAKER_0"})"));
  EXPECT_EQ(stored["speaker_diarization"]["speaker_count"], 1);
  EXPECT_EQ(stored["revision"], 9);
  EXPECT_EQ(stored["speaker_attribution_history"].size(), 2u);
}

TEST_F(SpeakerEdits, ARelabelMergeMarksAttributionsAndStaleSpans) {
  Json m = three_speakers();
  // SPEAKER_1 is listed as a candidate although it takes no part in the merge, to show what
  // becomes of bystanders.
  m["segments"][2]["speaker_attribution"] = {{"speaker", "SPEAKER_2"}, {"candidates", {"SPEAKER_2", "SPEAKER_1"}}, {"reason", "x"}};
  write_memo(m);
  ASSERT_TRUE(manage(Json{{"revision", 7}, {"names", Json::object()}, {"merges", {{"SPEAKER_2", "SPEAKER_0"}}}}));
  const Json stored = load_memo("m");
  // The attribution is settled on the merge target: candidates shrink from two to SPEAKER_0 alone,
  // so SPEAKER_1 is dropped as well, and the earlier reason "x" is overwritten.
  EXPECT_EQ(stored["segments"][2]["speaker_attribution"],
            Json::parse(R"({"candidates":["SPEAKER_0"],"reason":"recording-local-merge","speaker":"SPEAKER_0"})"));
  EXPECT_EQ(journal_->events_named("edit_prepared").at(0).fields["count"], 1);
  // The prepared event already carries the revision the edit will produce, 8, and not the 7 it
  // started from.
  EXPECT_EQ(journal_->events_named("edit_prepared").at(0).fields["revision"], 8);
}

TEST_F(SpeakerEdits, ACloudTimedMergeStoresFreshRowDigestsOrRefusesWhenTimingBreaks) {
  Json m = three_speakers();
  // This contract makes the merge answer for the timing rows too. The digest "old" is a marker
  // that lets the test tell a recomputed value from a kept one.
  m["provenance"]["transcript_timing"] = {{"contract", "cloud-audio-v1"}, {"rows_sha256", "old"}};
  write_memo(m);
  ASSERT_TRUE(manage(Json{{"revision", 7}, {"names", Json::object()}, {"merges", {{"SPEAKER_2", "SPEAKER_0"}}}}));
  const Json stored = load_memo("m");
  const Json& timing = stored["provenance"]["transcript_timing"];
  // Relabelling changes a segment's speaker, so the stored digest has to be renewed with it. The
  // previous one is kept in the history entry checked below.
  EXPECT_NE(timing["rows_sha256"], "old");
  EXPECT_EQ(timing["recording_local_merge"], true);
  EXPECT_EQ(stored["speaker_attribution_history"][0]["timing"]["rows_sha256"], "old");

  // m is still the local copy at revision 7, untouched by the merge above. Writing it back
  // restores the unmerged memo, so the same batch passes the revision check again and fails on
  // timing instead.
  m["cloud_timing_broken"] = true;
  write_memo(m);
  const std::string before = stored_rows("m");
  auto refused = manage(Json{{"revision", 7}, {"names", Json::object()}, {"merges", {{"SPEAKER_2", "SPEAKER_0"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, workspace::kTimingNotPreserved);
  EXPECT_EQ(stored_rows("m"), before);
}

TEST_F(SpeakerEdits, AReattributionMergeRunsOnCopiesAndReplacesTheRecordingWhenTimingHolds) {
  Json m = three_speakers();
  // This contract, together with the transcript_spans added below, leads to the reattribution
  // path, where words are assigned to speakers again from the turns.
  m["provenance"]["transcript_timing"] = {{"contract", "transcript-timing-v1"}};
  Json spans = Json::array();
  // One span per segment, tied to it by source_segment_id and holding a single distinct word, "w0"
  // to "w3", so a word that moved to another span would show.
  for (int i = 0; i < 4; ++i)
    spans.push_back(Json{{"source_segment_id", i},
                         {"alignment_words", Json::array({"w" + std::to_string(i)})},
                         {"timing", {{"quality", "validated"}, {"reason", "ok"}}}});
  m["transcript_spans"] = spans;
  write_memo(m);
  // The merge target is renamed in the same batch. The target's name is applied, trimmed to "Cy",
  // while the source's entry goes away.
  ASSERT_TRUE(manage(Json{{"revision", 7}, {"names", {{"SPEAKER_1", " Cy "}}}, {"merges", {{"SPEAKER_2", "SPEAKER_1"}}}}));
  const Json stored = load_memo("m");
  // The words of segment 2 now fall in a turn of SPEAKER_1.
  EXPECT_EQ(stored["segments"][2]["speaker"], "SPEAKER_1");
  EXPECT_EQ(stored["provenance"]["transcript_timing"]["reattributed"], true);
  // The word keeps its place in span 2; what changes is the speaker of the segment around it.
  EXPECT_EQ(stored["transcript_spans"][2]["alignment_words"], Json::array({"w2"}));
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["speaker_count"], 2);
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["turns"][2]["speaker"], "SPEAKER_1");
  EXPECT_EQ(stored["speaker_diarization"]["speaker_count"], 2);
  ASSERT_EQ(stored["speaker_attribution_history"].size(), 1u);
  // Unlike the relabel merge, the history entry of a reattribution has no timing member.
  EXPECT_FALSE(stored["speaker_attribution_history"][0].contains("timing"));
  EXPECT_EQ(stored["speaker_names"]["SPEAKER_1"], "Cy");
  EXPECT_FALSE(stored["speaker_names"].contains("SPEAKER_2"));
  EXPECT_EQ(stored["revision"], 8);
}

// Damages the turns in two ways and expects a distinct message for each, with the stored rows
// unchanged although the batch itself is valid.
TEST_F(SpeakerEdits, AReattributionRefusalKeepsTheStoredMemo) {
  struct Case {
    const char* what;
    // Edits the finished memo before it is written, so each case starts from a valid recording
    // with a single defect.
    std::function<void(Json&)> spoil;
    std::string_view error;
  };
  // A turns list with a bad entry is invalid timing; a turns member that is no list at all counts
  // as timing that is unavailable.
  const Case cases[] = {
      {"turn without end", [](Json& m) { m["provenance"]["speaker_diarization"]["turns"][1].erase("end"); },
       "Invalid speaker timing"},
      {"turns not an array", [](Json& m) { m["provenance"]["speaker_diarization"]["turns"] = "x"; },
       "Speaker timing is unavailable"},
  };
  for (const Case& c : cases) {
    Json m = three_speakers();
    m["provenance"]["transcript_timing"] = {{"contract", "transcript-timing-v1"}};
    m["transcript_spans"] = Json::array();
    for (int i = 0; i < 4; ++i) m["transcript_spans"].push_back(Json{{"source_segment_id", i}, {"alignment_words", Json::array()}});
    c.spoil(m);
    write_memo(m);
    // Taken after the damaged memo is stored, so the comparison covers what the request did and
    // not the damage.
    const std::string before = stored_rows("m");
    auto answer = manage(Json{{"revision", 7}, {"names", Json::object()}, {"merges", {{"SPEAKER_2", "SPEAKER_1"}}}});
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().message, c.error) << c.what;
    EXPECT_EQ(stored_rows("m"), before) << c.what;
  }
}

TEST_F(SpeakerEdits, ABatchWithoutMergesAdvancesTheRevisionOnlyWhenNamesChange) {
  write_memo(three_speakers());
  // A batch that changes nothing succeeds and stays at revision 7, so the next one can send 7
  // again.
  ASSERT_TRUE(manage(Json{{"revision", 7}, {"names", Json::object()}, {"merges", Json::object()}}));
  EXPECT_EQ(load_memo("m")["revision"], 7);
  ASSERT_TRUE(manage(Json{{"revision", 7}, {"names", {{"SPEAKER_0", "Eve"}}}, {"merges", Json::object()}}));
  EXPECT_EQ(load_memo("m")["revision"], 8);
  // Three merges count 3 in every event of the operation.
  write_memo(memo("m4", {{"segments", Json::array({seg(0, "A", 0, 1), seg(1, "B", 1, 2), seg(2, "C", 2, 3), seg(3, "D", 3, 4)})}}));
  // Drops the events of the two batches above, which were not three-merge operations and would
  // fail the count below.
  journal_->clear();
  // Three sources may share the target D, since D is not a source itself. The body carries no
  // revision and is accepted for this memo, whereas memo "m" at revision 8 refuses such a body.
  ASSERT_TRUE(request("PATCH", "memos/m4/speaker-management",
                      Json{{"names", Json::object()}, {"merges", {{"A", "D"}, {"B", "D"}, {"C", "D"}}}}));
  for (const auto& e : journal_->entries())
    if (e.module == "speaker-management") {
      EXPECT_EQ(e.fields["count"], 3) << e.event;
    }
}

// A registry over a real table of the workspace database, whose profile step refuses more than
// two aliases.
class SpeakerRegistryRoutes : public ServiceFixture {
 protected:
  // Builds the table first, then a registry of closures over it, and installs that registry for
  // the routes.
  SpeakerRegistryRoutes() {
    // The UNIQUE name is what makes a second speaker of the same name fail. Aliases are kept as
    // JSON text in one column.
    exec("CREATE TABLE speakers(id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL, use_name INTEGER, aliases TEXT, avatar TEXT)");
    workspace::SpeakerRegistry r;
    // Shared read-back for create, update, profile and list. Those closures capture it by copy
    // because they are called after this constructor has returned and its locals are gone.
    auto row = [](storage::Connection& c, std::string_view id) -> core::Result<Json> {
      auto st = TRY(c.prepare("SELECT id, name, use_name, aliases, avatar FROM speakers WHERE id=?1"));
      TRY(st.bind_text(1, id));
      // TRY passes a database error on to the caller; a step that succeeds without a row means
      // that the id is unknown.
      if (!TRY(st.step())) return core::fail("Speaker not found");
      return Json{{"id", st.text(0)}, {"name", st.text(1)}, {"useName", st.int64(2) != 0},
                  {"aliases", Json::parse(st.text(3))}, {"avatar", st.text(4)}};
    };
    r.create_speaker = [row](storage::Connection& c, std::string_view name, bool use, std::string_view) -> core::Result<Json> {
      // The id is derived from the name, so "Cy" becomes "sp-Cy" and tests can write the path
      // without reading the answer first.
      auto st = TRY(c.prepare("INSERT INTO speakers VALUES('sp-' || ?1, ?1, ?2, '[]', '')"));
      TRY(st.bind_text(1, name));
      TRY(st.bind_int64(2, use));
      // Tests the result for an error, not for a row: an INSERT returns none. A failed step is
      // reported as a taken name.
      if (!st.step()) return core::fail("A speaker with this name already exists");
      return row(c, "sp-" + std::string(name));
    };
    r.update_speaker = [row](storage::Connection& c, std::string_view id, std::string_view name, bool use,
                             std::string_view) -> core::Result<Json> {
      // An unknown id matches no row, which SQL does not treat as an error; the read-back at the
      // end then answers "Speaker not found".
      auto st = TRY(c.prepare("UPDATE speakers SET name=?2, use_name=?3 WHERE id=?1"));
      TRY(st.bind_text(1, id));
      TRY(st.bind_text(2, name));
      TRY(st.bind_int64(3, use));
      if (!st.step()) return core::fail("A speaker with this name already exists");
      return row(c, id);
    };
    r.set_speaker_profile = [row](storage::Connection& c, std::string_view id, const std::vector<std::string>& aliases,
                                  std::string_view avatar, std::string_view) -> core::Result<Json> {
      // The limit is two aliases, so three are enough to reach the refusal whose text speaks of
      // 20. It comes before the UPDATE, so the profile columns keep their values.
      if (aliases.size() > 2) return core::fail("Use up to 20 aliases of at most 200 characters");
      auto st = TRY(c.prepare("UPDATE speakers SET aliases=?2, avatar=?3 WHERE id=?1"));
      TRY(st.bind_text(1, id));
      TRY(st.bind_text(2, Json(aliases).dump()));
      TRY(st.bind_text(3, avatar));
      TRY(st.step());
      return row(c, id);
    };
    r.delete_speaker = [](storage::Connection& c, std::string_view id) -> core::Status {
      auto st = TRY(c.prepare("DELETE FROM speakers WHERE id=?1"));
      TRY(st.bind_text(1, id));
      TRY(st.step());
      // Deleting an id that does not exist succeeds in SQL, so the number of changed rows decides
      // whether there was a speaker.
      if (c.changes() == 0) return core::fail("Speaker not found");
      return {};
    };
    r.list_speakers = [row](storage::Connection& c) -> core::Result<std::vector<Json>> {
      // Ordering by name gives the list a stable order that does not depend on insertion.
      auto st = TRY(c.prepare("SELECT id FROM speakers ORDER BY name"));
      std::vector<Json> out;
      while (TRY(st.step())) out.push_back(TRY(row(c, st.text(0))));
      return out;
    };
    // The closures above already build the JSON that the route answers with, so nothing is left to
    // convert.
    r.speaker_to_json = [](const Json& v) { return v; };
    workspace::set_speaker_registry(std::move(r));
  }
  // The registry is set through a free function and would outlive this fixture; putting the
  // default back keeps later tests off these closures.
  ~SpeakerRegistryRoutes() override { workspace::set_speaker_registry(workspace::default_speaker_registry()); }
  int64_t count_speakers() {
    // Reads the table under the writer lock without going through the routes. The guard is
    // declared before the statement, so the statement is destroyed while the lock is still held.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto st = guard->connection().prepare("SELECT count(*) FROM speakers");
    (void)st->step();
    return st->int64(0);
  }
};

TEST_F(SpeakerRegistryRoutes, CreateReadsItsMembersInOrderAndDefaultsThem) {
  auto created = request("POST", "speakers", Json{{"name", "  Ana  "}});
  ASSERT_TRUE(created) << created.error().message;
  // The id "sp-Ana" shows that the name was trimmed before it reached the registry. Members left
  // out become empty aliases, an empty avatar and useName true.
  EXPECT_EQ(*created, Json::parse(R"({"aliases":[],"avatar":"","id":"sp-Ana","name":"Ana","useName":true})"));
  EXPECT_EQ(request("POST", "speakers", Json{{"aliases", "x"}, {"name", "B"}}).error().message, "Aliases must be an array");
  EXPECT_EQ(request("POST", "speakers", Json{{"aliases", {1}}, {"name", "B"}}).error().message, "An alias must be text");
  EXPECT_EQ(request("POST", "speakers", Json{{"avatar", 1}, {"name", "B"}}).error().message, "Avatar must be text");
  EXPECT_EQ(request("POST", "speakers", Json::object()).error().message, "Name must contain 1\u2013200 characters");
  // The name is read first, then the aliases, then the avatar.
  EXPECT_EQ(request("POST", "speakers", Json{{"aliases", "x"}, {"avatar", 1}}).error().message,
            "Name must contain 1\u2013200 characters");
  EXPECT_EQ(request("POST", "speakers", Json{{"aliases", "x"}, {"avatar", 1}, {"name", "B"}}).error().message,
            "Aliases must be an array");
  auto list = request("GET", "speakers");
  ASSERT_TRUE(list);
  // Ana is the one speaker: the refused creates above added no row.
  EXPECT_EQ((*list)["speakers"].size(), 1u);
}

// The registry calls are not one transaction: a create whose profile step is refused answers the
// refusal and leaves the speaker with its name only, and an update whose alias check is refused
// keeps the new name.
TEST_F(SpeakerRegistryRoutes, ARefusedProfileStepLeavesWhatTheStepsBeforeItWrote) {
  // Three aliases pass the route's own checks and are refused in set_speaker_profile, after
  // create_speaker has inserted the row.
  auto refused = request("POST", "speakers", Json{{"name", "Cy"}, {"aliases", {"a", "b", "c"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Use up to 20 aliases of at most 200 characters");
  EXPECT_EQ(count_speakers(), 1);
  auto list = request("GET", "speakers");
  ASSERT_EQ((*list)["speakers"].size(), 1u);
  EXPECT_EQ((*list)["speakers"][0]["name"], "Cy");
  EXPECT_EQ((*list)["speakers"][0]["aliases"], Json::array());
  // The rename to "Dee" is written before the profile step refuses. The id stays "sp-Cy", because
  // an update does not derive it again.
  EXPECT_FALSE(request("PATCH", "speakers/sp-Cy", Json{{"name", "Dee"}, {"aliases", {"a", "b", "c"}}}));
  list = request("GET", "speakers");
  EXPECT_EQ((*list)["speakers"][0]["name"], "Dee");
}

// A body the route refuses writes nothing: the rename of a PATCH waits for the whole body.
TEST_F(SpeakerRegistryRoutes, ARefusedBodyLeavesTheSpeakerAsItWas) {
  // Sets aliases and avatar to values that are not defaults, so a partial write to either would
  // show in the comparison below.
  ASSERT_TRUE(request("POST", "speakers", Json{{"name", "Cy"}, {"aliases", {"a"}}, {"avatar", "av"}}));
  // Each body pairs the valid name "Dee" with one malformed member. A rename done before the rest
  // is read would leave "Dee" in the list; the last case watches use_name in the same way.
  const struct {
    Json body;
    const char* error;
  } cases[] = {
      {Json{{"name", "Dee"}, {"aliases", "x"}}, "Aliases must be an array"},
      {Json{{"name", "Dee"}, {"aliases", {"b", 2}}}, "An alias must be text"},
      {Json{{"name", "Dee"}, {"avatar", 7}}, "Avatar must be text"},
      {Json{{"name", "Dee"}, {"use_name", false}, {"aliases", Json::object()}}, "Aliases must be an array"},
  };
  for (const auto& c : cases) {
    auto refused = request("PATCH", "speakers/sp-Cy", c.body);
    ASSERT_FALSE(refused) << c.body.dump();
    EXPECT_EQ(refused.error().message, c.error) << c.body.dump();
    auto list = request("GET", "speakers");
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["speakers"].size(), 1u);
    EXPECT_EQ((*list)["speakers"][0], Json::parse(R"({"aliases":["a"],"avatar":"av","id":"sp-Cy","name":"Cy","useName":true})"))
        << c.body.dump();
  }
}

TEST_F(SpeakerRegistryRoutes, UpdateKeepsProfileMembersItIsNotGivenAndDeleteAnswersOk) {
  ASSERT_TRUE(request("POST", "speakers", Json{{"name", "Cy"}, {"aliases", {"a"}}, {"avatar", "av"}}));
  // The name is required in a PATCH too, although the profile members may be left out.
  EXPECT_EQ(request("PATCH", "speakers/sp-Cy", Json::object()).error().message, "Name must contain 1\u2013200 characters");
  // The text "false" is not the boolean and leaves useName true; the JSON false in the next
  // request turns it off.
  auto updated = request("PATCH", "speakers/sp-Cy", Json{{"name", "Cyd"}, {"use_name", "false"}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ((*updated)["aliases"], Json::array({"a"}));
  EXPECT_EQ((*updated)["avatar"], "av");
  EXPECT_EQ((*updated)["useName"], true);
  auto off = request("PATCH", "speakers/sp-Cy", Json{{"name", "Cyd"}, {"use_name", false}});
  EXPECT_EQ((*off)["useName"], false);
  EXPECT_EQ(*request("DELETE", "speakers/sp-Cy"), Json::parse(R"({"ok":true})"));
  // The first delete removed the row, so the second changes none and is answered as an unknown
  // speaker.
  EXPECT_EQ(request("DELETE", "speakers/sp-Cy").error().message, "Speaker not found");
}

}  // namespace
}  // namespace wstest

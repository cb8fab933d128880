// Transcript text edits through the request handler on a real workspace: the all-or-nothing batch
// with its revision guard and journal, the revision step table, one segment, find and replace.
#include "service_fixture.h"

#include <fstream>

#include "core/digest.h"
#include "core/paths.h"
#include "edit_fakes.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/workspace_hooks.h"
#include "workspace/edits/transcript_edits.h"
#include "workspace_database/neighbour_hooks.h"

namespace wstest {
namespace {

// Sends edits as requests and then compares three things: the answer, the memo as loaded or as raw
// stored rows, and the journal's edit events. The helpers take Json where a case must be able to
// send a wrong type.
class TranscriptEdits : public ServiceFixture {
 protected:
  // Makes segments of one second each, numbered from zero: the second text becomes id "s1" from 1
  // to 2. Ids and positions therefore agree unless a case mixes them on purpose.
  static Json segs(std::initializer_list<const char*> texts) {
    Json a = Json::array();
    int i = 0;
    for (const char* t : texts) a.push_back(Json{{"id", "s" + std::to_string(i)}, {"start", i}, {"end", i + 1}, {"text", t}}), ++i;
    return a;
  }
  void write(Json extra) { write_memo(memo("m", std::move(extra))); }
  // An edit names its segment by position and by id, and the handler requires both to fit the same
  // segment.
  static Json edit(int index, const std::string& id, Json text) {
    return Json{{"index", index}, {"id", id}, {"text", std::move(text)}};
  }
  workspace::Answer batch(Json expected, Json edits) {
    return request("PATCH", "memos/m/segments", Json{{"expected_revision", expected}, {"edits", std::move(edits)}});
  }
  // Keeps the journal's order, so comparing the whole list also checks that "edit_prepared" comes
  // before "edit_committed".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : journal_->entries())
      if (e.module == "workspace" && e.event.starts_with("edit_")) out.push_back(e.event);
    return out;
  }
  ScopedEditServices services_;
};

TEST_F(TranscriptEdits, ABatchChangesOnlyWhatDiffersAndJournalsOneOperation) {
  write({{"segments", segs({"one", "two", "three"})},
         {"revision", 4},
         {"diarization_revision", 4},
         {"transcript_spans_current", true},
         {"transcript_spans", Json::array({Json{{"aligned_spans", Json::array()}, {"speaker_attribution", {{"state", "assigned"}}}},
                                           Json{{"aligned_spans", Json::array()}, {"timing", {{"quality", "validated"}}}},
                                           Json{{"timing", {{"quality", "validated"}}}}})}});
  // The first edit repeats the stored text and so does not count: the journal reports one change,
  // and segment 0 gets no "edited" mark.
  auto answer = batch(4, Json::array({edit(0, "s0", "one"), edit(2, "s2", "THREE")}));
  ASSERT_TRUE(answer) << answer.error().message;
  const Json stored = load_memo("m");
  EXPECT_EQ(stored["segments"][2]["text"], "THREE");
  EXPECT_EQ(stored["segments"][2]["edited"], true);
  EXPECT_FALSE(stored["segments"][0].contains("edited"));
  EXPECT_EQ(stored["revision"], 5);
  // The two revisions were equal before the edit, so both move from 4 to 5; RevisionStepTable
  // covers the other combinations.
  EXPECT_EQ(stored["diarization_revision"], 5);
  EXPECT_EQ(stored["timing_history"], Json::parse(R"([{"reason":"manual-text-edit"}])"));
  EXPECT_EQ(events(), (std::vector<std::string>{"edit_prepared", "edit_committed"}));
  const auto prepared = journal_->events_named("edit_prepared").at(0).fields;
  const auto committed = journal_->events_named("edit_committed").at(0).fields;
  EXPECT_EQ(prepared["count"], 1);
  // The prepared event carries the revision the edit started from, the committed one the revision
  // it produced. The shared operation id ties the two together.
  EXPECT_EQ(prepared["revision"], 4);
  EXPECT_EQ(prepared["kind"], "transcript_text");
  EXPECT_EQ(prepared["operation_id"], committed["operation_id"]);
  EXPECT_EQ(committed["revision"], 5);
  // `transcript_spans_current` is the timing view's, derived on load and never stored: the
  // counters are 0 until that view says the spans are current.
  EXPECT_EQ(committed["available"], false);
  EXPECT_EQ(committed["edited_count"], 0);
  const Json spans = stored["transcript_spans"];
  // The first two spans have an "aligned_spans" member, and an empty one counts too, which gives
  // 2. Just the first of them is also assigned, giving 1. The second and third are validated,
  // giving 2.
  EXPECT_EQ(workspace::count_aligned_spans(spans), 2);
  EXPECT_EQ(workspace::count_assigned_aligned_spans(spans), 1);
  EXPECT_EQ(workspace::count_validated_spans(spans), 2);
}

TEST_F(TranscriptEdits, ABatchWithoutChangesJournalsCountZeroAndDoesNotSave) {
  write({{"segments", segs({"one", "two"})}, {"revision", 2}});
  // Comparing the raw stored rows catches any write, also one that would load back as an equal
  // memo.
  const std::string before = stored_rows("m");
  auto answer = batch(2, Json::array({edit(1, "s1", "two")}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["updated_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(stored_rows("m"), before);
  // The operation is still committed in the journal, with count 0 and the old revision.
  EXPECT_EQ(journal_->events_named("edit_committed").at(0).fields["count"], 0);
  EXPECT_EQ(journal_->events_named("edit_committed").at(0).fields["revision"], 2);
  EXPECT_EQ(journal_->events_named("edit_committed").at(0).fields["available"], false);
}

TEST_F(TranscriptEdits, RevisionStepTable) {
  struct Case {
    Json revision, diarization, expected;
    Json want_revision, want_diarization;
  };
  const Json absent;  // null marks an absent member
  // A missing or unreadable revision counts as 0 and becomes 1. The diarization revision steps
  // along when both stored members are the same, also when both are absent. Otherwise it stays: 6
  // beside 7 remains 6, and an absent one beside "x" remains absent.
  const Case cases[] = {
      {absent, absent, 0, 1, 1},
      {7, 6, 7, 8, 6},
      {7, 7, 7, 8, 8},
      {"x", absent, 0, 1, absent},
      {absent, 3, 0, 1, 3},
  };
  for (const Case& c : cases) {
    Json extra{{"segments", segs({"a"})}};
    if (!c.revision.is_null()) extra["revision"] = c.revision;
    if (!c.diarization.is_null()) extra["diarization_revision"] = c.diarization;
    write(extra);
    auto answer = batch(c.expected, Json::array({edit(0, "s0", "b")}));
    ASSERT_TRUE(answer) << answer.error().message << " " << c.revision;
    const Json stored = load_memo("m");
    EXPECT_EQ(stored["revision"], c.want_revision) << c.revision << "/" << c.diarization;
    // An absent member reads as null here, which is what the table's `absent` holds.
    EXPECT_EQ(core::json::member(stored, "diarization_revision"), c.want_diarization) << c.revision << "/" << c.diarization;
  }
}

TEST_F(TranscriptEdits, RefusedBatchesLeaveTheStoredMemoByteIdenticalAndSayWhy) {
  Json big = Json::array();
  // One edit more than the batch limit; the test after this one shows that 20,000 still pass.
  for (int i = 0; i < 20'001; ++i) big.push_back(edit(0, "s0", "x"));
  struct Case {
    Json expected;
    Json edits;
    std::string_view error, reason;
  };
  // The cases cover three reasons. Expected revisions that do not match the stored 2 are
  // conflicts, null and negative ones included. Wrong types, a negative index and sizes over the
  // limit are validation errors. An index past the end, an id that does not fit its index, or a
  // missing id is a segment mismatch.
  const Case cases[] = {
      {3, Json::array(), workspace::kTranscriptChanged, "revision_conflict"},
      {Json(), Json::array(), workspace::kTranscriptChanged, "revision_conflict"},
      {-2, Json::array(), workspace::kTranscriptChanged, "revision_conflict"},
      {2, "edits", workspace::kInvalidTranscriptText, "validation"},
      {2, big, workspace::kInvalidTranscriptText, "validation"},
      // A later bad edit refuses the whole batch, also the good first one.
      {2, Json::array({edit(0, "s0", "new"), edit(-1, "s1", "x")}), workspace::kInvalidTranscriptText, "validation"},
      {2, Json::array({edit(0, "s0", "new"), edit(1, "s1", 5)}), workspace::kInvalidTranscriptText, "validation"},
      {2, Json::array({edit(0, "s0", std::string(100'001, 'a'))}), workspace::kInvalidTranscriptText, "validation"},
      {2, Json::array({edit(0, "s0", "new"), edit(2, "s2", "x")}), workspace::kTranscriptChanged, "segment_mismatch"},
      {2, Json::array({edit(0, "s0", "new"), edit(1, "s0", "x")}), workspace::kTranscriptChanged, "segment_mismatch"},
      {2, Json::array({Json{{"index", 1}, {"text", "x"}}}), workspace::kTranscriptChanged, "segment_mismatch"},
  };
  write({{"segments", segs({"one", "two"})}, {"revision", 2}});
  for (const Case& c : cases) {
    // The journal is emptied for each case, so exactly one rejection can be expected below.
    journal_->clear();
    const std::string before = stored_rows("m");
    auto answer = batch(c.expected, c.edits);
    ASSERT_FALSE(answer) << c.reason;
    EXPECT_EQ(answer.error().message, c.error) << c.reason;
    EXPECT_EQ(stored_rows("m"), before);
    auto rejected = journal_->events_named("edit_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].fields["reason_code"], c.reason);
    EXPECT_EQ(rejected[0].fields["revision"], 2);
    // The count is the number of edits sent, not of those that were good; edits that are no list
    // count as 0.
    EXPECT_EQ(rejected[0].fields["count"], c.edits.is_array() ? c.edits.size() : 0);
    EXPECT_TRUE(journal_->events_named("edit_prepared").empty());
  }
  // The revision matches and the list is empty, so the answer can come just from the segments not
  // being a list.
  write({{"segments", "none"}, {"revision", 2}});
  EXPECT_EQ(batch(2, Json::array()).error().message, workspace::kNoTranscript);
}

TEST_F(TranscriptEdits, ABatchOfTwentyThousandEditsPassesThePerEditSteps) {
  Json many = Json::array();
  // All edits aim at the same segment. The journal counts edits and not segments, so it reports
  // 20,000 although one text changes.
  for (int i = 0; i < 20'000; ++i) many.push_back(edit(0, "s0", "z"));
  write({{"segments", segs({"a"})}});
  // The memo was written without a revision, so 0 is the expected value that matches.
  auto answer = batch(0, many);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(load_memo("m")["segments"][0]["text"], "z");
  EXPECT_EQ(journal_->events_named("edit_prepared").at(0).fields["count"], 20'000);
}

TEST_F(TranscriptEdits, OneSegmentIsAlwaysMarkedEditedAndAdvancesTheRevision) {
  write({{"segments", segs({"a", "b", "c", "d"})}, {"revision", 1}});
  // The index "+3" is read as 3. The text is the same as before, and unlike in a batch the segment
  // is still marked and the revision moves from 1 to 2, without a prepared event.
  auto same = request("PATCH", "memos/m/segments/+3", Json{{"text", "d"}});
  ASSERT_TRUE(same) << same.error().message;
  Json stored = load_memo("m");
  EXPECT_EQ(stored["segments"][3]["edited"], true);
  EXPECT_EQ(stored["revision"], 2);
  EXPECT_TRUE(journal_->events_named("edit_prepared").empty());

  struct Case {
    const char* index;
    Json body;
    std::string_view error;
  };
  // The twenty-digit index is larger than 64 bits can hold and gets its own message, apart from
  // text that is no number. Index 4 is a valid number one past the last of the four segments.
  const Case cases[] = {
      {"-1", Json{{"text", "x"}}, "invalid digit found in string"},
      {"+", Json{{"text", "x"}}, "invalid digit found in string"},
      {"99999999999999999999", Json{{"text", "x"}}, "number too large to fit in target type"},
      {"1", Json{{"text", 1}}, workspace::kInvalidTranscriptText},
      {"1", Json{{"text", std::string(100'001, 'b')}}, workspace::kInvalidTranscriptText},
      {"4", Json{{"text", "x"}}, "Transcript segment not found"},
  };
  for (const Case& c : cases) {
    const std::string before = stored_rows("m");
    auto answer = request("PATCH", std::string("memos/m/segments/") + c.index, c.body);
    ASSERT_FALSE(answer) << c.index;
    EXPECT_EQ(answer.error().message, c.error) << c.index;
    EXPECT_EQ(stored_rows("m"), before) << c.index;
  }
  // Calls the parser directly, since an empty index has no path segment of its own to travel in.
  EXPECT_EQ(workspace::parse_index("").error().message, "cannot parse integer from empty string");
}

TEST_F(TranscriptEdits, FindAndReplaceCountsNonOverlappingMatches) {
  write({{"segments", segs({"banana", "aaa", "none"})}, {"revision", 3}, {"diarization_revision", 1}});
  auto answer = request("POST", "memos/m/replace", Json{{"find", "a"}, {"replace", "aa"}});
  ASSERT_TRUE(answer) << answer.error().message;
  Json stored = load_memo("m");
  // Inserted text is not searched again; replacing "a" by "aa" would otherwise not end. "banana"
  // has three matches and "aaa" has three, which gives the count of 6 below.
  EXPECT_EQ(stored["segments"][0]["text"], "baanaanaa");
  EXPECT_EQ(stored["segments"][1]["text"], "aaaaaa");
  EXPECT_FALSE(stored["segments"][2].contains("edited"));
  EXPECT_EQ(stored["replaced_count"], 6);
  EXPECT_EQ(stored["revision"], 4);
  // The diarization revision was 1 beside a revision of 3, so it does not step with the text.
  EXPECT_EQ(stored["diarization_revision"], 1);
  EXPECT_EQ(stored["timing_history"][0]["reason"], "manual-text-replacement");

  std::string out;
  // The matches are at 0 and 2. The one at 1 overlaps the first and is skipped, so the count is 2
  // and not 3.
  EXPECT_EQ(workspace::replace_all("aaaa", "aa", "b", out), 2u);
  EXPECT_EQ(out, "bb");

  // Nothing found still saves, with count 0 and the revision kept.
  auto none = request("POST", "memos/m/replace", Json{{"find", "zzz"}, {"replace", ""}});
  ASSERT_TRUE(none) << none.error().message;
  stored = load_memo("m");
  EXPECT_EQ(stored["replaced_count"], 0);
  EXPECT_EQ(stored["revision"], 4);
  // The new time stamp proves the save, in contrast to a batch without changes, which leaves the
  // stored rows alone.
  EXPECT_NE(stored["updated_at"], "2024-05-01T10:00:00+00:00");
}

TEST_F(TranscriptEdits, RefusedReplacementsSaveNothing) {
  // The second text is one character below the limit of 100,000. Doubling each "a" would bring it
  // to 199,998, while the short first segment would fit.
  write({{"segments", segs({"ab", std::string(99'999, 'a').c_str()})}});
  struct Case {
    Json body;
    std::string_view error;
  };
  const Case cases[] = {
      {Json{{"find", ""}, {"replace", "x"}}, "Enter text to find"},
      {Json{{"find", 3}, {"replace", "x"}}, "Enter text to find"},
      {Json{{"find", "a"}}, "Enter replacement text"},
      {Json{{"find", "a"}, {"replace", std::string(10'001, 'r')}}, "Replacement text is too long"},
      // The first segment could change, the second would grow past the limit: neither changes.
      {Json{{"find", "a"}, {"replace", "bb"}}, "Replacement would make the transcript too large"},
  };
  for (const Case& c : cases) {
    const std::string before = stored_rows("m");
    auto answer = request("POST", "memos/m/replace", c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_EQ(stored_rows("m"), before);
  }
  // Segments that are an object instead of a list count as no transcript.
  write({{"segments", Json::object()}});
  EXPECT_EQ(request("POST", "memos/m/replace", Json{{"find", "a"}, {"replace", ""}}).error().message, "No transcript");
}

// The real timing hooks on a memo whose spans the speaker stage stored over real media files.
class TimedTranscriptEdits : public TranscriptEdits {
 protected:
  // The hooks are copied before the real ones are installed, and the data folder is pointed at the
  // fixture's own, where timed_memo() puts the normalized audio.
  void SetUp() override {
    saved_hooks_ = *workspace_database::neighbour_hooks();
    core::paths::set_app_data_dir_override(dir_.path());
    transcript_timing::install_workspace_hooks();
  }
  // Undoes both process-wide settings; without this, later tests would run with the timing hooks
  // and this test's folder.
  void TearDown() override {
    core::paths::set_app_data_dir_override(std::nullopt);
    workspace_database::set_neighbour_hooks(saved_hooks_);
  }
  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Dereferences the result directly, so the file has to exist: timed_memo() writes both files
  // before it hashes them.
  static std::string sha(const std::filesystem::path& p) { return *core::sha256_file_hex(p); }

  Json timed_memo() {
    const auto source = dir_.path() / "source.m4a";
    const auto normalized = dir_.path() / "uploads" / "m" / "normalized.wav";
    write_file(source, "source media bytes");
    write_file(normalized, "normalized audio bytes");
    // The memo names the hashes of the real files twice, under the normalization and under the
    // recognition provenance. Both places are filled from the same files, so they agree with each
    // other and with the disk.
    Json m = memo("m", {{"revision", 3},
                        {"diarization_revision", 3},
                        {"source_path", source.string()},
                        {"audio_normalization",
                         {{"contract", "normalized-audio-v1"},
                          {"source_media_sha256", sha(source)},
                          {"normalized_sha256", sha(normalized)}}},
                        {"provenance",
                         {{"asr",
                           {{"profile", "local"},
                            {"model", "base"},
                            {"runtime", "whisper"},
                            {"runtime_version", "1.7"},
                            {"normalized_sha256", sha(normalized)},
                            {"source_media_sha256", sha(source)}}}}},
                        {"segments", segs({"Hello there.", "How are you?"})}});
    // The turns match the two one-second segments exactly: S1 speaks the first and S2 the second,
    // so each segment ends up with one span and one speaker.
    const std::vector<transcript_timing::SpeakerTurn> turns{{0, 1, "S1"}, {1, 2, "S2"}};
    Json list = Json::array();
    for (const auto& t : turns) list.push_back(Json{{"speaker", t.speaker}, {"start", t.start}, {"end", t.end}});
    const Json diarization{{"turns", list}, {"descriptor", {{"joint", false}}}};
    auto outcome = transcript_timing::validate_cloud_words(m, sha(normalized), 600.0);
    // Attribution needs the validation outcome first. Its segments, spans and provenance are then
    // stored together, along with the diarization it was given, because the provenance check looks
    // at the memo as a whole.
    auto r = transcript_timing::attribute_words_to_speakers(m, outcome, turns, diarization);
    m["segments"] = r.segments;
    m["transcript_spans"] = r.spans;
    m["provenance"]["transcript_timing"] = r.provenance;
    m["provenance"]["speaker_diarization"] = diarization;
    return m;
  }

  workspace_database::NeighbourHooks saved_hooks_;
};

TEST_F(TimedTranscriptEdits, ATextEditKeepsItsSpansAndSpeakerThroughTheRealTimingHooks) {
  const Json before = timed_memo();
  // These assertions make sure the starting point is sound: two spans, S2 on the second, and a
  // provenance that checks before any edit.
  ASSERT_EQ(before["transcript_spans"].size(), 2u);
  ASSERT_EQ(before["transcript_spans"][1]["speaker"], "S2");
  ASSERT_TRUE(transcript_timing::timing_provenance_status(before, true));
  write_memo(before);

  auto answer = batch(3, Json::array({edit(1, "s1", "How are ya?")}));
  ASSERT_TRUE(answer) << answer.error().message;
  const Json stored = load_memo("m");
  EXPECT_EQ(stored["segments"][1]["text"], "How are ya?");
  EXPECT_EQ(stored["revision"], 4);
  // The edited segment's span folds into one stale span over the new text that keeps the old span
  // and its speaker; the other segment's span is untouched.
  EXPECT_EQ(stored["transcript_spans_current"], true);
  const Json& spans = stored["transcript_spans"];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], before["transcript_spans"][0]);
  EXPECT_EQ(spans[1]["text"], "How are ya?");
  EXPECT_EQ(spans[1]["speaker"], "S2");
  EXPECT_EQ(spans[1]["timing"]["quality"], "stale");
  EXPECT_EQ(spans[1]["timing"]["reason"], "manual-text-edit");
  // "How are ya?" has 11 characters against 12 before, so the span's end was taken from the new
  // text.
  EXPECT_EQ(spans[1]["source_span"]["end"], 11);
  ASSERT_EQ(spans[1]["aligned_spans"].size(), 1u);
  // The old span is kept whole inside the new one, so its original timing is not lost when the
  // outer span becomes stale.
  EXPECT_EQ(spans[1]["aligned_spans"][0], before["transcript_spans"][1]);
  // A text edit files no timing history: the pre-edit view reconciles it.
  EXPECT_FALSE(stored.contains("transcript_timing_history"));
  // The spans still check after the save, and the journal counts them.
  EXPECT_TRUE(transcript_timing::timing_provenance_status(stored, true));
  // Here the timing view finds the spans current, so the counters are filled, unlike in the batch
  // test without the real hooks: one edited span, which also has a speaker.
  const auto committed = journal_->events_named("edit_committed").at(0).fields;
  EXPECT_EQ(committed["available"], true);
  EXPECT_EQ(committed["edited_count"], 1);
  EXPECT_EQ(committed["edited_assigned_count"], 1);
}

TEST_F(TimedTranscriptEdits, ASpeakerMergeReattributesWordsAndPutsTheTextEditBack) {
  write_memo(timed_memo());
  // The edit moves the revision from 3 to 4, the value the merge below has to send.
  ASSERT_TRUE(batch(3, Json::array({edit(1, "s1", "How are ya?")})));
  auto merged = request("PATCH", "memos/m/speaker-management",
                        Json{{"revision", 4}, {"names", Json::object()}, {"merges", {{"S2", "S1"}}}});
  ASSERT_TRUE(merged) << merged.error().message;
  const Json stored = load_memo("m");
  EXPECT_EQ(stored["revision"], 5);
  // Merging attributes the words anew from the recognized text, so this checks that the manual
  // text survives while its speaker changes from S2 to S1.
  EXPECT_EQ(stored["segments"][1]["text"], "How are ya?");
  EXPECT_EQ(stored["segments"][1]["edited"], true);
  EXPECT_EQ(stored["segments"][1]["speaker"], "S1");
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["recording_local_merge"], true);
  // Both turns now belong to S1, which leaves one speaker.
  EXPECT_EQ(stored["provenance"]["speaker_diarization"]["speaker_count"], 1);
  const Json& spans = stored["transcript_spans"];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["speaker"], "S1");
  EXPECT_EQ(spans[1]["text"], "How are ya?");
  EXPECT_EQ(spans[1]["speaker"], "S1");
  // The span still carries the reason of the manual edit, and the provenance must check again
  // after both changes.
  EXPECT_EQ(spans[1]["timing"]["reason"], "manual-text-edit");
  EXPECT_TRUE(transcript_timing::timing_provenance_status(stored, true));
}

}  // namespace
}  // namespace wstest

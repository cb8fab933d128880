#include "pipeline/request_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"
#include "core/digest.h"
#include "core/time.h"

namespace pipeline {
namespace {

using nlohmann::json;

json segments() {
  return json::parse(R"([{"id":"a","text":"Hello \"you\"","start":1,"end":2.5},{"id":"b","text":"ü","start":2.5,"end":4.0}])");
}

TEST(SegmentsFingerprint, CoversIdTextStartEndAndNothingElse) {
  EXPECT_EQ(segments_fingerprint(json::array()), core::sha256_hex("[]"));
  EXPECT_EQ(segments_fingerprint(json("not a list")), core::sha256_hex("[]"));
  EXPECT_EQ(segments_fingerprint(segments()),
            core::sha256_hex(R"([["a","Hello \"you\"",1,2.5],["b","ü",2.5,4.0]])"));
  EXPECT_EQ(segments_fingerprint(json::parse(R"([{"id":"a"}])")), core::sha256_hex(R"([["a",null,null,null]])"));

  const std::string base = segments_fingerprint(segments());
  auto changed = [&](auto edit) {
    json s = segments();
    edit(s);
    return segments_fingerprint(s) != base;
  };
  EXPECT_TRUE(changed([](json& s) { std::swap(s[0], s[1]); }));
  EXPECT_TRUE(changed([](json& s) { s[0]["text"] = "Hello \"yob\""; }));
  EXPECT_TRUE(changed([](json& s) { s[0]["start"] = 1.0; }));
  EXPECT_FALSE(changed([](json& s) { s[0]["speaker"] = "S1"; }));
}

TEST(RequestSnapshotMatches, RevisionAndFingerprintFences) {
  json memo = {{"revision", 4}, {"segments", segments()}};
  EXPECT_TRUE(request_snapshot_matches(memo));
  const std::string fp = segments_fingerprint(segments());
  struct Case {
    json snapshot;
    bool matches;
  };
  const Case cases[] = {
      {{{"source_revision", 4}, {"source_fingerprint", fp}}, true},
      {{{"source_revision", 5}, {"source_fingerprint", fp}}, false},
      {{{"source_revision", 4}}, false},
      {{{"source_revision", 4}, {"source_fingerprint", "00"}}, false},
  };
  for (const auto& c : cases) {
    memo["processing_request"] = {{"snapshot", c.snapshot}};
    EXPECT_EQ(request_snapshot_matches(memo), c.matches) << c.snapshot;
  }
  json unrevised = {{"segments", segments()}, {"processing_request", {{"snapshot", {{"source_fingerprint", fp}}}}}};
  EXPECT_TRUE(request_snapshot_matches(unrevised));
}

TEST(MillisSince, PastFutureAndBadStamps) {
  core::ManualClock clock;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  EXPECT_EQ(millis_since_rfc3339(core::format_rfc3339(now - std::chrono::microseconds(1500)), clock), 1u);
  EXPECT_EQ(millis_since_rfc3339(core::format_rfc3339(now + std::chrono::milliseconds(5)), clock), 0u);
  EXPECT_FALSE(millis_since_rfc3339("2026-13-01T00:00:00Z", clock));
}

TEST(SpeakerStageUnsettled, StatesAndCloudTranscripts) {
  for (auto [state, open] : {std::pair{"pending", true}, {"waiting-model", true}, {"failed", true},
                             {"complete", false}, {"waiting-transcript", false}}) {
    json memo = {{"speaker_diarization", {{"state", state}}}};
    EXPECT_EQ(speaker_stage_unsettled(memo), open) << state;
  }
  json cloud = {{"speaker_diarization", {{"state", "pending"}}}, {"provenance", {{"asr", {{"profile", "cloud"}}}}}};
  EXPECT_FALSE(speaker_stage_unsettled(cloud));
}

TEST(StoredRequestCurrent, NoneWithoutASnapshotElseTheStoredRevisionAndFingerprintDecide) {
  const std::string fp = segments_fingerprint(segments());
  const std::string empty = segments_fingerprint(json::array());
  struct Case {
    const char* name;
    json memo;
    std::optional<bool> current;
  };
  const Case cases[] = {
      {"nothing stored", {{"revision", 4}, {"segments", segments()}}, std::nullopt},
      {"snapshot not an object", {{"processing_request", {{"snapshot", "x"}, {"source_revision", 4}}}}, std::nullopt},
      {"same source",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       true},
      {"revision moved on",
       {{"revision", 5}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       false},
      {"segments edited",
       {{"revision", 4}, {"segments", json::array()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       false},
      {"no fingerprint stored",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}}}},
       false},
      // Absent segments count as an empty transcript, absent revisions as equal.
      {"nothing transcribed yet",
       {{"processing_request", {{"snapshot", json::object()}, {"source_fingerprint", empty}}}}, true},
      // The record's own fields decide, not the copies inside the snapshot.
      {"only the snapshot's copy matches",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request",
         {{"snapshot", {{"source_revision", 4}, {"source_fingerprint", fp}}}, {"source_revision", 3},
          {"source_fingerprint", fp}}}},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_request_current(c.memo), c.current) << c.name;
}

// The template and language a request carries into its snapshot's summary part.
TEST(NormaliseSummaryRequest, DefaultTemplateAndSummaryLanguageByAttempt) {
  const json prefs_default = {{"default_summary_template", "project-update"}};
  const json prefs_unknown = {{"default_summary_template", "poetry"}};
  const json prefs_not_text = {{"default_summary_template", 4}};
  auto accepted = [](std::string_view id) { return id == "general-summary" || id == "project-update"; };
  struct Case {
    const char* name;
    json request;
    SummaryRequestShape shape;
    json preferences;
    json template_id;  // null: no "template" member
    bool language;
  };
  const SummaryRequestShape summary{false, false, "Deutsch"};
  const std::vector<Case> cases = {
      {"absent, no preference", json::object(), summary, json::object(), "general-summary", true},
      {"null, accepted preference", {{"template", nullptr}}, summary, prefs_default, "project-update", true},
      {"unknown preference", json::object(), summary, prefs_unknown, "general-summary", true},
      {"preference not a text", json::object(), summary, prefs_not_text, "general-summary", true},
      {"the request's own", {{"template", "study-notes"}}, summary, prefs_default, "study-notes", true},
      {"not an object", json::array({1}), summary, json::object(), "general-summary", true},
      {"speaker-only", json::object(), {true, false, "Deutsch"}, prefs_default, nullptr, false},
      {"mind map", json::object(), {false, true, "Deutsch"}, prefs_default, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = normalise_summary_request(c.request, c.shape, c.preferences, accepted);
    ASSERT_TRUE(out.is_object());
    if (c.template_id.is_null()) EXPECT_FALSE(out.contains("template"));
    else EXPECT_EQ(out.value("template", json()), c.template_id);
    if (c.language) EXPECT_EQ(out.value("summary_language", json()), "Deutsch");
    else EXPECT_FALSE(out.contains("summary_language"));
  }
  // Without a catalogue check nothing but the built-in default is trusted.
  EXPECT_EQ(default_summary_template(prefs_default, nullptr), "general-summary");
}

TEST(RequestSnapshotSummaryPart, ResolvesTheTemplateOverTheMemosSource) {
  const json memo = {{"id", "m1"},
                     {"revision", 7},
                     {"asr_complete", true},
                     {"segments", segments()},
                     {"speaker_names", {{"S1", "Ann"}}},
                     {"template", "study-notes"}};
  const json request = {{"template", "project-update"}, {"summary_language", "Deutsch"}, {"model_identity", "m"}};
  auto part = build_request_snapshot(memo, request, "t1", "en");
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->value("/template/id"_json_pointer, json()), "project-update");
  EXPECT_TRUE(part->value("/template/name"_json_pointer, json()).is_string());
  EXPECT_EQ(part->value("id", json()), "t1");
  EXPECT_EQ(part->value("memo_id", json()), "m1");
  EXPECT_EQ(part->value("language", json()), "Deutsch");
  EXPECT_EQ(part->value("language_preference", json()), "Deutsch");
  EXPECT_EQ(part->value("source_revision", json()), 7);
  EXPECT_EQ(part->value("source_segments", json()), segments());
  EXPECT_EQ(part->value("speaker_names", json()), memo["speaker_names"]);
  EXPECT_EQ(part->value("source_complete", json()), true);
  // Default speaker labels follow the recording's language, not the interface's.
  EXPECT_EQ(part->value("speaker_label_locale", json()), "en");
  json russian = memo;
  russian["language"] = "ru";
  auto labelled = build_request_snapshot(russian, request, "t1", "zh-CN");
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->value("speaker_label_locale", json()), "ru");

  // A template the catalogue does not know refuses the attempt.
  auto unknown = build_request_snapshot(memo, {{"template", "poetry"}}, "t1", "en");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown summary template: poetry");
}

TEST(RequestSnapshotSummaryPart, TheSpeakerPlaceholderDescribesNoSummary) {
  EXPECT_EQ(speaker_placeholder_snapshot("t1", "m1", 4),
            (json{{"id", "t1"},
                  {"memo_id", "m1"},
                  {"template", {{"id", "speaker-identification"}, {"name", "Speaker identification"}}},
                  {"language", ""},
                  {"source_revision", 4},
                  {"source_segments", json::array()},
                  {"speaker_names", json::object()},
                  {"source_complete", true}}));
}

// The summary request takes its template as an object; what older requests and the speaker
// placeholder hold instead is resolved, the memo's own choice standing in for a missing one.
TEST(WithTemplateObject, KeepsATemplateObjectAndResolvesTheRest) {
  const json memo = {{"id", "m1"}, {"template", "meeting"}};
  const json resolved = {{"id", "review-notes"}, {"name", "Review Notes"}, {"sections", {"Decisions"}}};
  struct Case {
    const char* name;
    json request;
    json memo;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"an object with its sections stays", {{"template", resolved}}, memo, "review-notes"},
      {"a stored name", {{"template", "lecture"}}, memo, "study-notes"},
      {"no template takes the memo's", json::object(), memo, "project-update"},
      {"the speaker placeholder takes the memo's",
       {{"template", {{"id", "speaker-identification"}, {"name", "Speaker identification"}}}}, memo, "project-update"},
      {"nothing anywhere", {{"template", nullptr}}, {{"id", "m1"}}, "general-summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = with_template_object(c.request, c.memo);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->value("/template/id"_json_pointer, json()), c.id);
    EXPECT_TRUE(out->value("/template/sections"_json_pointer, json()).is_array());
  }
  auto custom = with_template_object({{"template", "custom"}}, {{"custom_prompt", "Pirate notes"}});
  ASSERT_TRUE(custom) << custom.error().message;
  EXPECT_EQ(custom->value("/template/id"_json_pointer, json()), "custom");
  auto unknown = with_template_object({{"template", "poetry"}}, memo);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown summary template: poetry");
}

TEST(AttachTranscriptSource, DescribesTheMemosCurrentTranscript) {
  json request = {{"source_revision", 1}, {"source_segments", json::array()}, {"source_complete", false},
                  {"speaker_label_locale", "ru"}, {"template", {{"id", "general-summary"}}}};
  attach_transcript_source(request, {{"revision", 3},
                                     {"segments", segments()},
                                     {"speaker_names", {{"S1", "Ann"}}},
                                     {"language", "zh"}});
  EXPECT_EQ(request["source_revision"], 3);
  EXPECT_EQ(request["source_segments"], segments());
  EXPECT_EQ(request["source_complete"], true);
  EXPECT_EQ(request["speaker_names"], (json{{"S1", "Ann"}}));
  EXPECT_EQ(request["speaker_label_locale"], "zh-CN");
  EXPECT_EQ(request["template"], (json{{"id", "general-summary"}}));
  json bare = json::object();
  attach_transcript_source(bare, {{"revision", 3}, {"segments", "not a list"}});
  EXPECT_EQ(bare["source_segments"], json::array());
  EXPECT_EQ(bare["speaker_label_locale"], "en");
}

}  // namespace
}  // namespace pipeline

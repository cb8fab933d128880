/*
 * Follows a chosen recording on its way to the model: it is loaded and checked, its speech is
 * attributed, and its segments become lines that are cut into passages. Attribution covers all the
 * chosen recordings at once, so it has to be built before attributed_segments() or source_digest()
 * can use it. The recordings are saved straight to a database in a temporary directory, with no
 * writer or job involved.
 */
#include "memory/sources.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace memory::sources_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

// Speech keyed by where it came from; the first chosen recording carrying a key owns it.
MergeEvidence test_evidence() {
  MergeEvidence e;
  e.evidence_key = [](const Value& memo, const Value& segment) {
    // A segment copied from another recording keeps the key of its origin, so the copy and the
    // original share "src:0".
    if (segment.contains("source_memo_id"))
      return segment["source_memo_id"].get<std::string>() + ":" + core::json::write_compact(segment["source_segment_id"]);
    return memo["id"].get<std::string>() + ":" + core::json::write_compact(segment["id"]);
  };
  // The key function is copied into the lambda, which therefore does not depend on the local e.
  e.attribute = [key = e.evidence_key](const std::vector<Value>& memos) {
    // emplace() leaves an existing key alone, so the order of the list decides who owns shared
    // speech.
    Attribution map;
    for (const Value& memo : memos)
      for (const Value& segment : memo["segments"]) map.emplace(key(memo, segment), memo["id"].get<std::string>());
    return map;
  };
  return e;
}

class MemorySources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    db_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(db_));
  }
  void save(const Value& memo) { ASSERT_TRUE(wdb::save_record(db_, "memo", memo)); }
  static Value memo(std::string id, std::string status = "ready") {
    return Value{{"id", std::move(id)}, {"status", std::move(status)}, {"deleted_at", nullptr}, {"revision", 1},
                 {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"text", "hello"}, {"speaker", "A"}}})}};
  }
  static Value entry(std::string id, std::string date = "") { return Value{{"memo_id", std::move(id)}, {"date", std::move(date)}}; }

  // Stands before the connection, so the database is closed before its directory is removed.
  vtest::TempDir dir_;
  storage::Connection db_;
};

TEST_F(MemorySources, ARecordingMustBeHereFinishedAndTranscribed) {
  save(memo("ok"));
  save(memo("busy", "transcribing"));
  save(memo("waiting", "waiting-model"));
  Value trashed = memo("trashed");
  trashed["deleted_at"] = "2024-01-01T00:00:00+00:00";
  save(trashed);
  Value elsewhere = memo("elsewhere");
  // A recording without folder_id belongs to the workspace with the empty id; this one is found
  // only when "f2" is asked for.
  elsewhere["folder_id"] = "f2";
  save(elsewhere);
  Value empty = memo("empty");
  empty["segments"] = Value::array();
  save(empty);
  // "waiting-model" still loads while "transcribing" does not. A ready recording without segments
  // gets the same error as an unfinished one.
  struct Case {
    std::string id;
    std::string_view error;  // empty: loads
  } cases[] = {{"ok", ""},
               {"waiting", ""},
               {"busy", kTranscriptNotFinished},
               {"empty", kTranscriptNotFinished},
               {"trashed", kNotInWorkspace},
               {"elsewhere", kNotInWorkspace}};
  for (const auto& c : cases) {
    auto loaded = load_extraction_sources(db_, "", entry(c.id));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.id << ": " << loaded.error().message;
    } else {
      ASSERT_FALSE(loaded) << c.id;
      EXPECT_EQ(loaded.error().message, c.error) << c.id;
    }
  }
  EXPECT_FALSE(load_extraction_sources(db_, "", entry("missing"))) << "the record store's own error";
  EXPECT_EQ(load_extraction_sources(db_, "f2", entry("elsewhere"))->memo["id"], "elsewhere");
}

TEST_F(MemorySources, TheDateIsPartOfTheDigestAndSharedSpeechIsAttributedOnce) {
  save(memo("src"));
  Value merged = memo("merged");
  merged["merged"] = true;
  // The first segment carries the key "src:0", the second its own key "merged:1".
  merged["segments"] = Value::array({Value{{"id", 0}, {"text", "hello"}, {"source_memo_id", "src"}, {"source_segment_id", 0}},
                                     Value{{"id", 1}, {"text", "own words"}}});
  save(merged);
  const auto a = *load_extraction_sources(db_, "", entry("src"));
  const auto b = *load_extraction_sources(db_, "", entry("src", "2024-02-29"));
  // The two entries differ in nothing but the date, so the date alone changes the digest.
  EXPECT_NE(a.payload_digest, b.payload_digest);
  EXPECT_EQ(a.payload_digest.size(), 64u);

  const MergeEvidence evidence = test_evidence();
  // src comes first and so owns "src:0"; in the reverse order merged would own it.
  const Value entries = Value::array({entry("src"), entry("merged")});
  auto map = build_segment_attribution(db_, "", entries, evidence);
  ASSERT_TRUE(map) << map.error().message;
  const auto m = *load_extraction_sources(db_, "", entry("merged"));
  const auto kept = attributed_segments(m.memo, "merged", *map, evidence);
  ASSERT_EQ(kept.size(), 1u) << "the speech its source carries stays with the source";
  EXPECT_EQ(kept[0]["id"], 1);
  EXPECT_EQ(attributed_segments(a.memo, "src", *map, evidence).size(), 1u);
  // The recording and its payload digest are the same on both sides. Only the attribution differs,
  // so a change in who owns the speech changes the source digest as well.
  EXPECT_NE(source_digest(m.memo, m.payload_digest, *map, evidence), source_digest(m.memo, m.payload_digest, {}, evidence));

  // One source that cannot be loaded fails the whole attribution rather than being left out.
  auto refused = build_segment_attribution(db_, "", Value::array({entry("src"), entry("missing")}), evidence);
  EXPECT_FALSE(refused);
}

TEST_F(MemorySources, LinesNameOnlyConfirmedPeopleAndPassagesHoldSevenThousandBytes) {
  Value m = memo("m");
  // For A the empty speaker_id gives way to speakerId. B is marked confirmed but has no id at all,
  // so its line keeps the label "B" and a null person instead of the name "Bo".
  m["speaker_identities"] = Value{{"A", Value{{"speaker_id", ""}, {"speakerId", "p-7"}, {"status", "enrolled"}, {"displayName", "Ann"}}},
                                  {"B", Value{{"speaker_id", ""}, {"status", "confirmed"}, {"displayName", "Bo"}}}};
  const std::vector<Value> segments{Value{{"id", 0}, {"text", "x"}, {"speaker", "A"}},
                                    Value{{"id", 1}, {"text", "y"}, {"speaker", "B"}}, Value{{"id", 2}, {"text", "z"}}};
  const auto lines = transcript_lines(m, segments);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(core::json::write_compact(lines[0]), R"({"confirmed_person_id":"p-7","id":0,"speaker":"Ann","text":"x"})");
  EXPECT_EQ(core::json::write_compact(lines[1]), R"({"confirmed_person_id":null,"id":1,"speaker":"B","text":"y"})");
  EXPECT_EQ(lines[2]["speaker"], "");

  // A line of n bytes in all.
  auto line_of = [](size_t n) {
    Value line{{"confirmed_person_id", nullptr}, {"id", 0}, {"speaker", ""}, {"text", ""}};
    // The size with an empty text is the fixed part of the line. An "a" needs no escaping and adds
    // exactly one byte, so n - base of them make n bytes.
    const size_t base = core::json::write_compact(line).size();
    line["text"] = std::string(n - base, 'a');
    return line;
  };
  // 4000 + 3000 is exactly 7000 and stays one passage; one byte more starts a second.
  EXPECT_EQ(cut_passages({line_of(4000), line_of(3000)})->size(), 1u);
  EXPECT_EQ(cut_passages({line_of(4000), line_of(3001)})->size(), 2u);
  EXPECT_EQ(cut_passages({line_of(7000)})->size(), 1u);
  // A line is not split, so one of 7001 bytes fails the whole call, although the line before it
  // would fit.
  auto too_long = cut_passages({line_of(100), line_of(7001)});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, kSegmentTooLong);
  // No lines is a success with no passages, not an error.
  EXPECT_TRUE(cut_passages({})->empty());
}

}  // namespace
}  // namespace memory::sources_tests

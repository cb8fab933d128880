/*
 * Runs export_translated_transcript against a real database in a temporary directory. The fixture
 * stores one ready translation of a three-segment memo, along with options that match it exactly.
 * A test then changes the stored record, the memo, the options or the renderers and calls run(),
 * so a refusal can be traced to that one change. Refusals are compared by their error message.
 */
#include "translation/export.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace/exports/recording_export.h"
#include "workspace_database/record_store.h"

namespace translation::export_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class TranslatedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    db_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(db_));
    // The middle segment holds only whitespace, and its translated entry below has empty text. An
    // entry with empty text still counts as present; the incomplete case needs the entry itself to
    // be gone.
    memo_ = vtest::json(R"({"id":"m1","revision":2,
      "segments":[{"id":0,"start":1.0,"end":2.0,"text":"你好","words":[{"w":"你"}]},
                  {"id":1,"start":2.0,"end":3.0,"text":"  "},
                  {"id":2,"start":3.5,"end":4.0,"text":"再见"}]})");
    record_ = new_translation_record(translation_record_id("m1", "en"), "m1", "en");
    record_["status"] = "ready";
    record_["revision"] = 1;
    // Must follow the assignment of memo_: the hash ties the record to the transcript as it stands
    // here, and a later edit of memo_ alone makes the two disagree.
    record_["source_hash"] = *transcript_source_hash(memo_);
    record_["segments"] =
        vtest::json(R"([{"source_id":0,"text":"Hello"},{"source_id":1,"text":""},{"source_id":2,"text":"Goodbye"}])");
    ASSERT_TRUE(wdb::save_record(db_, kRecordKind, record_));
    renderers_.plain_text = [](const Value& m) { return workspace::transcript_plain_text(m); };
    renderers_.subrip = [](const Value& m) {
      const Value& s = m["segments"];
      return workspace::alignment_and_timing_basis_text(std::vector<Value>(s.begin(), s.end()));
    };
  }
  // Describes the stored translation exactly, so an unaltered result is accepted. The revision is
  // written as the integer 1 to equal the record's own.
  Value options(std::string_view mode) {
    return Value{{"mode", std::string(mode)},
                 {"translation_id", record_["id"]},
                 {"source_hash", record_["source_hash"]},
                 {"translation_revision", 1}};
  }
  core::Result<std::string> run(const Value& opts, std::string_view format = "txt") {
    return export_translated_transcript(db_, memo_, opts, format, renderers_);
  }

  vtest::TempDir dir_;
  storage::Connection db_;
  Value memo_, record_;
  ExportRenderers renderers_;
};

TEST_F(TranslatedExport, TranslatedAndBilingualTextPutTheTranslationInPlace) {
  auto translated = run(options("translated"));
  ASSERT_TRUE(translated) << translated.error().message;
  EXPECT_NE(translated->find("Hello"), std::string::npos);
  EXPECT_EQ(translated->find("你好"), std::string::npos);
  auto bilingual = run(options("bilingual"));
  ASSERT_TRUE(bilingual) << bilingual.error().message;
  // Bilingual output puts each source line directly above its translation, which is why the search
  // string spans the line break.
  EXPECT_NE(bilingual->find("你好\nHello"), std::string::npos);
  EXPECT_NE(bilingual->find("再见\nGoodbye"), std::string::npos);
  auto srt = run(options("translated"), "srt");
  ASSERT_TRUE(srt) << srt.error().message;
  EXPECT_NE(srt->find("Goodbye"), std::string::npos);
}

TEST_F(TranslatedExport, ASegmentWithNoTranslatedSegmentMakesTheExportIncomplete) {
  // The job never translates a blank segment; the export names that, as it names a lost one,
  // rather than writing a copy with the blank line quietly kept in the source language.
  for (size_t missing_at : {1u, 2u}) {
    // Each round starts from a fresh copy of the complete record, so the two erasures never add
    // up. Array position equals source_id here: round 1 drops the blank segment's entry and round
    // 2 drops Goodbye.
    Value missing = record_;
    missing["segments"].erase(missing_at);
    ASSERT_TRUE(wdb::save_record(db_, kRecordKind, missing));
    for (const char* mode : {"translated", "bilingual"})
      for (const char* format : {"txt", "srt"}) {
        auto out = run(options(mode), format);
        // The output is dereferenced only when the assertion fails, which is just when an export
        // exists to print.
        ASSERT_FALSE(out) << mode << " " << format << " without segment " << missing_at << ": " << *out;
        EXPECT_EQ(out.error().message, kTranslationIncomplete) << mode << " " << format;
      }
  }
}

TEST_F(TranslatedExport, RefusesOutOfDateChoicesAndOtherFormats) {
  Value stale_revision = options("translated");
  stale_revision["translation_revision"] = 0;
  EXPECT_EQ(run(stale_revision).error().message, kTranslationOutOfDate);
  // Equal as JSON values only: the revision 1 is not 1.0.
  Value float_revision = options("translated");
  float_revision["translation_revision"] = 1.0;
  EXPECT_EQ(run(float_revision).error().message, kTranslationOutOfDate);
  Value other_hash = options("translated");
  other_hash["source_hash"] = std::string(64, 'a');
  EXPECT_EQ(run(other_hash).error().message, kTranslationOutOfDate);
  Value no_id = options("translated");
  no_id.erase("translation_id");
  EXPECT_EQ(run(no_id).error().message, kSelectTranslation);
  EXPECT_EQ(run(options("translated"), "md").error().message, kChooseTxtOrSrt);
  // The options and the record still agree with each other after this edit. Only a hash taken
  // afresh from the memo can reveal that the translation belongs to older text.
  memo_["segments"][0]["text"] = "早上好";
  EXPECT_EQ(run(options("translated")).error().message, kTranslationOutOfDate);
}

TEST_F(TranslatedExport, SubtitlesAskTheTimedExportCheckFirst) {
  // The blocker's text has to come back unchanged as the export's error. It stays installed for
  // the txt export below, which still succeeds because plain text carries no timing to check.
  renderers_.timed_export_blocker = [](const Value&) -> core::Result<std::optional<std::string>> {
    return std::optional<std::string>("The media changed since transcription");
  };
  EXPECT_EQ(run(options("translated"), "srt").error().message, "The media changed since transcription");
  EXPECT_TRUE(run(options("translated"), "txt"));
}

}  // namespace
}  // namespace translation::export_tests

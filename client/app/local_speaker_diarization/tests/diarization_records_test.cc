/*
 * Reads the diarization records from JSON text and checks the parsed values, the text written back
 * and the exact error messages. Successful reads go through each record's from_json, while refused
 * input goes through read_error, which yields the message to compare. Messages carry a line and
 * column, so changing an input string, even its spacing, can change the expected position. The
 * manifest text is shared by the test that reads an inventory and by one of its error cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "local_speaker_diarization/diarization_records.h"
#include "testing/record_errors.h"

namespace lsd = local_speaker_diarization;

namespace {

using vtest::read_error;

TEST(TurnLine, ReadsIntegerSecondsAndDropsExtraMembers) {
  // The closing newline is accepted after the object, so a line can be passed with its terminator.
  auto t = lsd::Turn::from_json("{\"start\":1.5,\"end\":2,\"speaker\":0,\"confidence\":0.9}\n");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->end, 2.0);
  EXPECT_EQ(t->speaker, 0u);
  // This is 2^32 - 1, the largest speaker number that fits; the error table below refuses the next
  // one. The members also arrive in reverse order, which must not matter.
  EXPECT_EQ(lsd::Turn::from_json(R"({"speaker":4294967295,"end":0,"start":0})").value().speaker, 4294967295u);
}

TEST(TurnLine, ErrorTexts) {
  // Columns count from 1 and point at the last character read. A bad value is reported at its end,
  // a missing field at the closing brace (column 25 for the text without `end`) and a duplicate at
  // the closing quote of the second key. Empty text gives column 0.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"start":1.5,"end":2,"speaker":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"start":1.5,"end":2,"speaker":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 34"},
      {R"({"start":1.5,"end":2,"speaker":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"start":1.5,"end":2,"speaker":"0"})", "invalid type: string \"0\", expected u32 at line 1 column 34"},
      {R"({"start":1.5,"speaker":0})", "missing field `end` at line 1 column 25"},
      {R"({"start":1,"start":1,"end":2,"speaker":0})", "duplicate field `start` at line 1 column 18"},
      {R"({"start":null,"end":2,"speaker":0})", "invalid type: null, expected f64 at line 1 column 13"},
      {"{\"start\":1,\"end\":2,\"speaker\":0}\n{", "trailing characters at line 2 column 1"},
      {R"({"ready":true})", "missing field `start` at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input is printed on failure because the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(read_error<lsd::Turn>(c.text), c.error) << c.text;
}

TEST(SpeakerTurnRecord, RoundTripsCompactlyAndRefusesNumericSpeakers) {
  auto t = lsd::SpeakerTurn::from_json(R"({"speaker":"SPEAKER_01","end":1,"start":3.25})");
  ASSERT_TRUE(t) << t.error().message;
  // to_json writes the members in record order whatever order they were read in, and a whole
  // number gets a decimal point: 1 becomes 1.0.
  EXPECT_EQ(t->to_json(), R"({"start":3.25,"end":1.0,"speaker":"SPEAKER_01"})");
  EXPECT_EQ(lsd::SpeakerTurn::from_json(t->to_json()).value(), *t);
  // The generic value route gives the same members sorted by name, so the two texts are not
  // interchangeable byte for byte.
  EXPECT_EQ(core::json::write_compact(t->to_value()), R"({"end":1.0,"speaker":"SPEAKER_01","start":3.25})");
  EXPECT_EQ(read_error<lsd::SpeakerTurn>(R"({"start":0,"end":1,"speaker":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 30");
  // An array is not taken as a positional form of the record, even with three elements.
  EXPECT_EQ(read_error<lsd::SpeakerTurn>(R"(["SPEAKER_00",0,1])"),
            "invalid type: sequence, expected struct SpeakerTurn at line 1 column 0");
}

TEST(SpeakerEmbeddingRecord, ValuesAreThirtyTwoBitFloats) {
  // 1e39 is beyond the largest 32-bit float, about 3.4028235e38, so it reads as infinity with its
  // sign kept and is not an error. The last value is that largest float and must stay finite.
  auto e = lsd::SpeakerEmbedding::from_json(R"({"speaker":"SPEAKER_00","values":[0.1,-2,1e39,-1e39,3.4028235e38],"speech_seconds":12})");
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_EQ(e->values.size(), 5u);
  EXPECT_EQ(e->values[0], 0.1f);
  EXPECT_TRUE(std::isinf(e->values[2]) && e->values[2] > 0);
  EXPECT_TRUE(std::isinf(e->values[3]) && e->values[3] < 0);
  EXPECT_EQ(e->values[4], std::numeric_limits<float>::max());
  e->values = {0.1f, -2.0f, 1.0f / 3.0f};
  // Floats are written with just enough digits to read back as the same 32-bit value: one third
  // becomes 0.33333334, and 0.1 stays 0.1 without the digits a widening to double would add.
  EXPECT_EQ(e->to_json(), R"({"speaker":"SPEAKER_00","values":[0.1,-2.0,0.33333334],"speech_seconds":12.0})");
  EXPECT_EQ(lsd::SpeakerEmbedding::from_json(e->to_json()).value().values, e->values);

  auto empty = lsd::SpeakerEmbedding::from_json(R"({"speaker":"S","values":[],"speech_seconds":0})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty());
  // A null element is refused, not read as zero or skipped, though an empty list is valid.
  EXPECT_EQ(read_error<lsd::SpeakerEmbedding>(R"({"speaker":"S","values":[null],"speech_seconds":0})"),
            "invalid type: null, expected f32 at line 1 column 29");
  EXPECT_EQ(read_error<lsd::SpeakerEmbedding>(R"({"speaker":"S","values":[1]})"),
            "missing field `speech_seconds` at line 1 column 28");
}

constexpr std::string_view kManifest = R"({
  "schemaVersion": 3,
  "desktopAsr": {"models": []},
  "desktopSpeakerDiarization": {
    "enabled": true,
    "diarizeHelper": {
      "id": "speaker-diarization-coreml",
      "license": "MIT",
      "repository": "owner/speaker-diarization",
      "revision": "0123456789abcdef0123456789abcdef01234567",
      "storage": "models/speaker-diarization",
      "minimumOs": "14.0",
      "assets": [
        {"file": "README.md", "bytes": 679, "sha256": "aa"},
        {"file": "speaker_segmenter/model.mil", "bytes": 193092, "sha256": "bb", "mime": "text/plain"}
      ]
    }
  }
}
)";

TEST(InventoryRecord, ReadsThePackageEntryAndSkipsTheRest) {
  // Members the record does not need, such as desktopAsr, minimumOs and the mime of one asset, are
  // passed over at each level of nesting.
  auto inv = lsd::Inventory::from_json(kManifest);
  ASSERT_TRUE(inv) << inv.error().message;
  const auto& pkg = inv->desktop_speaker_diarization.diarize_helper;
  EXPECT_EQ(pkg.storage, "models/speaker-diarization");
  ASSERT_EQ(pkg.assets.size(), 2u);
  EXPECT_EQ(pkg.assets[1].file, "speaker_segmenter/model.mil");
  EXPECT_EQ(pkg.assets[1].bytes, 193092u);
}

TEST(InventoryRecord, ErrorTexts) {
  // The fourth case leaves out id and license and is still only told about assets, so those two
  // are optional. In the case with a repeated key, the first object is already incomplete at
  // column 31, and that error is reported before the second key is reached.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"desktopAsr":{}})", "missing field `desktopSpeakerDiarization` at line 1 column 17"},
      {R"({"desktopSpeakerDiarization":{"enabled":true}})", "missing field `diarizeHelper` at line 1 column 45"},
      {R"({"desktopSpeakerDiarization":null})", "invalid type: null, expected struct Diarization at line 1 column 33"},
      {R"({"desktopSpeakerDiarization":{"diarizeHelper":{"repository":"r","revision":"v","storage":"s"}}})",
       "missing field `assets` at line 1 column 93"},
      {R"({"desktopSpeakerDiarization":{"diarizeHelper":{"repository":"r","revision":"v","storage":"s","assets":[{"file":"f","bytes":-1,"sha256":"x"}]}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 125"},
      {R"({"desktopSpeakerDiarization":{},"desktopSpeakerDiarization":{}})",
       "missing field `diarizeHelper` at line 1 column 31"},
      {std::string(kManifest) + "]", "trailing characters at line 20 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<lsd::Inventory>(c.text), c.error) << c.text;
}

}  // namespace

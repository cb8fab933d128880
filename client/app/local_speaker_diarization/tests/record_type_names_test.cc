// Records of the diarisation vocabulary name themselves "struct <Name>" in type errors.
#include <gtest/gtest.h>

#include <string>

#include "asset_download/source_registry.h"
#include "core/record.h"
#include "local_speaker_diarization/diarization_records.h"
#include "testing/record_errors.h"

namespace local_speaker_diarization {
namespace {

// Parses text as R and returns the error's wording. Every input below is valid JSON of the wrong
// kind for R, so the failure is about the type and not the syntax.
template <class R>
std::string type_error(std::string_view text) { return vtest::error_text(core::json::from_text<R>(text)); }

TEST(RecordTypeNames, NameTheRecordAsTheExpectedSide) {
  // The column is that of the value's last character: "turn" with its two quotes is six long,
  // hence column 6.
  EXPECT_EQ(type_error<SpeakerTurn>(R"("turn")"),
            "invalid type: string \"turn\", expected struct SpeakerTurn at line 1 column 6");
  EXPECT_EQ(type_error<SpeakerEmbedding>("1"),
            "invalid type: integer `1`, expected struct SpeakerEmbedding at line 1 column 1");
  EXPECT_EQ(type_error<Turn>("true"),
            "invalid type: boolean `true`, expected struct Turn at line 1 column 4");
  EXPECT_EQ(type_error<Diarization>("null"),
            "invalid type: null, expected struct Diarization at line 1 column 4");
  EXPECT_EQ(type_error<Inventory>(R"("x")"),
            "invalid type: string \"x\", expected struct Inventory at line 1 column 3");
  EXPECT_EQ(type_error<asset_download::Model>("2.5"),
            "invalid type: floating point `2.5`, expected struct Model at line 1 column 3");
  // The list itself is accepted and its element fails, so the column is 2, where the 7 stands. The
  // message says Asset although the C++ type is ModelAsset: the reported name is separate from the
  // type's.
  EXPECT_EQ(type_error<std::vector<asset_download::ModelAsset>>(R"([7])"),
            "invalid type: integer `7`, expected struct Asset at line 1 column 2");
}

}  // namespace
}  // namespace local_speaker_diarization

/*
 * Reads JSON text into the registry and package types, from a whole Registry down to a single
 * Source, and pins the exact message that bad text gives. Good input goes through a type's
 * from_json and has its members inspected; bad input goes through read_error, whose result is
 * compared in full, line and column included. The tests share no state beyond the constant
 * kRegistry, so their order does not matter. Since the position is part of the expectation, adding
 * one character to an input can shift the column its row must expect.
 */
#include "asset_download/source_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/record_errors.h"

namespace asset_download {
namespace {

using vtest::read_error;

// Shaped like the built-in registry: a skipped `schema_version`, and per asset `revision` and
// `format` beside the three members that are read.
constexpr const char* kRegistry = R"({
  "schema_version": 1,
  "assets": [
    {
      "size_bytes": 1081140203,
      "sha256": "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11",
      "revision": "0123456789abcdef0123456789abcdef01234567",
      "format": "bin",
      "sources": [
        {"id": "maltorin", "url": "https://mirror.example/local-ai-model/whisper/r/ggml-large-v3-q5_0.bin", "group": "maltorin"},
        {"id": "modelscope", "url": "https://ms.example/models/o/r/resolve/v/ggml-large-v3-q5_0.bin", "group": "modelscope"},
        {"id": "hf-mirror", "url": "https://hfm.example/o/r/resolve/v/ggml-large-v3-q5_0.bin", "group": "huggingface"},
        {"id": "huggingface", "url": "https://hf.example/o/r/resolve/v/ggml-large-v3-q5_0.bin", "group": "huggingface"}
      ]
    },
    {"size_bytes": 679, "sha256": "bb", "revision": "x", "format": "coreml",
     "sources": [{"id": "huggingface", "url": "https://hf.example/README.md", "extra": {"nested": [1, {"a": null}]}}]}
  ]
})";

// The first asset covers four sources with groups, the second a source with no group and an
// unknown member holding nested arrays and objects. The second shows that skipping has to work at
// any depth it meets, not just for plain values.
TEST(SourceRegistry, ReadsAssetsAndSkipsTheirExtraMembers) {
  auto registry = Registry::from_json(kRegistry);
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_EQ(registry->assets.size(), 2u);
  const Asset& whisper = registry->assets[0];
  EXPECT_EQ(whisper.size_bytes, 1081140203u);  // above 4 GiB would fit as well: u64
  ASSERT_EQ(whisper.sources.size(), 4u);
  EXPECT_EQ(whisper.sources[2].id, "hf-mirror");
  EXPECT_EQ(whisper.sources[2].group, "huggingface");
  EXPECT_FALSE(registry->assets[1].sources[0].group);
}

// An empty list is a valid registry, not an error. The size 5000000000 lies above 4294967295, the
// largest 32-bit value, so a narrower size member would fail here.
TEST(SourceRegistry, EmptyAssetsReadAndLargeSizesFit) {
  auto empty = Registry::from_json(R"({"assets":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->assets.empty());
  auto big = Asset::from_json(R"({"size_bytes":5000000000,"sha256":"x","sources":[]})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size_bytes, 5000000000u);
}

// The column tells how far reading had got. For a missing field it is the closing brace, as in the
// first row, whose text is 20 characters long; for a duplicate it is the end of the second key,
// column 21 in the second row. A wrong outermost type is reported at column 0.
TEST(SourceRegistry, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema_version":1})", "missing field `assets` at line 1 column 20"},
      {R"({"assets":[],"assets":[]})", "duplicate field `assets` at line 1 column 21"},
      {R"({"assets":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"assets":[]} x)", "trailing characters at line 1 column 15"},
      {R"([])", "invalid type: sequence, expected struct Registry at line 1 column 0"},
      // A source without `url` fails the whole registry.
      {R"({"assets":[{"size_bytes":1,"sha256":"x","sources":[{"id":"a"}]}]})",
       "missing field `url` at line 1 column 61"},
      {R"({"assets":[{"size_bytes":-1,"sha256":"x","sources":[]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"assets":[{"size_bytes":1.5,"sha256":"x","sources":[]}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"({"assets":[{"size_bytes":1,"sha256":"x"}]})", "missing field `sources` at line 1 column 40"},
      {R"({"assets":[{"sha256":"x"}]})", "missing field `size_bytes` at line 1 column 25"},
      {R"({"assets":[{"size_bytes":1,"sha256":null,"sources":[]}]})",
       "invalid type: null, expected a string at line 1 column 40"},
  };
  // The input is printed on a mismatch because all rows share this one assertion and would
  // otherwise look alike.
  for (const auto& c : cases) EXPECT_EQ(read_error<Registry>(c.text), c.error) << c.text;
}

// In array form members go by position: size_bytes, sha256, sources, and inside a source id, url,
// group. A null group still fills its place, while leaving trailing elements out gives a length
// error instead of a missing field.
TEST(SourceRegistry, AssetAndSourceAlsoReadInArrayForm) {
  auto asset = Asset::from_json(R"([7,"x",[["hf","https://h/x",null]]])");
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(asset->size_bytes, 7u);
  ASSERT_EQ(asset->sources.size(), 1u);
  EXPECT_EQ(asset->sources[0].url, "https://h/x");
  EXPECT_EQ(read_error<Asset>(R"([7,"x"])"), "invalid length 2, expected struct Asset with 3 elements at line 1 column 7");
  EXPECT_EQ(read_error<Source>(R"(["hf"])"), "invalid length 1, expected struct Source with 3 elements at line 1 column 6");
}

// Reading accepts members in any of the orders tried here and treats null like absence for group
// alone: a null url is a type error. Writing uses a fixed order and spells out the empty group, so
// both inputs would give the same text.
TEST(Source, GroupAbsentOrNullIsNoneAndIsWrittenAsNull) {
  auto absent = Source::from_json(R"({"id":"hf","url":"https://h/x"})");
  auto null = Source::from_json(R"({"url":"https://h/x","group":null,"id":"hf"})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(core::json::to_text(*absent), R"({"id":"hf","url":"https://h/x","group":null})");
  EXPECT_EQ(read_error<Source>(R"({"url":"u"})"), "missing field `id` at line 1 column 11");
  EXPECT_EQ(read_error<Source>(R"({"id":"a","url":"u","id":"b"})"), "duplicate field `id` at line 1 column 24");
  EXPECT_EQ(read_error<Source>(R"({"id":"a","url":null})"), "invalid type: null, expected a string at line 1 column 20");
}

TEST(ModelAsset, ReadsAndSkipsUnknownMembers) {
  auto file = ModelAsset::from_json(R"({"file":"a/b/weight.bin","bytes":199040,"sha256":"s","mime":"x"})");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->file, "a/b/weight.bin");
  EXPECT_EQ(file->bytes, 199040u);
  // A negative number is an invalid value because it is still an integer, whereas the quoted
  // number in the next case is an invalid type. Neither is converted.
  EXPECT_EQ(read_error<ModelAsset>(R"({"file":"f","bytes":-1,"sha256":"s"})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 22");
  EXPECT_EQ(read_error<ModelAsset>(R"({"file":"f","bytes":"1","sha256":"s"})"),
            "invalid type: string \"1\", expected u64 at line 1 column 23");
  EXPECT_EQ(read_error<ModelAsset>(R"({"sha256":"s"})"), "missing field `file` at line 1 column 14");
  // The message says Asset although the C++ type is ModelAsset, so the expected name cannot be
  // derived from the type's name.
  EXPECT_EQ(read_error<ModelAsset>(R"(1)"), "invalid type: integer `1`, expected struct Asset at line 1 column 1");
}

TEST(Model, ReadsPackageEntryWithNestedUnknownMembers) {
  auto model = Model::from_json(R"({"id":"pkg","licence":{"name":"x","urls":["a"]},"repository":"o/r",
      "revision":"abc","storage":"speaker-diarization/pkg","minimumMacos":14,
      "assets":[{"file":"README.md","bytes":679,"sha256":"s"}]})");
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->storage, "speaker-diarization/pkg");
  ASSERT_EQ(model->assets.size(), 1u);
  EXPECT_EQ(model->assets[0].bytes, 679u);
  // Neither id nor the other extra members are needed, and an empty asset list is accepted.
  EXPECT_TRUE(Model::from_json(R"({"repository":"r","revision":"v","storage":"s","assets":[]})"));
  EXPECT_EQ(read_error<Model>(R"({"repository":"r","revision":"v","storage":"s","assets":{}})"),
            "invalid type: map, expected a sequence at line 1 column 56");
  EXPECT_EQ(read_error<Model>(R"({"storage":"s"})"), "missing field `repository` at line 1 column 15");
}

}  // namespace
}  // namespace asset_download

/*
 * Checks how a recorder's file listing becomes source keys. An entry is parsed into a file, the
 * file and a device name are hashed into a key, and the lookup by item id joins both steps over a
 * whole listing. Parsing tolerates a missing size or duration; the key does not, so an entry can
 * parse and still have no key.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/digest.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/deletion/file_keys.h"

namespace batches = external_recorder::batches;
using external_recorder::deletion::file_key_of_item;
using Json = nlohmann::json;

namespace {

// The name is built from the id because the key's text holds no id: "a" and "b" get different keys
// only through "a.wav" and "b.wav".
Json item(const char* id, uint64_t size = 1024, double duration = 12.5) {
  return Json{{"id", id}, {"directory", "REC"}, {"name", std::string(id) + ".wav"},
              {"size_bytes", size}, {"duration_sec", duration}};
}

}  // namespace

TEST(RecorderFiles, EntryNeedsNonEmptyTextsAndNamesTheFirstMissingMember) {
  struct Case {
    Json value;
    const char* error;
  };
  Json no_dir = item("a");
  no_dir.erase("directory");
  const Case cases[] = {
      {Json{{"directory", "d"}, {"name", "n"}}, "Missing id"},
      {Json{{"id", ""}, {"directory", "d"}, {"name", "n"}}, "Missing id"},
      {no_dir, "Missing directory"},
      {Json{{"id", "a"}, {"directory", "d"}, {"name", 3}}, "Missing name"},
  };
  for (const auto& c : cases) {
    auto file = batches::device_file_from_json(c.value);
    // Stops the test here on a parsed value, since error() below may be read only on a failure.
    ASSERT_FALSE(file) << c.value.dump();
    EXPECT_EQ(file.error().message, c.error);
  }
  auto bare = batches::device_file_from_json(Json{{"id", "a"}, {"directory", "d"}, {"name", "n"}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->size_bytes);
  EXPECT_FALSE(bare->duration_sec);
}

TEST(RecorderFiles, KeyIsTheDigestOfTheArrayTextAndNeedsSizeAndPositiveDuration) {
  auto file = batches::device_file_from_json(item("f1"));
  ASSERT_TRUE(file);
  EXPECT_EQ(batches::recorder_source_key("dev-9", *file),
            core::sha256_hex(R"(["dev-9","REC","f1.wav",1024,12.5])"));

  // A whole duration keeps its fraction in the hashed text: 60.0, not 60, which would give another
  // digest.
  auto whole = batches::device_file_from_json(item("f1", 1024, 60.0));
  EXPECT_EQ(batches::recorder_source_key("dev-9", *whole),
            core::sha256_hex(R"(["dev-9","REC","f1.wav",1024,60.0])"));

  // Set on a copy after parsing, so it is the key that refuses them. Infinity would pass a bare
  // "greater than zero" test.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    auto f = *file;
    f.duration_sec = bad;
    EXPECT_EQ(batches::recorder_source_key("dev-9", f), std::nullopt) << bad;
  }
  auto f = *file;
  f.size_bytes = 0;
  EXPECT_EQ(batches::recorder_source_key("dev-9", f), std::nullopt);
  f.size_bytes.reset();
  EXPECT_EQ(batches::recorder_source_key("dev-9", f), std::nullopt);
}

TEST(DeletionFileKeys, FirstMatchingItemDecidesEvenWhenItLacksTheData) {
  const Json listing = Json::array({item("a"), Json{{"id", 7}}, item("b"), Json{{"id", "c"}, {"name", "c.wav"}},
                                    item("c")});
  auto key_a = batches::recorder_source_key("dev", *batches::device_file_from_json(item("a")));
  EXPECT_EQ(file_key_of_item(listing, "dev", "a"), key_a);
  EXPECT_NE(file_key_of_item(listing, "dev", "b"), key_a);
  // The inequality above would also hold for an empty result; this shows that "b" has a key.
  EXPECT_TRUE(file_key_of_item(listing, "dev", "b"));
  EXPECT_EQ(file_key_of_item(listing, "dev", "c"), std::nullopt);  // the later complete "c" is not tried
  EXPECT_EQ(file_key_of_item(listing, "dev", "A"), std::nullopt);
  EXPECT_EQ(file_key_of_item(listing, "dev", "zz"), std::nullopt);
  EXPECT_EQ(file_key_of_item(Json::array({item("d", 0)}), "dev", "d"), std::nullopt);  // no key without a size
  EXPECT_EQ(file_key_of_item(Json::object(), "dev", "a"), std::nullopt);
}

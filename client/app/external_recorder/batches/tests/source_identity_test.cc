/*
 * Pins the text from which a recorder file's source key is hashed, because a stored key is found
 * again only while that text stays the same byte for byte. The text is a compact JSON array of
 * device, directory, name, size and duration. recorder_source_key gives its SHA-256 in hex, or
 * nothing for unusable values, while manual_source_key puts "manual:" before the hash of the same
 * form. The last test covers the step before, in which a JSON entry becomes a DeviceFile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/digest.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/sync_records.h"

namespace batches = external_recorder::batches;
using external_recorder::transport::DeviceFile;
using Json = nlohmann::json;

namespace {

DeviceFile file(std::string name, double duration, uint64_t size = 2048) {
  return DeviceFile{"f1", "REC", std::move(name), size, duration};
}

}  // namespace

// The identity text must stay the same across runs and versions: these are the stored forms.
TEST(SourceIdentity, TextIsOurOwnCompactFormWithGoldenNumbers) {
  struct Case {
    DeviceFile f;
    const char* text;
  };
  // Whole durations keep their ".0", 1e-5 is written out as 0.00001, and 1e-7 and 1e16 take an
  // exponent without plus sign or padding. Control characters are escaped, but UTF-8 bytes stay as
  // they are. The umlaut name is split into two literals because the "c" after \xA4 would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {file("a.wav", 12.0), R"(["dev","REC","a.wav",2048,12.0])"},
      {file("a.wav", 1.5), R"(["dev","REC","a.wav",2048,1.5])"},
      {file("a.wav", 1e21), R"(["dev","REC","a.wav",2048,1e21])"},
      {file("a.wav", 1e-7), R"(["dev","REC","a.wav",2048,1e-7])"},
      {file("a.wav", 1e-5), R"(["dev","REC","a.wav",2048,0.00001])"},
      {file("a.wav", 1e16), R"(["dev","REC","a.wav",2048,1e16])"},
      {file("a.wav", 0.1), R"(["dev","REC","a.wav",2048,0.1])"},
      {file("q\"b\\s\tt.wav", 3.25), R"(["dev","REC","q\"b\\s\tt.wav",2048,3.25])"},
      {file("\x01\n\r\b\f", 3.0), R"(["dev","REC","\u0001\n\r\b\f",2048,3.0])"},
      {file("Bespr\xC3\xA4" "chung.wav", 9.0), "[\"dev\",\"REC\",\"Bespr\xC3\xA4" "chung.wav\",2048,9.0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batches::source_identity_text("dev", c.f), c.text);
    EXPECT_EQ(batches::recorder_source_key("dev", c.f), core::sha256_hex(c.text)) << c.text;
  }
}

// A recording without a source key is named by the same compact text, unknowns written as null.
TEST(SourceIdentity, ManualIdentityUsesTheSameCompactText) {
  // Size 0 or an absent duration gives no recorder source key, yet both still get a manual one.
  const struct {
    DeviceFile f;
    const char* text;
  } cases[] = {
      {file("a.wav", 1e21, 0), R"(["dev","REC","a.wav",0,1e21])"},
      {DeviceFile{"f1", "REC", "a.wav", std::nullopt, std::nullopt}, R"(["dev","REC","a.wav",null,null])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(external_recorder::sync::manual_source_key("dev", c.f), "manual:" + core::sha256_hex(c.text)) << c.text;
}

// nlohmann's own text for these numbers differs ("1e+21", "1e-07"); the key must not follow it.
TEST(SourceIdentity, KeyDoesNotFollowTheLibraryNumberText) {
  const auto f = file("a.wav", 1e21);
  const std::string library_text = Json::array({"dev", f.directory, f.name, 2048, 1e21}).dump();
  EXPECT_NE(batches::recorder_source_key("dev", f), core::sha256_hex(library_text));
}

TEST(SourceIdentity, EveryMemberChangesTheKeyAndUnknownsGiveNone) {
  const auto base = file("a.wav", 12.0);
  const auto key = batches::recorder_source_key("dev", base);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(batches::recorder_source_key("dev", base), key);
  auto other = base;
  other.duration_sec = 12.5;
  EXPECT_NE(batches::recorder_source_key("dev", other), key);
  EXPECT_NE(batches::recorder_source_key("dev2", base), key);
  // Starting again from `base` each time keeps every comparison to one changed member.
  other = base;
  other.directory = "REC2";
  EXPECT_NE(batches::recorder_source_key("dev", other), key);
  other = base;
  other.size_bytes = 2049;
  EXPECT_NE(batches::recorder_source_key("dev", other), key);

  EXPECT_EQ(batches::recorder_source_key("", base), std::nullopt);
  // A duration has to be finite and above zero to give a key.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(batches::recorder_source_key("dev", file("a.wav", bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(batches::recorder_source_key("dev", file("a.wav", 3.0, 0)), std::nullopt);
}

TEST(SourceIdentity, EntrySizeMustBeANonNegativeIntegerAndDurationAnyNumber) {
  // Reading through the result without a check relies on a bad size or duration leaving only that
  // member absent, while the entry itself is still accepted.
  auto read = [](Json size, Json duration) {
    return batches::device_file_from_json(
        Json{{"id", "x"}, {"directory", "d"}, {"name", "n"}, {"size_bytes", size}, {"duration_sec", duration}});
  };
  EXPECT_EQ(read(-5, 7)->size_bytes, std::nullopt);
  EXPECT_EQ(read(3.5, 7)->size_bytes, std::nullopt);
  EXPECT_EQ(read("12", 7)->size_bytes, std::nullopt);
  // A signed 12 is accepted: the value must not be negative, but its integer type does not matter.
  EXPECT_EQ(read(Json(static_cast<int64_t>(12)), 7)->size_bytes, 12u);
  EXPECT_EQ(read(12, 7)->duration_sec, 7.0);
  // Negative durations pass here; it is recorder_source_key that turns them down.
  EXPECT_EQ(read(12, -2)->duration_sec, -2.0);
  EXPECT_EQ(read(12, "7")->duration_sec, std::nullopt);
  auto empty = batches::device_file_from_json(Json{{"id", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Missing id");
}

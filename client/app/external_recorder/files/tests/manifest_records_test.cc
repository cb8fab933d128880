// The identity and owned-file records of a receive-job manifest read only as JSON objects; the
// receipts' in-memory identities keep their own reader, which still takes the positional array.
#include <gtest/gtest.h>

#include "core/json.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/receive_manifest.h"
#include "testing/record_errors.h"

namespace {

using external_recorder::files::FileIdentity;
using external_recorder::files::Manifest;
using external_recorder::files::OwnedFile;
using vtest::read_error;

// Parses each text through the FileIdentity record reader, which is stricter than the reader for
// in-memory identities tested at the end.
TEST(ManifestRecords, AnIdentityReadsOnlyAsAnObject) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A null windows_file_id reads as none. An extra member, a missing inode and a repeated device
  // are each refused, as are arrays of two or three entries and a plain string.
  const Case cases[] = {
      {R"({"device":1,"inode":2})", true},
      {R"({"device":1,"inode":2,"windows_file_id":null})", true},
      {R"({"device":1,"inode":2,"size":3})", false},
      {R"({"device":1})", false},
      {R"({"device":1,"device":1,"inode":2})", false},
      {R"([1,2])", false},
      {R"([1,2,null])", false},
      {R"("1:2")", false},
  };
  for (const auto& c : cases) {
    auto read = FileIdentity::from_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // The values are compared just for texts meant to read, so a text accepted by mistake reports
    // one clear failure.
    if (read && c.ok) {
      EXPECT_EQ(read->device, 1u) << c.text;
      EXPECT_EQ(read->inode, 2u) << c.text;
      EXPECT_FALSE(read->windows_file_id) << c.text;
    }
  }
}

TEST(ManifestRecords, AnArrayInPlaceOfARecordFailsWithTheTypeErrorNamingIt) {
  // The column counts the characters before the offending bracket, which is 0 when the text starts
  // with it.
  EXPECT_EQ(read_error<FileIdentity>("[1,2]"), "invalid type: sequence, expected struct Identity at line 1 column 0");
  EXPECT_EQ(read_error<OwnedFile>(R"(["original.part",{"device":7,"inode":9}])"),
            "invalid type: sequence, expected struct OwnedFile at line 1 column 0");
  // The text stops after destination_identity and is not closed; that does not matter, because
  // reading ends at the first type error. Of its characters, 77 in the first piece and 56 in the
  // second precede the bracket, which gives column 133.
  const std::string manifest =
      R"({"version":1,"token":"4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30","job_id":"job-7",)"
      R"("destination":"/home/u/Recorder","destination_identity":[2049,11],)";
  EXPECT_EQ(read_error<Manifest>(manifest), "invalid type: sequence, expected struct Identity at line 1 column 133");
}

TEST(ManifestRecords, AnOwnedFileReadsAsAnObjectOnly) {
  // The windows_file_id stays unset here, and the comparison below covers it along with the
  // numbers.
  const OwnedFile want{"original.part", FileIdentity{.device = 7, .inode = 9}};
  auto object = OwnedFile::from_json(R"({"name":"original.part","identity":{"device":7,"inode":9}})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(*object, want);
  // The array form is refused both for the record itself and for the identity nested in it, and so
  // is an unknown member.
  EXPECT_FALSE(OwnedFile::from_json(R"(["original.part",{"device":7,"inode":9}])"));
  EXPECT_FALSE(OwnedFile::from_json(R"({"name":"original.part","identity":[7,9]})"));
  EXPECT_FALSE(OwnedFile::from_json(R"({"name":"original.part","identity":{"device":7,"inode":9},"size":1})"));
}

TEST(ManifestRecords, AReceiptsIdentityStillReadsInEitherForm) {
  // A third entry of null stands for no windows_file_id, so the three texts give equal identities.
  for (const char* text : {R"({"device":7,"inode":9})", "[7,9]", "[7,9,null]"}) {
    auto value = core::json::parse(text);
    ASSERT_TRUE(value) << text;
    auto id = external_recorder::files::identity_from_value(*value);
    ASSERT_TRUE(id) << text << ": " << id.error().message;
    EXPECT_EQ(*id, (FileIdentity{.device = 7, .inode = 9})) << text;
  }
}

}  // namespace

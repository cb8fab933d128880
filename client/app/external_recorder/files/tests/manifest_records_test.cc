// The identity and owned-file records of a receive-job manifest read in both of their forms: the
// object and the positional array that older receipts carry.
#include <gtest/gtest.h>

#include "external_recorder/files/receive_manifest.h"

namespace {

using external_recorder::files::FileIdentity;
using external_recorder::files::OwnedFile;

TEST(ManifestRecords, AnIdentityReadsAsAnObjectOrAnArrayOfTwoOrThree) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"device":1,"inode":2})", true},
      {R"({"device":1,"inode":2,"windows_file_id":null})", true},
      {R"({"device":1,"inode":2,"size":3})", false},
      {R"({"device":1})", false},
      {R"({"device":1,"device":1,"inode":2})", false},
      {R"([1,2])", true},
      {R"([1,2,null])", true},
      {R"([1,2,null,4])", false},
      {R"([-1,2])", false},
      {R"("1:2")", false},
  };
  for (const auto& c : cases) {
    auto read = FileIdentity::from_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (read && c.ok) {
      EXPECT_EQ(read->device, 1u) << c.text;
      EXPECT_EQ(read->inode, 2u) << c.text;
      EXPECT_FALSE(read->windows_file_id) << c.text;
    }
  }
}

TEST(ManifestRecords, AnOwnedFileReadsAsAnObjectOrAPair) {
  const OwnedFile want{"original.part", FileIdentity{.device = 7, .inode = 9}};
  auto object = OwnedFile::from_json(R"({"name":"original.part","identity":{"device":7,"inode":9}})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(*object, want);
  auto pair = OwnedFile::from_json(R"(["original.part",[7,9]])");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(*pair, want);
  EXPECT_FALSE(OwnedFile::from_json(R"(["original.part"])"));
  EXPECT_FALSE(OwnedFile::from_json(R"(["original.part",[7,9],1])"));
  EXPECT_FALSE(OwnedFile::from_json(R"({"name":"original.part","identity":[7,9],"size":1})"));
}

}  // namespace

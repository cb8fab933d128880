/*
 * Checks UUID parsing, formatting and random generation. Accepted spellings are all reduced to one
 * lowercase hyphenated text, through both Uuid::parse and canonical_uuid, and refused ones must
 * fail in both, so the two entry points cannot drift apart. Generated values are random, so only
 * their fixed bits, their text layout and the absence of repeats are tested.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace core {
namespace {

constexpr const char* kCanonical = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

TEST(UuidParse, AcceptsEveryTextualForm) {
  const std::vector<const char*> forms = {
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "F47AC10B-58CC-4372-A567-0E02B2C3D479",
      "F47ac10b-58Cc-4372-A567-0e02b2c3D479",
      "f47ac10b58cc4372a5670e02b2c3d479",
      "F47AC10B58CC4372A5670E02B2C3D479",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      "{F47AC10B-58CC-4372-A567-0E02B2C3D479}",
      "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "URN:UUID:F47AC10B-58CC-4372-A567-0E02B2C3D479",
  };
  for (const char* text : forms) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kCanonical) << text;
    EXPECT_EQ(canonical_uuid(text), kCanonical) << text;
  }
}

TEST(UuidParse, RefusesNearMisses) {
  const std::vector<const char*> refused = {
      "",
      "f47ac10b-58cc-4372-a567-0e02b2c3d47",    // one digit short
      "f47ac10b-58cc-4372-a567-0e02b2c3d4790",  // one digit long
      "f47ac10b-58cc-4372-a567-0e02b2c3d47g",   // not hex
      "f47ac10b58cc-4372-a567-0e02b2c3d479-",   // hyphens misplaced
      "f47ac10b-58cc-4372-a5670-e02b2c3d479",
      "f47ac10b_58cc_4372_a567_0e02b2c3d479",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479",  // unclosed brace
      "f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      "{f47ac10b58cc4372a5670e02b2c3d479}",  // braces take the hyphenated form
      "urn:uuid:f47ac10b58cc4372a5670e02b2c3d479",
      "urn:uuid:{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      " f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "f47ac10b-58cc-4372-a567-0e02b2c3d479 ",
      "+47ac10b-58cc-4372-a567-0e02b2c3d479",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
    EXPECT_FALSE(canonical_uuid(text)) << text;
  }
}

TEST(Uuid, NilAndSimpleForms) {
  // Default construction has to zero the bytes, since this value is read without being assigned.
  const Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  auto id = Uuid::parse(kCanonical);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->is_nil());
  EXPECT_EQ(id->to_simple_string(), "f47ac10b58cc4372a5670e02b2c3d479");
  EXPECT_EQ(id->version(), 4);
  // Bytes are stored in text order: the leading pair "f4" is byte 0 and the final pair "79" is
  // byte 15.
  EXPECT_EQ(id->bytes()[0], 0xf4);
  EXPECT_EQ(id->bytes()[15], 0x79);
}

TEST(UuidV4, SetsVersionAndVariantAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of byte 8 must be 10. In kCanonical that byte is 0xa5, and 0xa5 & 0xc0 is
    // 0x80.
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    // insert reports false in its second member when the text is already in the set.
    EXPECT_TRUE(seen.insert(id.to_string()).second);
  }
}

TEST(NewUuidV4, IsCanonicalText) {
  const std::string text = new_uuid_v4();
  ASSERT_EQ(text.size(), 36u);
  // Eight digits, a hyphen, four digits and another hyphen put the version digit at index 14.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(canonical_uuid(text), text);
}

TEST(RandomBytes, FillsLargeBuffersCompletely) {
  // Beyond 256 bytes getrandom may return short counts; every byte must still be written.
  std::vector<uint8_t> buf(1 << 20, 0);
  random_bytes(buf.data(), buf.size());
  size_t zero_run = 0, longest = 0;
  for (uint8_t b : buf) {
    zero_run = b == 0 ? zero_run + 1 : 0;
    longest = std::max(longest, zero_run);
  }
  // A stretch left unwritten would show as a long run of zeros. Sixteen random zero bytes in a row
  // have a chance of about 2^-108 in a buffer of this size, so a correct fill does not fail here
  // in practice.
  EXPECT_LT(longest, 16u);
  // A null pointer is acceptable when the length is zero.
  random_bytes(nullptr, 0);
}

}  // namespace
}  // namespace core

// Frames of a native stack summary: eight required members, unknown ones refused.
#include "crash_metadata/native_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "testing/json.h"

namespace crash_metadata {
namespace {

using vtest::json;

// The text doubles as the expected output, so its member order and lack of spaces matter. The
// offset is the largest 64-bit unsigned value, which a signed integer or a double could not carry
// exactly. It also exceeds the image size: reading a frame does not compare the two,
// check_native_stack does.
constexpr const char* kFrame =
    R"({"frame_index":0,"image_index":3,"module":"vesperlyn_app","module_category":"app",)"
    R"("image_uuid":"4C4C4453-5555-3144-A1B2-C3D4E5F60718","image_arch":"x86_64",)"
    R"("image_offset":18446744073709551615,"image_size":4096})";

const NativeFrame kExpected{
    0,   3, "vesperlyn_app", "app", "4C4C4453-5555-3144-A1B2-C3D4E5F60718", "x86_64", 18446744073709551615ull,
    4096};

TEST(NativeFrameRecord, ReadsTheEightMembersAndWritesThemInDeclaredOrder) {
  EXPECT_EQ(read_native_frame(json(kFrame)), kExpected);
  EXPECT_EQ(core::json::write_compact(write_native_frame(kExpected)), kFrame);
  // The same frame as a bare array, where position alone tells the members apart.
  EXPECT_EQ(read_native_frame(json(R"([0,3,"vesperlyn_app","app","4C4C4453-5555-3144-A1B2-C3D4E5F60718",)"
                                   R"("x86_64",18446744073709551615,4096])")),
            kExpected);
}

TEST(NativeFrameRecord, RefusesExtraKeysAndMissingOnes) {
  // Each refusal starts from a fresh copy of the valid frame, so a single change accounts for the
  // error.
  auto v = json(kFrame);
  v["thread"] = 1;
  auto extra = read_native_frame(v);
  ASSERT_FALSE(extra);
  EXPECT_EQ(
      extra.error().message,
      "unknown field `thread`, expected one of `frame_index`, `image_index`, `module`, `module_category`, "
      "`image_uuid`, `image_arch`, `image_offset`, `image_size`");
  auto lacking = json(kFrame);
  lacking.erase("image_size");
  auto missing = read_native_frame(lacking);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `image_size`");
  // The key is present here, so the message concerns the value's range.
  auto negative = json(kFrame);
  negative["image_index"] = -1;
  EXPECT_EQ(read_native_frame(negative).error().message, "invalid value: integer `-1`, expected u64");
  // A short array is refused by its length, before any member is reported missing.
  EXPECT_EQ(read_native_frame(json("[0,3]")).error().message,
            "invalid length 2, expected struct NativeFrame with 8 elements");
  EXPECT_EQ(read_native_frame(json(R"("frame")")).error().message,
            "invalid type: string \"frame\", expected struct NativeFrame");
}

}  // namespace
}  // namespace crash_metadata

// Fixed-length arrays, file-system paths and 32-bit floats as record members.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/record.h"
#include "testing/record_errors.h"

namespace record_ext_test {

namespace cj = core::json;

namespace {

struct Fixed {
  std::optional<std::array<uint8_t, 4>> id;
  std::filesystem::path path;
  std::vector<float> values;
  static const cj::Schema<Fixed>& schema() {
    static const auto s = cj::Schema<Fixed>("Fixed")
                              .field(cj::optional("id", &Fixed::id))
                              .field(cj::defaulted("path", &Fixed::path))
                              .field(cj::defaulted("values", &Fixed::values));
    return s;
  }
};

std::string read_error(std::string_view text) { return vtest::error_text(cj::from_text<Fixed>(text)); }

TEST(RecordFixedArray, ReadsExactlyNElements) {
  auto f = cj::from_text<Fixed>(R"({"id":[0,1,254,255]})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(*f->id, (std::array<uint8_t, 4>{0, 1, 254, 255}));
  EXPECT_EQ(cj::to_text(*f), R"({"id":[0,1,254,255],"path":"","values":[]})");
  // null leaves the optional empty rather than failing as an array of the wrong length.
  EXPECT_FALSE(cj::from_text<Fixed>(R"({"id":null})")->id);

  // Columns count from 1 and mark where reading stopped. For [] that is the closing bracket at
  // column 8, for 256 its last digit at column 16. With five elements the array already has its
  // four, so the fifth, at column 16, counts as trailing text.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":[]})", "invalid length 0, expected an array of length 4 at line 1 column 8"},
      {R"({"id":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 13"},
      {R"({"id":[1,2,3,4,5]})", "trailing characters at line 1 column 16"},
      {R"({"id":[1,2,3,256]})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"({"id":{}})", "invalid type: map, expected an array of length 4 at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(RecordPath, IsItsText) {
  auto f = cj::from_text<Fixed>(R"({"path":"/home/u/R\u00e9corder"})");
  ASSERT_TRUE(f) << f.error().message;
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the c of corder is one.
  EXPECT_EQ(f->path, std::filesystem::path("/home/u/R\xc3\xa9" "corder"));
  EXPECT_EQ(cj::to_text(*f), "{\"id\":null,\"path\":\"/home/u/R\xc3\xa9" "corder\",\"values\":[]}");
  EXPECT_EQ(read_error(R"({"path":1})"), "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(RecordFloat, WritesTheShortestFormOfTheThirtyTwoBitValue) {
  Fixed f;
  // Digits are chosen for the float, not for the double it widens to: 0.1f gives 0.1 rather than
  // 0.10000000149011612, and a third needs only 0.33333334.
  f.values = {0.1f, 1.0f / 3.0f, 3.0f, -0.0f, 1e-7f, std::numeric_limits<float>::max(),
              std::numeric_limits<float>::denorm_min()};
  EXPECT_EQ(cj::to_text(f),
            R"({"id":null,"path":"","values":[0.1,0.33333334,3.0,-0.0,1e-7,3.4028235e38,1e-45]})");
  auto back = cj::from_text<Fixed>(cj::to_text(f));
  ASSERT_TRUE(back);
  // Vector equality takes -0.0 and 0.0 as equal, so the sign of zero is pinned by the text
  // compared above.
  EXPECT_EQ(back->values, f.values);
}

TEST(RecordFloat, ValuesBeyondTheRangeBecomeInfinities) {
  // The largest float is about 3.40282347e38 and the rounding limit above it about 3.40282357e38.
  // So 3.40282356e38 still rounds down to the maximum, 3.4028236e38 goes to infinity, and 1e-50,
  // far below the smallest subnormal of about 1.4e-45, becomes zero.
  auto f = cj::from_text<Fixed>(R"({"values":[1e39,-1e39,3.4028235e38,3.40282356e38,3.4028236e38,1e-50]})");
  ASSERT_TRUE(f) << f.error().message;
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(f->values, (std::vector<float>{inf, -inf, max, max, inf, 0.0f}));
  EXPECT_EQ(read_error(R"({"values":[null]})"), "invalid type: null, expected f32 at line 1 column 15");
}

}  // namespace

}  // namespace record_ext_test

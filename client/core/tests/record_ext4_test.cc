// Non-finite floats in the value tree, key recognition from a schema, and the writer forms that
// append to a caller's buffer (compact, and indented at the caller's depth and unit).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace cj = core::json;

namespace {

// Declaration order in the schema fixes the order of keys in the text, the positions index_of
// returns and the list in the unknown-field message, so moving a field changes what the tests
// below expect.
struct Point {
  double x = 0;
  float y = 0;
  std::vector<uint64_t> tags;
  std::optional<std::string> note;
  static const cj::Schema<Point>& schema() {
    static const auto s = cj::Schema<Point>("Point")
                              .field(cj::required("x", &Point::x))
                              .field(cj::required("y", &Point::y))
                              .field(cj::defaulted("tags", &Point::tags))
                              .field(cj::optional("note", &Point::note));
    return s;
  }
};

TEST(RecordNonFinite, IsNullInTextAndInTheValueTree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One non-finite value of each width: a quiet NaN in the double and minus infinity in the float.
  // JSON has no spelling for either, so both become null.
  const Point p{nan, -std::numeric_limits<float>::infinity(), {}, std::nullopt};
  EXPECT_EQ(cj::to_text(p), R"({"x":null,"y":null,"tags":[],"note":null})");
  const cj::Value v = cj::to_value(p);
  EXPECT_TRUE(v.at("x").is_null());
  EXPECT_TRUE(v.at("y").is_null());
  const cj::Ordered o = cj::to_ordered_value(Point{std::numeric_limits<double>::infinity(), 1.5f, {}, {}});
  EXPECT_TRUE(o.at("x").is_null());
  EXPECT_EQ(o.at("y").get<double>(), 1.5);
}

TEST(RecordKeyRecognition, GivesDeclaredPositionsAndTheUnknownFieldText) {
  const auto& s = Point::schema();
  EXPECT_EQ(s.index_of("x"), 0u);
  EXPECT_EQ(s.index_of("note"), 3u);
  // Keys are matched with their case, so X is not taken for x.
  EXPECT_EQ(s.index_of("X"), std::nullopt);
  EXPECT_EQ(s.unknown_field_message("X"), "unknown field `X`, expected one of `x`, `y`, `tags`, `note`");
}

TEST(RecordAppendWriters, CompactAndIndentedAtTheCallersDepth) {
  // The tag is 2^64 - 1, which a double can't hold exactly; it has to stay an unsigned integer to
  // keep its last digits.
  const Point p{1, 2, {18446744073709551615ull}, "n"};
  std::string out = "[";
  cj::append_text(out, p);
  out += ",";
  cj::append_text(out, std::vector<Point>{});
  out += "]";
  EXPECT_EQ(out, R"([{"x":1.0,"y":2.0,"tags":[18446744073709551615],"note":"n"},[]])");

  std::string doc = "{\n  \"points\": ";
  // Depth 1 says that the caller's own line sits one level in. The opening bracket follows the
  // text already in doc, the elements go to depth 2 (four spaces) and the closing bracket returns
  // to depth 1.
  cj::append_pretty_text(doc, std::vector<Point>{p}, 1);
  doc += "\n}";
  EXPECT_EQ(doc, R"({
  "points": [
    {
      "x": 1.0,
      "y": 2.0,
      "tags": [
        18446744073709551615
      ],
      "note": "n"
    }
  ]
})");

  std::string tabbed;
  // An empty list stays [] on one line, with no break between its brackets.
  cj::append_pretty_text(tabbed, Point{0.5, 0, {}, {}}, 0, "\t");
  EXPECT_EQ(tabbed, "{\n\t\"x\": 0.5,\n\t\"y\": 0.0,\n\t\"tags\": [],\n\t\"note\": null\n}");
  // At depth 0 with two spaces the indented form is the pretty text.
  std::string pretty;
  cj::append_pretty_text(pretty, p);
  EXPECT_EQ(pretty, cj::to_pretty_text(p));
}

}  // namespace

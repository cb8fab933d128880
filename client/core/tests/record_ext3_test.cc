// Flattened member records, tagged unit variants, UUID members and the array form of optional
// members.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/record.h"
#include "core/record_uuid.h"
#include "testing/record_errors.h"

namespace cj = core::json;

namespace {

// The schema default for count, 9, differs from the member's initial 0, so a test can tell that an
// absent member was filled in by the schema.
struct Inner {
  bool flag = false;
  uint32_t count = 0;
  std::optional<std::string> note;
  static const cj::Schema<Inner>& schema() {
    static const auto s = cj::Schema<Inner>("Inner")
                              .field(cj::defaulted("flag", &Inner::flag))
                              .field(cj::defaulted("count", &Inner::count, 9u))
                              .field(cj::optional("note", &Inner::note));
    return s;
  }
};

// The flattened field stands between id and size, and that place decides where the inner members
// appear in written text. The inner record has no key of its own.
struct Outer {
  std::string id;
  Inner inner;
  uint64_t size = 0;
  static const cj::Schema<Outer>& schema() {
    static const auto s = cj::Schema<Outer>("Outer")
                              .field(cj::required("id", &Outer::id))
                              .field(cj::flattened(&Outer::inner))
                              .field(cj::required("size", &Outer::size));
    return s;
  }
};

enum class Mode { Plain, Tagged };
enum class Word { Only };

}  // namespace

// A specialization must be declared in a namespace that encloses the template, which the unnamed
// namespace does not, so that one is closed here and opened again below. It must also come before
// the schema that first uses the enumeration.
template <>
struct core::json::EnumNames<Mode> {
  // This flag lets the reader take {"Tagged":null} as well as "Tagged". Word leaves it out and so
  // accepts text alone.
  static constexpr bool object_form = true;
  static constexpr std::pair<Mode, std::string_view> names[] = {{Mode::Plain, "Plain"}, {Mode::Tagged, "Tagged"}};
};

template <>
struct core::json::EnumNames<Word> {
  static constexpr std::pair<Word, std::string_view> names[] = {{Word::Only, "Only"}};
};

namespace {

// Only mode is required, so the error cases can give just the member they are about.
struct Holder {
  Mode mode = Mode::Plain;
  std::optional<Word> word;
  core::Uuid uuid;
  static const cj::Schema<Holder>& schema() {
    static const auto s = cj::Schema<Holder>("Holder")
                              .field(cj::required("mode", &Holder::mode))
                              .field(cj::optional("word", &Holder::word))
                              .field(cj::defaulted("uuid", &Holder::uuid));
    return s;
  }
};

// In the array form a member is found by its position in the schema: a is element 0, b is 1 and c
// is 2.
struct Pair {
  std::string a;
  std::optional<std::string> b;
  std::string c;
  static const cj::Schema<Pair>& schema() {
    static const auto s = cj::Schema<Pair>("Pair")
                              .field(cj::required("a", &Pair::a))
                              .field(cj::optional("b", &Pair::b))
                              .field(cj::defaulted("c", &Pair::c, std::string("dflt")))
                              .allow_array_form();
    return s;
  }
};

template <class T>
std::string ext3_read_error(std::string_view text) { return vtest::error_text(cj::from_text<T>(text)); }

TEST(FlattenedRecord, MembersSitInTheOuterObjectAtTheFieldsPlace) {
  // The members come out of schema order, and x belongs to neither record. It is skipped whatever
  // its value, and its second appearance is no duplicate error.
  auto o = cj::from_text<Outer>(R"({"size":3,"note":"n","x":[1,{"y":2}],"count":4,"id":"a","x":null})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->inner.count, 4u);
  EXPECT_EQ(o->inner.note, "n");
  EXPECT_FALSE(o->inner.flag);
  EXPECT_EQ(cj::to_text(*o), R"({"id":"a","flag":false,"count":4,"note":"n","size":3})");
  EXPECT_EQ(cj::to_pretty_text(*o),
            "{\n  \"id\": \"a\",\n  \"flag\": false,\n  \"count\": 4,\n  \"note\": \"n\",\n  \"size\": 3\n}");
  // The tree form gives its keys in alphabetical order, unlike the streamed text above, which
  // follows the schema.
  EXPECT_EQ(cj::write_compact(cj::to_value(*o)), R"({"count":4,"flag":false,"id":"a","note":"n","size":3})");

  auto defaults = cj::from_text<Outer>(R"({"id":"a","size":1})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->inner.count, 9u);
}

// The column tells when a member was checked. A repeated id fails at once, at column 14 where the
// second key ends. A wrong flag is set aside and fails only once the whole object is read:
// {"id":"a","flag":1,"size":1} has 28 characters, hence column 28. Both -1 and 4294967296 are
// integers outside the u32 range and so an invalid value, while 1.5 is an invalid type.
TEST(FlattenedRecord, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // Own members first: required check before the flattened record is looked at.
      {R"({"flag":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","id":"b","size":1})", "duplicate field `id` at line 1 column 14"},
      // Flattened members: errors at the closing brace of the object.
      {R"({"id":"a","flag":true,"flag":true,"size":1})", "duplicate field `flag` at line 1 column 43"},
      {R"({"id":"a","flag":1,"size":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"id":"a","count":-1,"size":1})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"id":"a","count":1.5,"size":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      {R"({"id":"a","count":4294967296,"size":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"id":"a","note":5,"size":1})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      // Set-aside values must still be well-formed JSON.
      {R"({"id":"a","x":[1,],"size":1})", "trailing comma at line 1 column 18"},
      {R"([ "a", 1 ])", "invalid type: sequence, expected struct Outer at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ext3_read_error<Outer>(c.text), c.error) << c.text;
  // An explicit null for an optional member of the flattened record is "no value".
  auto o = cj::from_text<Outer>(R"({"id":"a","note":null,"size":1})");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->inner.note);
}

TEST(TaggedVariant, ReadsTheTextAndTheObjectFormWritesTheText) {
  auto h = cj::from_text<Holder>(R"({"mode":{"Tagged":null}})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->mode, Mode::Tagged);
  // The object form is not kept on writing. An empty optional is written as null and an unset UUID
  // as zeros, since neither field is declared with an omit rule.
  EXPECT_EQ(cj::to_text(*h), R"({"mode":"Tagged","word":null,"uuid":"00000000-0000-0000-0000-000000000000"})");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"mode":"tagged"})", "unknown variant `tagged`, expected `Plain` or `Tagged` at line 1 column 16"},
      {R"({"mode":{"Other":null}})", "unknown variant `Other`, expected `Plain` or `Tagged` at line 1 column 16"},
      {R"({"mode":{"Plain":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      // Enumerations without the flag keep to the text form.
      {R"({"mode":"Plain","word":{"Only":null}})", "invalid type: map, expected variant identifier at line 1 column 23"},
  };
  // An unknown name is reported where its string ends, which is column 16 both for the plain text
  // "tagged" and for the key "Other". A map given for word is refused at column 23, just before
  // its opening brace.
  for (const auto& c : cases) EXPECT_EQ(ext3_read_error<Holder>(c.text), c.error) << c.text;
}

TEST(UuidMember, ParsesAnyFormWritesLowerCaseAndExplainsRefusals) {
  // Braces and capitals are accepted on input, but the written form is lower case with hyphens and
  // no braces.
  auto h = cj::from_text<Holder>(R"({"mode":"Plain","uuid":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->uuid.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // In these messages groups are numbered from 0 and characters from 1, so the bad last letter of
  // a 36-character text is at 36.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
  };
  for (const auto& c : cases) {
    // The text before the UUID takes 24 characters, its opening quote included, and the error is
    // placed at the closing quote. That gives 25 plus the length: column 25 for the empty text, 61
    // for one of 36 characters.
    EXPECT_EQ(ext3_read_error<Holder>(R"({"mode":"Plain","uuid":")" + c.text + "\"}"),
              c.error + " at line 1 column " + std::to_string(25 + c.text.size()))
        << c.text;
  }
  EXPECT_EQ(ext3_read_error<Holder>(R"({"mode":"Plain","uuid":7})"),
            "invalid type: integer `7`, expected a formatted UUID string at line 1 column 24");
}

TEST(ArrayForm, OptionalMembersMustBePresentDefaultedOnesMayBeLeftOff) {
  // Two elements are enough because c is defaulted, but b needs its null to hold the place.
  auto p = cj::from_text<Pair>(R"(["x",null])");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->c, "dflt");
  // Leaving b off is a length error, found at the closing bracket in column 5. The expected count
  // is still 3, with the defaulted member included.
  EXPECT_EQ(ext3_read_error<Pair>(R"(["x"])"), "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
}

}  // namespace

// Records stream their text straight from the field table. Every text must be byte for byte what
// the writers make of the record's ordered tree: compact, pretty, and indented at any depth and
// unit. The records cover every codec and schema feature, and the values the edges of each.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/record_uuid.h"
#include "token_record.h"

namespace cj = core::json;

namespace {

enum class StreamColor { Red, Dark };
enum class StreamMode { Plain, Tagged };

// A type whose codec (written outside the record header) only builds a tree.
struct Celsius {
  double degrees = 0;
};

}  // namespace

// The specializations can't stand inside the unnamed namespace, which is why it is closed above
// and opened again below. They must also come before the first schema that uses these types, or
// the primary templates would be instantiated instead.
template <>
struct core::json::EnumNames<StreamColor> {
  // The written name is independent of the enumerator: Dark is written as dark_blue.
  static constexpr std::pair<StreamColor, std::string_view> names[] = {{StreamColor::Red, "red"}, {StreamColor::Dark, "dark_blue"}};
};

template <>
struct core::json::EnumNames<StreamMode> {
  // Set for this enum and not for StreamColor, so that the two between them cover a names table
  // with the flag and one without.
  static constexpr bool object_form = true;
  static constexpr std::pair<StreamMode, std::string_view> names[] = {{StreamMode::Plain, "Plain"}, {StreamMode::Tagged, "Tagged"}};
};

template <>
struct core::json::Codec<Celsius> {
  static std::string expected() { return "a temperature"; }
  static Result<Celsius> read(Reader& r) { return Celsius{TRY(r.number("f64"))}; }
  // Wraps the number in an object, so Celsius{-40} becomes a member c beside a unit, while read
  // takes a bare number; the tests here only write this type. The degree sign's literal ends
  // before the C because C is a hex digit and would be drawn into the escape.
  static Ordered write(const Celsius& c) { return Ordered{{"c", c.degrees}, {"unit", "\xc2\xb0" "C"}}; }
};

namespace {

using core_test::Token;

// The note depends on another member: with count 0 it is left out even when it holds a text, and
// with any other count an empty note is written as null. A default StreamInner therefore writes
// only flag and count.
struct StreamInner {
  bool flag = false;
  uint32_t count = 0;
  std::optional<std::string> note;
  static const cj::Schema<StreamInner>& schema() {
    static const auto s = cj::Schema<StreamInner>("StreamInner")
                              .field(cj::defaulted("flag", &StreamInner::flag))
                              .field(cj::defaulted("count", &StreamInner::count, 9u))
                              .field(cj::optional("note", &StreamInner::note).omit_if([](const StreamInner& i) {
                                return i.count == 0;
                              }));
    return s;
  }
};

// A flattened record that flattens another in turn.
struct Middle {
  std::string label;
  StreamInner inner;
  static const cj::Schema<Middle>& schema() {
    // The flattened record is declared first although the struct holds label first, so the keys
    // come out as flag, count, note, label. Brace initialization still follows the struct: label,
    // then inner.
    static const auto s = cj::Schema<Middle>("Middle")
                              .field(cj::flattened(&Middle::inner))
                              .field(cj::required("label", &Middle::label));
    return s;
  }
};

// full() fills this struct by position in one braced list, so the order of the members matters
// there as well as the order of the schema.
struct Scalars {
  std::string s;
  bool b = false;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  float f = 0;
  std::filesystem::path path;
  static const cj::Schema<Scalars>& schema() {
    static const auto s = cj::Schema<Scalars>("Scalars")
                              .field(cj::required("s", &Scalars::s))
                              .field(cj::required("b", &Scalars::b))
                              .field(cj::required("u8", &Scalars::u8))
                              .field(cj::required("u16", &Scalars::u16))
                              .field(cj::required("u32", &Scalars::u32))
                              .field(cj::required("u64", &Scalars::u64))
                              .field(cj::required("i8", &Scalars::i8))
                              .field(cj::required("i16", &Scalars::i16))
                              .field(cj::required("i32", &Scalars::i32))
                              .field(cj::required("i64", &Scalars::i64))
                              .field(cj::required("d", &Scalars::d))
                              .field(cj::required("f", &Scalars::f))
                              .field(cj::defaulted("path", &Scalars::path));
    return s;
  }
};

// Holds each kind of value in more than one setting: alone, in an optional, in a list, in a map or
// in a nested record. A codec added to the record header is covered here by a member, a schema
// line and a value in full().
struct Everything {
  Scalars scalars;
  std::optional<Scalars> maybe_scalars;
  std::array<uint8_t, 4> id{};
  std::optional<std::array<uint8_t, 4>> maybe_id;
  std::vector<std::string> words;
  std::vector<std::optional<double>> samples;
  std::vector<float> floats;
  std::map<std::string, double> weights;
  std::map<std::string, std::vector<Token>> by_speaker;
  std::map<std::string, std::optional<StreamMode>> modes;
  // Has two distinct empty states, no outer value and an outer value that is itself empty. The
  // cases below try both, besides the -7 that full() sets.
  std::optional<std::optional<int32_t>> twice_optional;
  std::optional<std::vector<std::optional<std::string>>> nested_optionals;
  cj::Value extra;
  StreamColor color = StreamColor::Red;
  StreamMode mode = StreamMode::Plain;
  core::Uuid uuid;
  std::vector<Token> tokens;
  Middle middle;
  uint64_t size = 0;
  Celsius temperature;
  std::vector<Celsius> readings;
  std::optional<Celsius> maybe_reading;
  std::vector<std::vector<StreamInner>> grid;
  bool odd_key = false;
  static const cj::Schema<Everything>& schema() {
    static const auto s =
        cj::Schema<Everything>("Everything")
            .field(cj::required("scalars", &Everything::scalars))
            .field(cj::optional("maybe_scalars", &Everything::maybe_scalars))
            .field(cj::required("id", &Everything::id))
            .field(cj::optional("maybe_id", &Everything::maybe_id))
            .field(cj::defaulted("words", &Everything::words))
            .field(cj::defaulted("samples", &Everything::samples))
            .field(cj::defaulted("floats", &Everything::floats))
            .field(cj::defaulted("weights", &Everything::weights))
            .field(cj::defaulted("by_speaker", &Everything::by_speaker))
            .field(cj::defaulted("modes", &Everything::modes))
            .field(cj::defaulted("twice_optional", &Everything::twice_optional))
            .field(cj::optional("nested_optionals", &Everything::nested_optionals))
            .field(cj::defaulted("extra", &Everything::extra))
            .field(cj::defaulted("color", &Everything::color, StreamColor::Red))
            .field(cj::required("mode", &Everything::mode))
            .field(cj::defaulted("uuid", &Everything::uuid))
            .field(cj::defaulted("tokens", &Everything::tokens).omit_if([](const Everything& e) {
              // Looks at the whole record, not just the field, so omission can depend on any
              // member; here an empty token list drops its key altogether instead of writing [].
              return e.tokens.empty();
            }))
            .field(cj::flattened(&Everything::middle))
            .field(cj::required("size", &Everything::size))
            .field(cj::required("temperature", &Everything::temperature))
            .field(cj::defaulted("readings", &Everything::readings))
            .field(cj::optional("maybe_reading", &Everything::maybe_reading))
            .field(cj::defaulted("grid", &Everything::grid))
            .field(cj::defaulted("key \"to\" \\ escape\t\xff\xe2\x80\xa8", &Everything::odd_key));
    return s;
  }
};

// Has no fields at all, so a writer has to close the braces without ever having reached a first
// member.
struct Empty {
  static const cj::Schema<Empty>& schema() {
    static const auto s = cj::Schema<Empty>("Empty");
    return s;
  }
};

// Every member left out.
struct AllOmitted {
  // The fields exist but none is written, so commas and line breaks can't be decided by a field's
  // position in the table; they depend on whether a member has really been written before. The
  // result has to be plain {}.
  std::string a;
  StreamInner inner;
  static const cj::Schema<AllOmitted>& schema() {
    static const auto s = cj::Schema<AllOmitted>("AllOmitted")
                              .field(cj::required("a", &AllOmitted::a).omit_if([](const AllOmitted&) { return true; }))
                              .field(cj::flattened(&AllOmitted::inner).omit_if([](const AllOmitted&) { return true; }));
    return s;
  }
};

// Fields whose tree writer was replaced by hand (as records that always write a fixed version
// do): the record still streams, those fields from their trees.
struct HandWritten {
  // Backs two keys, version and tail. The first has its writer replaced and the second does not,
  // so the output shows both the fixed number and the stored one.
  uint64_t version = 0;
  std::string name;
  static const cj::Schema<HandWritten>& schema() {
    static const auto s = [] {
      // The field is held in a variable so that its write can be replaced before it is moved into
      // the schema. The enclosing lambda runs once, when the static is first initialized.
      auto version_field = cj::required("version", &HandWritten::version);
      version_field.write = [](const HandWritten&) -> std::optional<cj::Ordered> { return cj::Ordered(2u); };
      auto name_field = cj::required("name", &HandWritten::name);
      name_field.write = [](const HandWritten& h) -> std::optional<cj::Ordered> {
        // No value means the member is left out, key included; it is not written as null.
        if (h.name.empty()) return std::nullopt;
        // A braced list of pairs that start with a string becomes an object, while the inner list
        // of bare numbers becomes an array. That gives this field a nested tree with a positive, a
        // negative and a fractional number.
        return cj::Ordered{{"full", h.name}, {"list", {1, -2, 0.5}}};
      };
      return cj::Schema<HandWritten>("HandWritten")
          .field(std::move(version_field))
          .field(std::move(name_field))
          .field(cj::defaulted("tail", &HandWritten::version));
    }();
    return s;
  }
};

// Records only the tree can write.
struct WithExtra {
  // The write_extra function receives the record's ordered tree after the fields are in it and may
  // change members already there. Text that has been streamed can't be taken back, so such a
  // record has to be built as a tree first.
  std::string a;
  uint32_t n = 0;
  static const cj::Schema<WithExtra>& schema() {
    static const auto s = cj::Schema<WithExtra>("WithExtra")
                              .field(cj::required("a", &WithExtra::a))
                              .field(cj::required("n", &WithExtra::n))
                              .write_extra([](const WithExtra& w, cj::Ordered& o) {
                                o["a"] = w.a + "!";  // replaces in place
                                // A new key goes to the end of the record, and z stays ahead of y
                                // because the ordered tree keeps insertion order.
                                o["extra"] = {{"z", nullptr}, {"y", w.n}};
                              });
    return s;
  }
};

// The outer key extra meets the one that the flattened record's write_extra adds. No field table
// lists that second key, so the clash can't be found from the declared names alone.
struct FlattensExtra {
  std::string extra;
  WithExtra inner;
  static const cj::Schema<FlattensExtra>& schema() {
    static const auto s = cj::Schema<FlattensExtra>("FlattensExtra")
                              .field(cj::required("extra", &FlattensExtra::extra))
                              .field(cj::flattened(&FlattensExtra::inner));
    return s;
  }
};

// Two fields share the key a, with b between them. In a tree the later value replaces the earlier
// one in its first position, which a writer going straight through the table can't do: it would
// write a twice.
struct RepeatedKey {
  std::string first;
  uint32_t second = 0;
  bool third = false;
  static const cj::Schema<RepeatedKey>& schema() {
    static const auto s = cj::Schema<RepeatedKey>("RepeatedKey")
                              .field(cj::required("a", &RepeatedKey::first))
                              .field(cj::required("b", &RepeatedKey::third))
                              .field(cj::required("a", &RepeatedKey::second));
    return s;
  }
};

// The repeated key lies two levels down: count is a field here and also in the StreamInner that
// Middle flattens. Finding it means comparing against the keys a flattened member brings in, not
// just this schema's own fields.
struct CollidesWithFlattened {
  uint32_t count = 0;
  Middle middle;
  static const cj::Schema<CollidesWithFlattened>& schema() {
    static const auto s = cj::Schema<CollidesWithFlattened>("CollidesWithFlattened")
                              .field(cj::required("count", &CollidesWithFlattened::count))
                              .field(cj::flattened(&CollidesWithFlattened::middle));
    return s;
  }
};

// A hand-written writer has a different effect on a flattened field than on a keyed one.
// HandWritten's trees sit under keys the schema knows, but here the tree supplies the keys
// themselves, and one of them, id, replaces the member written before it.
struct HandFlattened {
  std::string id;
  StreamInner inner;
  static const cj::Schema<HandFlattened>& schema() {
    static const auto s = [] {
      auto inner_field = cj::flattened(&HandFlattened::inner);
      inner_field.write = [](const HandFlattened& h) -> std::optional<cj::Ordered> {
        return cj::Ordered{{"id", h.id + "?"}, {"count", h.inner.count}};
      };
      return cj::Schema<HandFlattened>("HandFlattened")
          .field(cj::required("id", &HandFlattened::id))
          .field(std::move(inner_field));
    }();
    return s;
  }
};

// A streaming record holding tree-only ones as values.
struct HoldsTreeOnly {
  // Each tree-only record sits under a key of its own, so whatever its tree does stays within that
  // value. This record's own keys remain fixed, and it can still stream.
  WithExtra one;
  std::vector<WithExtra> many;
  std::optional<RepeatedKey> repeated;
  std::map<std::string, FlattensExtra> by_name;
  static const cj::Schema<HoldsTreeOnly>& schema() {
    static const auto s = cj::Schema<HoldsTreeOnly>("HoldsTreeOnly")
                              .field(cj::required("one", &HoldsTreeOnly::one))
                              .field(cj::defaulted("many", &HoldsTreeOnly::many))
                              .field(cj::optional("repeated", &HoldsTreeOnly::repeated))
                              .field(cj::defaulted("by_name", &HoldsTreeOnly::by_name));
    return s;
  }
};

// write_pretty's text laid out again `depth` levels deep with `unit` per level: its lines start
// with two spaces per level, and no text holds a raw line break.
std::string relaid(const std::string& pretty, size_t depth, std::string_view unit) {
  std::string out;
  size_t i = 0;
  while (i < pretty.size()) {
    const char c = pretty[i++];
    out.push_back(c);
    // Only spaces directly after a line break are layout. Spaces inside strings are copied, and a
    // line feed in a string is written as an escape, so it never gets here as a raw break.
    if (c != '\n') continue;
    size_t spaces = 0;
    for (; i < pretty.size() && pretty[i] == ' '; ++i) ++spaces;
    for (size_t level = 0; level < depth + spaces / 2; ++level) out.append(unit);
  }
  return out;
}

// Every text must be what the writers make of the record's tree.
template <class T>
void expect_tree_bytes(const T& v, const std::string& label) {
  // The reference for all comparisons. It is built once from the codec, and the compact, pretty
  // and indented texts are all derived from this one tree.
  const cj::Ordered tree = cj::Codec<T>::write(v);
  const std::string pretty = cj::write_pretty(tree);
  EXPECT_EQ(cj::to_text(v), cj::write_compact(tree)) << label;
  EXPECT_EQ(cj::to_pretty_text(v), pretty) << label;
  // The text already in the buffer must survive, so the append forms are given a buffer that isn't
  // empty.
  std::string appended = "[0,";
  cj::append_text(appended, v);
  EXPECT_EQ(appended, "[0," + cj::write_compact(tree)) << label;
  // Depth 0 with two spaces has to reproduce the pretty text unchanged. The empty unit leaves line
  // breaks without indentation, and depth 9 with four spaces starts at 36 columns, which needs
  // more than a short run of padding.
  const struct {
    size_t depth;
    std::string_view unit;
  } layouts[] = {{0, "  "}, {1, "  "}, {3, "\t"}, {2, ""}, {9, "    "}};
  for (const auto& l : layouts) {
    const std::string prefix = "{\"k\": ";
    std::string streamed = prefix, from_tree = prefix;
    cj::append_pretty_text(streamed, v, l.depth, l.unit);
    cj::append_indented(from_tree, tree, l.depth, l.unit);
    // relaid works from the pretty text alone and shares nothing with the indenting writers, so
    // this catches an error that both of them might have in common. The next comparison then ties
    // the tree writer to the same bytes.
    EXPECT_EQ(streamed, prefix + relaid(pretty, l.depth, l.unit)) << label << " at depth " << l.depth;
    EXPECT_EQ(from_tree, streamed) << label << " at depth " << l.depth;
  }
}

// Covers what must be escaped, what may pass through, and byte sequences that are not valid UTF-8.
// The one with a NUL is built with its length of 10, since a plain literal would end at the zero
// byte.
const std::string kStrings[] = {
    "",
    "plain",
    std::string("nul\0inside", 10),
    "\x01\x02\x1f\x7f control",
    "\b\f\n\r\t",
    "quote \" backslash \\ slash /",
    "\xe2\x80\xa8 line and paragraph \xe2\x80\xa9 separators",
    "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\x99 four bytes",
    "\xff lone byte",
    "truncated \xc3",
    "truncated three \xe2\x80",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "beyond U+10FFFF \xf4\x90\x80\x80",
    "continuation \x80\x80 alone",
};

// Includes both zeros, the limits of the type and the non-finite values. 123456789012345678 is
// beyond 2^53, where doubles no longer hold every integer; the nearest one is 123456789012345680,
// so the digits written depend on the formatting.
const double kDoubles[] = {
    0.0,
    -0.0,
    1.0,
    -1.5,
    0.1,
    1.0 / 3.0,
    1e15,
    1e16,
    1e17,
    123456789012345678.0,
    1e-5,
    1e-6,
    1.5e-7,
    -2.5e300,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
};

// 16777217 is 2^24 + 1, the first whole number a float can't hold, so the stored value is
// 16777216.
const float kFloats[] = {
    0.0f,
    -0.0f,
    0.1f,
    1.0f / 3.0f,
    3.0f,
    1e-7f,
    16777217.0f,
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(),
    std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
};

// Gives nearly every member a value that differs from its default, with the integers at the ends
// of their ranges. The tests call it afresh for each case and then change a few members, so one
// case can't affect the next.
Everything full() {
  Everything e;
  e.scalars = {"s", true, 255, 65535, 4294967295u, std::numeric_limits<uint64_t>::max(), -128, -32768,
               std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min(), -0.0, 0.1f, "/tmp/a b"};
  e.maybe_scalars = Scalars{};
  e.maybe_scalars->i64 = std::numeric_limits<int64_t>::max();
  e.id = {0, 1, 254, 255};
  e.maybe_id = std::array<uint8_t, 4>{9, 8, 7, 6};
  e.words = {"a", "", "b"};
  e.samples = {1.0, std::nullopt, std::numeric_limits<double>::quiet_NaN(), -0.0};
  e.floats = {0.5f, -1e30f};
  // A std::map orders its keys, so these come out as the empty key, a, b, whatever the order here.
  e.weights = {{"", 0.0}, {"b", 2.5}, {"a", -1e-9}};
  e.by_speaker = {{"SPEAKER_01", {{"hi", 0.25, 0.5}, {"there", 0.5, 1e20}}}, {"SPEAKER_00", {}}};
  e.modes = {{"x", StreamMode::Tagged}, {"y", std::nullopt}};
  // The inner optional is spelled out so that it becomes the value of the outer one.
  e.twice_optional = std::optional<int32_t>(-7);
  e.nested_optionals = std::vector<std::optional<std::string>>{"x", std::nullopt, ""};
  e.extra = cj::Value::parse(R"({"z":[1,-2,3.5,null,true,{"b":{},"a":[]}],"a":"text","m":18446744073709551615})");
  e.color = StreamColor::Dark;
  e.mode = StreamMode::Tagged;
  e.uuid = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  e.tokens = {{"w", 1, 2}};
  // The count of 3 matters: with 0 the note would be left out and its text never written.
  e.middle = {"label", {true, 3, "note"}};
  e.size = 42;
  e.temperature = {-40};
  // The Celsius codec puts the number into its tree unconverted, so the infinity reaches the tree
  // writers as it is.
  e.readings = {{1.5}, {std::numeric_limits<double>::infinity()}};
  e.maybe_reading = Celsius{0};
  // An empty row, then a row with one record that leaves its note out (count 0) and one that
  // writes it as null (count 1).
  e.grid = {{}, {StreamInner{}, StreamInner{true, 1, std::nullopt}}};
  return e;
}

// The byte comparisons would also pass if everything went through the tree, so this pins which
// route a record takes: a schema has streamed keys only if its text can be written from the field
// table.
TEST(RecordStream, StreamingRecordsAreNotWrittenThroughTheTree) {
  EXPECT_TRUE(Everything::schema().streamed_keys());
  EXPECT_TRUE(Middle::schema().streamed_keys());
  EXPECT_TRUE(HandWritten::schema().streamed_keys());
  EXPECT_TRUE(HoldsTreeOnly::schema().streamed_keys());
  EXPECT_EQ(*Middle::schema().streamed_keys(), (std::vector<std::string>{"flag", "count", "note", "label"}));
  // Only the tree gives their bytes.
  EXPECT_FALSE(WithExtra::schema().streamed_keys());
  EXPECT_FALSE(FlattensExtra::schema().streamed_keys());
  EXPECT_FALSE(RepeatedKey::schema().streamed_keys());
  EXPECT_FALSE(CollidesWithFlattened::schema().streamed_keys());
  EXPECT_FALSE(HandFlattened::schema().streamed_keys());
}

TEST(RecordStream, EveryCodecAndSchemaFeatureWritesTheTreesBytes) {
  const struct {
    const char* name;
    std::function<void(Everything&)> change;
  } cases[] = {
      {"defaults", [](Everything& e) { e = Everything{}; }},
      {"full", [](Everything&) {}},
      {"empty containers",
       [](Everything& e) {
         e.words.clear();
         e.weights.clear();
         e.by_speaker.clear();
         // One empty row, not an empty grid, so the text has an empty list inside a list.
         e.grid = {{}};
         // A list that is present but empty; it must be told apart from an optional without a
         // value.
         e.nested_optionals = std::vector<std::optional<std::string>>{};
         e.extra = cj::Value::object();
       }},
      {"outer optional empty", [](Everything& e) { e.twice_optional.reset(); }},
      {"inner optional empty", [](Everything& e) { e.twice_optional = std::optional<int32_t>(); }},
      {"omitted members",
       [](Everything& e) {
         e.tokens.clear();
         // The note still holds its text, so only the omission rule keeps it out.
         e.middle.inner.count = 0;
       }},
      {"enum outside its names", [](Everything& e) { e.color = static_cast<StreamColor>(7); }},
      {"empty array value", [](Everything& e) { e.extra = cj::Value::array(); }},
      {"discarded and binary values",
       [](Everything& e) {
         // JSON has no syntax for either kind, so this pins only that both routes spell them
         // alike.
         e.extra = cj::Value::array({cj::Value(cj::Value::value_t::discarded), cj::Value::binary({1, 2})});
       }},
  };
  for (const auto& c : cases) {
    Everything e = full();
    c.change(e);
    expect_tree_bytes(e, c.name);
  }
}

TEST(RecordStream, EdgeTextsWriteTheTreesBytes) {
  // Each text goes in as a value, a map key, a path, a member of the free-form tree and a field of
  // a flattened record, since keys and values may be escaped by different code.
  for (const std::string& s : kStrings) {
    Everything e = full();
    e.scalars.s = s;
    e.scalars.path = s;
    e.words = {s, s};
    e.weights = {{s, 1.0}};
    e.modes = {{s, StreamMode::Plain}};
    e.by_speaker = {{s, {{s, 0, 1}}}};
    e.extra = cj::Value{{s, s}, {"k", cj::Value::array({s})}};
    e.middle.label = s;
    e.middle.inner.note = s;
    e.nested_optionals = std::vector<std::optional<std::string>>{s};
    expect_tree_bytes(e, "text " + cj::quote(s));
  }
}

TEST(RecordStream, EdgeNumbersWriteTheTreesBytes) {
  for (double d : kDoubles) {
    Everything e = full();
    e.scalars.d = d;
    e.samples = {d};
    e.weights = {{"w", d}};
    e.extra = cj::Value::array({d});
    // This number passes through a codec that only builds a tree, whereas the ones above belong to
    // members of plain number types.
    e.temperature = {d};
    e.by_speaker = {{"s", {{"t", d, -d}}}};
    expect_tree_bytes(e, "double " + cj::format_double(d));
  }
  for (float f : kFloats) {
    Everything e = full();
    e.scalars.f = f;
    // The negated value adds the other sign, which also turns 0.0 into -0.0.
    e.floats = {f, -f};
    expect_tree_bytes(e, "float " + cj::format_double(static_cast<double>(f)));
  }
  // 2^63 is one more than the largest int64, so a writer that went through a signed type would
  // show it as negative.
  const struct {
    int64_t i64;
    uint64_t u64;
    int8_t i8;
    int32_t i32;
  } integers[] = {
      {0, 0, 0, 0},
      {-1, 1, -1, -1},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), std::numeric_limits<int8_t>::min(),
       std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<int64_t>::max(), uint64_t{1} << 63, std::numeric_limits<int8_t>::max(),
       std::numeric_limits<int32_t>::max()},
  };
  for (const auto& n : integers) {
    Everything e = full();
    e.scalars.i64 = n.i64;
    e.scalars.u64 = n.u64;
    e.scalars.i8 = n.i8;
    e.scalars.i32 = n.i32;
    e.twice_optional = std::optional<int32_t>(n.i32);
    e.size = n.u64;
    expect_tree_bytes(e, "integers " + std::to_string(n.i64));
  }
}

// The same checks for values that are not records at the top: lists, a map, an empty optional, a
// bare string and a bare number.
TEST(RecordStream, ContainersOfRecordsAndScalarsWriteTheTreesBytes) {
  expect_tree_bytes(std::vector<Everything>{}, "no records");
  expect_tree_bytes(std::vector<Everything>{full(), Everything{}}, "records");
  expect_tree_bytes(std::map<std::string, Token>{{"\xff", {"a", 1, 2}}}, "map of records");
  expect_tree_bytes(std::optional<Middle>{}, "no record");
  expect_tree_bytes(Empty{}, "no fields");
  expect_tree_bytes(std::vector<Empty>{{}, {}}, "records without fields");
  expect_tree_bytes(AllOmitted{}, "every member left out");
  expect_tree_bytes(std::vector<AllOmitted>(2), "records with every member left out");
  expect_tree_bytes(std::string("\xe2\x80\xa8"), "a text alone");
  expect_tree_bytes(std::numeric_limits<double>::quiet_NaN(), "NaN alone");
  expect_tree_bytes(Celsius{2}, "a tree-only codec alone");
  EXPECT_EQ(cj::to_text(AllOmitted{}), "{}");
}

TEST(RecordStream, HandWrittenFieldsWriteTheirTrees) {
  expect_tree_bytes(HandWritten{7, "name"}, "with name");
  expect_tree_bytes(HandWritten{7, ""}, "name left out by its tree writer");
  // The stored 7 appears only under tail. The version writer ignores it and gives 2, and the empty
  // name takes its key with it.
  EXPECT_EQ(cj::to_text(HandWritten{7, ""}), R"({"version":2,"tail":7})");
}

TEST(RecordStream, RecordsOnlyTheTreeCanWriteKeepTheTreesBytes) {
  const WithExtra extra{"a", 3};
  expect_tree_bytes(extra, "write_extra");
  EXPECT_EQ(cj::to_text(extra), R"({"a":"a!","n":3,"extra":{"z":null,"y":3}})");
  expect_tree_bytes(FlattensExtra{"outer", extra}, "flattened record with write_extra");
  // The hook's object replaces "outer" but keeps the first position, where the outer field had put
  // the key.
  EXPECT_EQ(cj::to_text(FlattensExtra{"outer", extra}), R"({"extra":{"z":null,"y":3},"a":"a!","n":3})");
  expect_tree_bytes(RepeatedKey{"first", 2, true}, "repeated key");
  // The number from the second a stands where the text first was, ahead of b.
  EXPECT_EQ(cj::to_text(RepeatedKey{"first", 2, true}), R"({"a":2,"b":true})");
  expect_tree_bytes(CollidesWithFlattened{5, {"l", {true, 1, "n"}}}, "key of a flattened member repeated");
  expect_tree_bytes(HandFlattened{"id", {false, 4, "n"}}, "flattened field written by hand");
  // The replaced writer returns no flag or note, so neither appears although inner has both.
  EXPECT_EQ(cj::to_text(HandFlattened{"id", {false, 4, "n"}}), R"({"id":"id?","count":4})");
  // The second element of many is a default WithExtra, so the hook runs once for each element and
  // the results must stay separate.
  const HoldsTreeOnly holds{extra, {extra, {"", 0}}, RepeatedKey{"x", 1, false}, {{"k", {"e", extra}}}};
  expect_tree_bytes(holds, "tree-only records as values");
  expect_tree_bytes(HoldsTreeOnly{}, "tree-only records as values, empty");
}

}  // namespace

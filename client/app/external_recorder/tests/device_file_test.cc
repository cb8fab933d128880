// The recorder's file entries: reading from parsed values, lists, and the written object.
#include "external_recorder/transport/device_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/record.h"
#include "testing/json.h"
#include "testing/record_errors.h"

namespace external_recorder::transport {
namespace {

using vtest::json;

// Gives the error text of a read from an already parsed value, so the messages carry no line or
// column.
std::string read_error(std::string_view text) { return vtest::error_text(read_device_file(json(text))); }

// An absent key and an explicit null both read as nullopt, and a key the record does not know is
// skipped even when its value is nested.
TEST(DeviceFileRecord, SizeAndDurationAreUnknownWhenAbsentOrNull) {
  const DeviceFile expected{"7", "/REC", "a.wav", std::nullopt, std::nullopt};
  EXPECT_EQ(read_device_file(json(R"({"id":"7","directory":"/REC","name":"a.wav"})")), expected);
  EXPECT_EQ(read_device_file(json(R"({"id":"7","directory":"/REC","name":"a.wav","size_bytes":null,
                                      "duration_sec":null,"extra":[1,{"x":2}]})")),
            expected);
  // The keys come in another order, the size is the largest 64-bit value, 2^64 - 1, which must
  // survive without rounding, and the whole number 12 is accepted as a floating-point duration.
  auto full = read_device_file(
      json(R"({"duration_sec":12,"size_bytes":18446744073709551615,"name":"b","directory":"d","id":"i"})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->size_bytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(full->duration_sec, 12.0);
}

// Numbers are not converted to fit: -1 and 1.5 are refused as sizes, and a quoted "3" as a
// duration. An array must have all five elements, although the object form may leave out size and
// duration.
TEST(DeviceFileRecord, RefusesWhatIsNotAFileEntry) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"7","directory":"/REC"})", "missing field `name`"},
      {R"({"id":"7","directory":"/REC","name":"a","size_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"7","directory":"/REC","name":"a","size_bytes":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"7","directory":"/REC","name":"a","duration_sec":"3"})",
       "invalid type: string \"3\", expected f64"},
      {R"({"id":7,"directory":"/REC","name":"a"})", "invalid type: integer `7`, expected a string"},
      {R"("a.wav")", "invalid type: string \"a.wav\", expected struct DeviceFile"},
      {"12", "invalid type: integer `12`, expected struct DeviceFile"},
      {"true", "invalid type: boolean `true`, expected struct DeviceFile"},
      {"null", "invalid type: null, expected struct DeviceFile"},
      {R"(["7","/REC","a"])", "invalid length 3, expected struct DeviceFile with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // From text the record reader also sees a repeated key.
  auto twice = core::json::from_text<DeviceFile>(R"({"id":"7","id":"8","directory":"/REC","name":"a"})");
  ASSERT_FALSE(twice);
  // Column 14 is the closing quote of the second "id" key, so the repeat is reported before its
  // value is read.
  EXPECT_EQ(twice.error().message, "duplicate field `id` at line 1 column 14");
}

// Values are taken by position: id, directory, name, size, duration. An unknown size therefore
// needs a null to hold its place.
TEST(DeviceFileRecord, ArrayFormCarriesAllFiveValues) {
  EXPECT_EQ(read_device_file(json(R"(["7","/REC","a",null,2.5])")),
            (DeviceFile{"7", "/REC", "a", std::nullopt, 2.5}));
}

TEST(DeviceFileList, ReadsEveryElementAndStopsAtTheFirstBadOne) {
  auto list = read_device_files(json(R"([{"id":"1","directory":"d","name":"a"},
                                         {"id":"2","directory":"d","name":"b","size_bytes":5}])"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].size_bytes, 5u);
  // The second element has an id but no directory, and the error names that field. The third lacks
  // even the id, so this message shows that reading ended at the second.
  auto bad = read_device_files(json(R"([{"id":"1","directory":"d","name":"a"},{"id":"2"},{"x":1}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `directory`");
  auto not_list = read_device_files(json(R"({"id":"1"})"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

// JSON has no form for NaN or infinity, so both are written as null and would read back as
// unknown.
TEST(DeviceFileWriter, WritesEveryKeyWithNullForUnknownOrNonFiniteValues) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto v = serialize_device_file({"7", "/REC", "a.wav", std::nullopt, nan});
  EXPECT_TRUE(v.at("duration_sec").is_null());
  EXPECT_EQ(core::json::write_compact(v),
            R"({"directory":"/REC","duration_sec":null,"id":"7","name":"a.wav","size_bytes":null})");
  // The size is 2^35, too large for 32 bits, and must be written in full.
  const DeviceFile known{"7", "/REC", "a.wav", 34359738368ull, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(core::json::write_compact(serialize_device_file(known)),
            R"({"directory":"/REC","duration_sec":null,"id":"7","name":"a.wav","size_bytes":34359738368})");
  // Both optional values are set, and 1.25 is exact in binary, so plain equality is a fair test of
  // the round trip.
  const DeviceFile round{"7", "/REC", "a.wav", 10u, 1.25};
  EXPECT_EQ(read_device_file(serialize_device_file(round)), round);
}

}  // namespace
}  // namespace external_recorder::transport

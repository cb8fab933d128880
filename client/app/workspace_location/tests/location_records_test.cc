// The workspace location file and the owner marker of a chosen workspace folder.
#include <gtest/gtest.h>

#include <string>

#include "core/record.h"
#include "testing/record_errors.h"
#include "workspace_location/location_records.h"

namespace {

using workspace_location::Location;
using workspace_location::Owner;

using vtest::read_error;

// One input and the full error text expected for it; "<ok>" stands for a text that reads without
// error.
struct Case {
  std::string text;
  std::string error;
};

// Columns count from 1 and point at the character where the reader gave up: {"profile":"p"} is 15
// characters long, and the missing schema shows only at its closing brace, column 15. A repeated
// key is refused as soon as the key ends, at column 20, before its value is read.
TEST(OwnerMarker, ReadCases) {
  const Case cases[] = {
      {R"({"profile":"default","schema":2})", "<ok>"},  // a newer schema is the location code's to refuse
      {R"({"schema":1,"profile":"p","created":"2024-01-01"})",
       "unknown field `created`, expected `schema` or `profile` at line 1 column 35"},
      {R"({"schema":"1","profile":"p"})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"profile":"p"})", "missing field `schema` at line 1 column 15"},
      {R"({"schema":1})", "missing field `profile` at line 1 column 12"},
      {R"({"schema":1,"schema":1,"profile":"p"})", "duplicate field `schema` at line 1 column 20"},
      {R"([1,"p"])", "<ok>"},
      {R"([1])", "invalid length 1, expected struct Owner with 2 elements at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Owner>(c.text), c.error) << c.text;
  // Compared as exact text, so a change of key order or spacing shows up here.
  EXPECT_EQ((Owner{.schema_version = 1, .profile = "com.calbrest.vesperlyn"}).to_json(),
            R"({"schema":1,"profile":"com.calbrest.vesperlyn"})");
}

// The parser takes either letter case and any member order; since the id is held as a value, its
// text is made anew in lower case and the members in schema order.
TEST(LocationFile, UpperCaseOperationIdIsWrittenBackInLowerCase) {
  auto l = Location::from_json(
      R"({"directory":"/home/u/Meetings","operation_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","schema":1})");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->operation_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(l->to_json(),
            R"({"schema":1,"operation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","directory":"/home/u/Meetings"})");
  // Reading the written text again must give an equal record, so nothing is lost between the two
  // forms.
  auto again = Location::from_json(l->to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *l);
}

// The id is checked while its value is read, so the error carries the position of that value: 42
// ends at column 29. The last case shows that 32 digits without hyphens are accepted, and that the
// array form follows the schema's order.
TEST(LocationFile, ReadCases) {
  const Case cases[] = {
      {R"({"schema":1,"operation_id":"","directory":"/w"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0 at line 1 column 29"},
      {R"({"schema":1,"operation_id":"not-a-uuid","directory":"/w"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `n` at 1 at line 1 column 39"},
      {R"({"schema":1,"operation_id":42,"directory":"/w"})",
       "invalid type: integer `42`, expected a formatted UUID string at line 1 column 29"},
      {R"({"schema":1,"operation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "missing field `directory` at line 1 column 66"},
      {R"({"operation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `schema` at line 1 column 55"},
      {R"({"schema":"1","operation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","directory":"/w"})",
       "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"schema":1,"profile":"p"})",
       "unknown field `profile`, expected one of `schema`, `operation_id`, `directory` at line 1 column 21"},
      {R"([1,"67e5504410b1426f9247bb680e5fe0c8","/w"])", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Location>(c.text), c.error) << c.text;
}

}  // namespace

/*
 * Pins the exact bytes of the canonical JSON text and of a single member written from an object.
 * Signatures are made over such text, so a change in order, spacing or escaping would break them.
 */
#include "quarrix_config/canonical_json.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace quarrix_config {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(CanonicalJson, SortsKeysByBytesWithoutWhiteSpace) {
  EXPECT_EQ(canonical_json(j(R"({ "values": {"app.telemetry_enabled": false}, "revision": 7, "etag": "e1",
                                  "expires_at": "2030-01-01T00:00:00Z" })")),
            R"({"etag":"e1","expires_at":"2030-01-01T00:00:00Z","revision":7,"values":{"app.telemetry_enabled":false}})");
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before its extension "ab". Control
  // characters are escaped, while é stays as its two UTF-8 bytes.
  EXPECT_EQ(canonical_json(j(R"({"ab":1,"a":[{},[],"x\n\u0001é"],"B":null})")),
            "{\"B\":null,\"a\":[{},[],\"x\\n\\u0001\xC3\xA9\"],\"ab\":1}");
  EXPECT_EQ(canonical_json(j("[-1, 2.5, true]")), "[-1,2.5,true]");
}

TEST(CanonicalMember, WritesTheKeyAndTheCanonicalValue) {
  Value object = j(R"({"k\"ey":{"b":2,"a":1}})");
  EXPECT_EQ(canonical_member(object, "k\"ey"), R"("k\"ey":{"a":1,"b":2})");
}

TEST(CanonicalMember, KeyThatCannotBeWrittenBecomesAnEmptyString) {
  Value object = Value::object();
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  const std::string bad_key = "\xff\xfe";
  object[bad_key] = 1;
  EXPECT_EQ(canonical_member(object, bad_key), R"("":1)");
}

}  // namespace
}  // namespace quarrix_config

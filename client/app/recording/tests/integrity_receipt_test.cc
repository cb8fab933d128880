/*
 * Pins the JSON form and the validity rules of integrity receipts, and the JSON form of the
 * association record. Reading is lenient about unknown members and strict about missing, repeated
 * or mistyped ones, with the exact error text checked. Writing gives one fixed member order, so a
 * text in that order can be read and printed back unchanged. Whether a receipt is valid for a
 * session is a separate step, receipt_valid_for, on a receipt already read or built.
 */
#include <gtest/gtest.h>

#include <string>

#include "recording/integrity_receipt.h"
#include "testing/record_errors.h"

using recording::Association;
using recording::Receipt;

namespace {

using vtest::read_error;

constexpr std::string_view kControls =
    R"({"microphone":"Built-in","microphone_muted":false,"system_audio":true,"output":"default"})";

// Arguments are spliced in unescaped, and rest goes in just before the closing brace, so it must
// start with a comma. With the defaults the text is 77 bytes long, which the error columns build
// on: one extra byte is reported at column 78.
std::string receipt_text(const std::string& session = "a", const std::string& reason = "",
                         const std::string& outcome = "", const std::string& rest = "") {
  return R"({"version":1,"session_id":")" + session + R"(","reason":")" + reason +
         R"(","operation_id":"op-1","outcome":")" + outcome + "\"" + rest + "}";
}

TEST(ReceiptRead, WithoutControlsIsWrittenBackWithNull) {
  auto r = Receipt::from_json(receipt_text("a", "", "", R"(,"note":{"x":[1]})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->controls);
  EXPECT_EQ(r->to_json(), R"({"version":1,"session_id":"a","reason":"","operation_id":"op-1","outcome":"","controls":null})");
}

TEST(ReceiptRead, ControlsRoundTripInDeclaredOrder) {
  auto r = Receipt::from_json(receipt_text(
      "a", "playback_route_change", "confirmed",
      R"(,"controls":{"output":"default","system_audio":true,"extra":0,"microphone_muted":false,"microphone":"Built-in"})"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->controls);
  EXPECT_EQ(r->controls->to_json(), kControls);
  EXPECT_EQ(r->to_json(),
            receipt_text("a", "playback_route_change", "confirmed", ",\"controls\":" + std::string(kControls)));
  // Writing is stable: a second read and write gives the same text.
  EXPECT_EQ(Receipt::from_json(r->to_json())->to_json(), r->to_json());
}

// Type and range errors come up while a value is read, so they win over fields still missing.
// 4294967296 is one above the largest u32. A missing field of the nested controls is reported at
// the inner closing brace: 88 bytes of receipt plus 63 of controls give column 151.
TEST(ReceiptRead, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"session_id":"a","operation_id":"o","outcome":""})", "missing field `version` at line 1 column 50"},
      {R"({"version":1,"session_id":"a","version":1})", "duplicate field `version` at line 1 column 39"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"reason":null})", "invalid type: null, expected a string at line 1 column 14"},
      {receipt_text("a", "", "", R"(,"controls":{"microphone":"m","microphone_muted":false,"system_audio":true})"),
       "missing field `output` at line 1 column 151"},
      {receipt_text("a", "", "", R"(,"controls":"m")"), "invalid type: string \"m\", expected struct Controls at line 1 column 91"},
      {receipt_text() + "x", "trailing characters at line 1 column 78"},
      {"[]", "invalid type: sequence, expected struct Receipt at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Receipt>(c.text), c.error) << c.text;
}

TEST(ReceiptValidity, ChecksLayoutSessionTextsAndDevices) {
  // Leaves version, reason and outcome at their defaults, and the "m", "o" row expects such a
  // receipt to be valid.
  auto with_controls = [](std::string microphone, std::string output) {
    Receipt r;
    r.session_id = "a";
    r.controls = recording::Controls{.microphone = std::move(microphone), .output = std::move(output)};
    return r;
  };
  // Texts with an unknown reason, outcome or version still read as receipts; it is the validity
  // check that refuses them. The device limit is 1024 bytes. The embedded NUL needs the explicit
  // length 3, since a plain literal would end at the first "o".
  struct Case {
    Receipt receipt;
    std::string session;
    bool valid;
  } cases[] = {
      {*Receipt::from_json(receipt_text()), "a", true},
      {*Receipt::from_json(receipt_text()), "b", false},
      {*Receipt::from_json(receipt_text("a", "battery_low")), "a", false},
      {*Receipt::from_json(receipt_text("a", "device_route_changed", "unconfirmed")), "a", true},
      {*Receipt::from_json(receipt_text("a", "", "finished")), "a", false},
      {*Receipt::from_json(R"({"version":2,"session_id":"a","reason":"","operation_id":"","outcome":""})"), "a", false},
      {with_controls("m", "o"), "a", true},
      {with_controls(std::string(1024, 'm'), "o"), "a", true},
      {with_controls(std::string(1025, 'm'), "o"), "a", false},
      {with_controls("m", ""), "a", false},
      {with_controls("m", std::string("o\0o", 3)), "a", false},
  };
  // The index names the failing row, counted from 0.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(recording::receipt_valid_for(cases[i].receipt, cases[i].session), cases[i].valid) << i;
}

TEST(AssociationRead, SkipsUnknownMembersAndNeedsBoth) {
  auto a = Association::from_json(R"({"pid":42,"instance":"i-1","key":"zoom"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(core::json::to_text(*a), R"({"key":"zoom","instance":"i-1"})");
  EXPECT_EQ(read_error<Association>(R"({"key":"zoom"})"), "missing field `instance` at line 1 column 14");
  EXPECT_EQ(read_error<Association>(R"({"key":"a","key":"b"})"), "duplicate field `key` at line 1 column 16");
  EXPECT_EQ(read_error<Association>(R"({"key":1})"), "invalid type: integer `1`, expected a string at line 1 column 8");
}

}  // namespace

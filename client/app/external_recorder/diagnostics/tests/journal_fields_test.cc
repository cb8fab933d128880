/*
 * Checks the allow-list, the pseudonyms and the error codes through the public functions, mostly
 * with tables of input and expected output. No salt is installed here, so the pseudonyms are plain
 * SHA-256 prefixes.
 */
#include "external_recorder/diagnostics/journal_fields.h"

#include <gtest/gtest.h>

namespace external_recorder::diagnostics {
namespace {

using core::json::Value;

// Most rows pair a listed name with a value of the wrong form: an empty id, a negative or
// fractional count, a flag given as text, a status word in capitals. The largest 64-bit value has
// to survive unchanged, and the last two rows show that an array or a text gives an empty object.
TEST(JournalFields, OnlyAllowListedMembersInTheirFormSurvive) {
  struct Case {
    Value fields;
    Value kept;
  } cases[] = {
      {Value{{"session_id", ""}, {"attempt", -1}, {"item_count", 2.5}, {"ok", "true"}}, Value::object()},
      {Value{{"phase", "waiting-model"}}, Value::object()},
      {Value{{"phase", "RUNNING"}}, Value::object()},
      {Value{{"phase", "queued"}}, Value::object()},
      {Value{{"phase", "running"}, {"wifi_phase", "closure_unknown"}}, Value{{"phase", "running"}, {"wifi_phase", "closure_unknown"}}},
      {Value{{"ssid", "Home"}, {"password", "hunter2"}, {"file_name", "secret.wav"}, {"message", "x"}}, Value::object()},
      {Value{{"received_bytes", 18446744073709551615ull}, {"total_bytes", 0}}, Value{{"received_bytes", 18446744073709551615ull}, {"total_bytes", 0}}},
      {Value{{"operation", "download"}, {"cancel_reason", "owner_handoff"}}, Value{{"operation", "download"}, {"cancel_reason", "owner_handoff"}}},
      {Value{{"operation", "Download"}, {"verification", "usb_readback_verified"}}, Value{{"verification", "usb_readback_verified"}}},
      {Value{{"error", "Recorder response timed out; reconnect before retrying"}, {"warning", ""}}, Value{{"error_code", "timeout"}}},
      {Value{{"canceled", true}, {"owned", 1}}, Value{{"canceled", true}}},
      {Value::array({1, 2}), Value::object()},
      {Value("text"), Value::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_fields(c.fields), c.kept) << c.fields.dump();
}

TEST(JournalFields, IdentifiersBecomeStablePseudonyms) {
  // The SHA-256 of "abc" begins with these 24 digits; installing a salt earlier in the same
  // process would break this expectation.
  EXPECT_EQ(pseudonymize_id("abc"), "ba7816bf8f01cfea414140de");
  // memo_id is a number here, so it is dropped rather than converted to text.
  const Value kept = sanitize_fields(Value{{"job_id", "abc"}, {"device_id", "AA:BB:CC"}, {"memo_id", 7}});
  EXPECT_EQ(kept, (Value{{"job_id", "ba7816bf8f01cfea414140de"}, {"device_id", pseudonymize_id("AA:BB:CC")}}));
  EXPECT_EQ(kept["device_id"].get<std::string>().size(), 24u);
}

// Several texts match more than one rule and so pin the order: the first also holds "connect" but
// must give "timeout". The capital USB code shows that codes pass through only when exact, and
// "monkey" that parts match inside words, here "key".
TEST(JournalFields, ErrorTextsBecomeCodesByTheFirstRuleThatMatches) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"Recorder response timed out; reconnect before retrying", "timeout"},
      {"The current recorder operation did not stop in time. Try again", "drain_timeout"},
      {"Recorder operation canceled", "canceled"},
      {"The recorder disconnected. Reconnect before reading device information", "connection"},
      {"usb_readback_failed", "usb_readback_failed"},
      {"USB_READBACK_FAILED", "operation_failed"},
      {"a monkey ran past", "authentication"},
      {"No space left on device", "disk_full"},
      {"Permission denied", "permission"},
      {"Network is unreachable", "network_unreachable"},
      {"Connection refused", "connection_refused"},
      {"The speech model is missing", "model_unavailable"},
      {"The recording stopped", "capture_or_source"},
      {"trailing data after the file", "framing"},
      {"short by 12 bytes", "completeness"},
      {"The hotspot did not open", "hotspot"},
      {"could not decode the file", "validation"},
      {"the generation was deleted", "deleted_generation"},
      {"something else", "operation_failed"},
      {"", "operation_failed"},
  };
  // The text is printed on failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace external_recorder::diagnostics

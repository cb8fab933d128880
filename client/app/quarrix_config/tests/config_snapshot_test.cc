/*
 * Checks a snapshot from its JSON text to the stored copy: reading and writing, the signed
 * message, the acceptance rules, strict base64 and the last known good file. The helpers build a
 * correctly signed snapshot with one shared key, and the tests then alter a single thing about it.
 * A test that changes a signed member must sign again, unless the broken signature is what it is
 * about.
 */
#include "quarrix_config/config_snapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>


#include "core/fault.h"
#include "core/fs.h"
#include "core/time.h"
#include "testing/record_errors.h"
#include "testing/ed25519_signer.h"
#include "testing/temp_dir.h"

namespace quarrix_config {
namespace {

namespace fs = std::filesystem;

using TestSigner = vtest::Ed25519Signer;

// One key pair serves the whole run, because a snapshot signed in one call must verify against the
// public key fetched in another. A newly constructed TestSigner stands for a foreign key.
const TestSigner& signer() {
  static const TestSigner s;
  return s;
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
core::Clock::WallTime at(std::string_view rfc3339) {
  return std::chrono::time_point_cast<core::Clock::WallTime::duration>(*core::parse_rfc3339(rfc3339));
}

Snapshot signed_snapshot(bool telemetry = false) {
  Snapshot s;
  s.revision = 7;
  s.etag = "e1";
  // 09:00 at +09:00 is midnight UTC, so the expiry is 2030-01-01T00:00:00Z.
  s.expires_at = "2030-01-01T09:00:00+09:00";
  s.values[kTelemetryEnabledKey] = telemetry;
  // The signature comes last, because the message is built from the members set above.
  s.signature = signer().sign_base64(signed_message(s));
  return s;
}

// One second before the helper's snapshot expires.
const auto kBefore = at("2029-12-31T23:59:59Z");

// The signature is not part of its own message. Members are sorted here, unlike in to_json, which
// starts with the revision.
TEST(ConfigSnapshot, SignedMessageIsTheCanonicalTextOfFourMembers) {
  Snapshot s = signed_snapshot();
  EXPECT_EQ(signed_message(s),
            R"({"etag":"e1","expires_at":"2030-01-01T09:00:00+09:00","revision":7,"values":{"app.telemetry_enabled":false}})");
}

TEST(ConfigSnapshot, ReadsSkipsUnknownMembersAndRoundTripsInTableOrder) {
  // Reading alone checks neither signature nor date: the expiry "x" is taken as it stands. The
  // unknown "ttl" is dropped and does not come back when the snapshot is written.
  auto s = Snapshot::from_json(
      R"({"ttl":5,"signature":"c2ln","values":{"b":[1,{"z":1,"a":2}],"a":null,"b":true},"expires_at":"x","etag":"e","revision":3})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->values.size(), 2u);
  EXPECT_EQ(s->values["b"], true);  // a repeated key keeps the last value
  const std::string text = s->to_json();
  EXPECT_EQ(text, R"({"revision":3,"etag":"e","expires_at":"x","values":{"a":null,"b":true},"signature":"c2ln"})");
  auto again = Snapshot::from_json(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json(), text);
}

// Columns count from 1 and mark where reading stopped: a missing field shows at the closing brace,
// a repeated one at the end of its second name. A number with an exponent is a floating one even
// when whole, so 1e2 is refused as 100.0.
TEST(ConfigSnapshot, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"revision":1,"etag":"e","expires_at":"x","values":{}})", "missing field `signature` at line 1 column 54"},
      {R"({"expires_at":"x","values":{},"signature":"s"})", "missing field `revision` at line 1 column 46"},
      {R"({"revision":1,"revision":1})", "duplicate field `revision` at line 1 column 24"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"revision":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 15"},
      {R"({"etag":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"values":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"revision":1,"etag":"e","expires_at":"x","values":{},"signature":"s"} x)", "trailing characters at line 1 column 72"},
      {R"(null)", "invalid type: null, expected struct Snapshot at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = Snapshot::from_json(c.text);
    EXPECT_EQ(vtest::error_text(r), c.error) << c.text;
  }
}

TEST(VerifySnapshot, AcceptsTheSignedSnapshotAndRefusesAnyChangedByte) {
  const Snapshot good = signed_snapshot();
  const std::string pem = signer().public_pem();
  ASSERT_TRUE(verify_snapshot(good, true, pem, kBefore));

  // Flip every byte of the signed text in turn: each change must break the signature.
  const std::string text = good.to_json();
  // The signature is written last, so what lies before this offset is the text of the signed
  // members with their names and punctuation.
  const size_t sig_at = text.find(R"("signature")");
  for (size_t i = 0; i < sig_at; ++i) {
    std::string changed = text;
    // Flipping the lowest bit can leave valid JSON: the revision 7 (0x37) becomes 6 (0x36), and
    // then the signature has to refuse it.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto s = Snapshot::from_json(changed);
    if (!s) continue;  // no longer a snapshot at all
    // Expiry is left out of the check, so that a date changed to an earlier one is not refused
    // merely for being past.
    EXPECT_FALSE(verify_snapshot(*s, false, pem, kBefore)) << "byte " << i << ": " << changed;
  }
  Snapshot bad_sig = good;
  // Another letter of the base64 alphabet keeps the text decodable, so the signature bytes
  // themselves are wrong.
  bad_sig.signature[10] = bad_sig.signature[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_snapshot(bad_sig, false, pem, kBefore));
}

TEST(VerifySnapshot, AcceptanceRulesInOrder) {
  const std::string pem = signer().public_pem();
  // Signing the altered copy again makes the rule under test the reason for a refusal, not a stale
  // signature.
  auto resign = [](Snapshot s) {
    s.signature = signer().sign_base64(signed_message(s));
    return s;
  };
  // No values at all is acceptable; the reader then takes the default.
  Snapshot empty_values = signed_snapshot();
  empty_values.values.clear();
  EXPECT_TRUE(verify_snapshot(resign(empty_values), true, pem, kBefore));

  Snapshot r0 = signed_snapshot();
  r0.revision = 0;
  EXPECT_FALSE(verify_snapshot(resign(r0), true, pem, kBefore));
  Snapshot blank_etag = signed_snapshot();
  // U+3000 is the ideographic space, so blank covers Unicode white space and not just ASCII.
  blank_etag.etag = " \u3000";
  EXPECT_FALSE(verify_snapshot(resign(blank_etag), true, pem, kBefore));
  Snapshot extra_key = signed_snapshot();
  extra_key.values["app.other"] = true;
  EXPECT_FALSE(verify_snapshot(resign(extra_key), true, pem, kBefore));
  Snapshot string_value = signed_snapshot();
  string_value.values[kTelemetryEnabledKey] = "true";
  EXPECT_FALSE(verify_snapshot(resign(string_value), true, pem, kBefore));
  Snapshot bad_time = signed_snapshot();
  bad_time.expires_at = "tomorrow";
  // The date must parse even when expiry is not checked.
  EXPECT_FALSE(verify_snapshot(resign(bad_time), false, pem, kBefore));

  // Expiry: the same instant in another offset has expired; the stored copy ignores expiry.
  const Snapshot good = signed_snapshot();
  // The bound is exclusive: at the very instant of expiry the snapshot no longer counts as
  // current.
  EXPECT_FALSE(verify_snapshot(good, true, pem, at("2030-01-01T00:00:00Z")));
  EXPECT_TRUE(verify_snapshot(good, false, pem, at("2031-01-01T00:00:00Z")));

  // White space around the signature is not trimmed before decoding.
  Snapshot padded = good;
  padded.signature = " " + padded.signature;
  EXPECT_FALSE(verify_snapshot(padded, false, pem, kBefore));
  // "AAAA" is valid base64 but no key; an unreadable key gives a refusal.
  EXPECT_FALSE(verify_snapshot(good, false, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", kBefore));
  EXPECT_FALSE(verify_snapshot(good, false, TestSigner().public_pem(), kBefore));  // another key
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64_strict("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decode_base64_strict("TWE="), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(decode_base64_strict("TQ=="), (std::vector<uint8_t>{'M'}));
  EXPECT_FALSE(decode_base64_strict("TQ"));     // padding required
  // Q is 010000 and R is 010001. One byte takes two bits of the second letter, so the four left
  // over must be zero, and R leaves 0001.
  EXPECT_FALSE(decode_base64_strict("TR=="));   // non-canonical trailing bits
  EXPECT_FALSE(decode_base64_strict("TWF="));
  // Padding may stand only at the end, and the "-" below belongs to the URL alphabet, not the
  // standard one.
  EXPECT_FALSE(decode_base64_strict("TQ==TWFu"));
  EXPECT_FALSE(decode_base64_strict("TW-u"));
  EXPECT_FALSE(decode_base64_strict("TWFu\n"));
}

class LastKnownGood : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  fs::path path = dir.path() / "quarrix-config-lkg.json";
  // Armed faults are cleared after each test, so that one left behind cannot fail the writes of
  // the next.
  void TearDown() override { core::fault::disarm_all(); }
};

TEST_F(LastKnownGood, StoredSnapshotReadsBackAndAFailedWriteKeepsTheOldOne) {
  const Snapshot first = signed_snapshot(false);
  ASSERT_TRUE(write_last_known_good(path, first));
  EXPECT_EQ(*core::fs::read_file(path), first.to_json());
  auto back = read_last_known_good(path, signer().public_pem());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values.at(kTelemetryEnabledKey), false);

  {
    // The fault makes the final rename fail, at which point the old file must still hold its
    // complete text.
    core::fault::Scoped fault("atomic_replace.rename", EIO);
    EXPECT_FALSE(write_last_known_good(path, signed_snapshot(true)));
  }
  EXPECT_EQ(*core::fs::read_file(path), first.to_json());
  Snapshot huge = first;
  // A tag of 70000 bytes makes the snapshot too large to store; the refusal must come before the
  // old file is touched.
  huge.etag = std::string(70000, 'e');
  EXPECT_FALSE(write_last_known_good(path, huge));
  EXPECT_EQ(*core::fs::read_file(path), first.to_json());
}

TEST_F(LastKnownGood, LinksAndUnverifiedFilesAreIgnored) {
  const fs::path real = dir.path() / "real.json";
  ASSERT_TRUE(write_last_known_good(real, signed_snapshot()));
  fs::create_symlink(real, path);
  // The link leads to a valid snapshot, as the last check shows by reading the target directly, so
  // the link itself is the reason for the refusal.
  EXPECT_FALSE(read_last_known_good(path, signer().public_pem()));
  EXPECT_FALSE(read_last_known_good(real, TestSigner().public_pem()));
  EXPECT_TRUE(read_last_known_good(real, signer().public_pem()));
}

}  // namespace
}  // namespace quarrix_config

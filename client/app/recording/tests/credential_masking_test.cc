/*
 * Pins how secrets are replaced by a fixed marker in single texts, in name and value pairs and in
 * whole JSON documents. Secrets are applied one after another in list order, each to the result of
 * the one before, so the order of the list matters. Strings and member names are masked at every
 * depth, while numbers, booleans and null stay as they are. The result is a copy, written with its
 * members sorted by name.
 */
#include "recording/credential_masking.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace recording {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(MaskCredentials, MasksEveryStringAndMemberNameAtEveryDepth) {
  // The longer secret comes first. In the other order "sk-secret" would match inside
  // "sk-secret-long" and leave "[credential removed]-long".
  std::vector<std::string> secrets{"sk-secret-long", "sk-secret"};
  Value doc = j(R"({"token":"sk-secret-long","note":"a sk-secret and sk-secret","nested":[{"sk-secret":1}],
                    "n":1234,"flag":true,"none":null})");
  Value masked = mask_credentials(doc, secrets);
  EXPECT_EQ(core::json::write_compact(masked),
            R"({"flag":true,"n":1234,"nested":[{"[credential removed]":1}],)"
            R"("none":null,"note":"a [credential removed] and [credential removed]","token":"[credential removed]"})");
  EXPECT_EQ(doc["token"], "sk-secret-long");  // the input is not changed
}

TEST(MaskCredentials, NumbersWithTheSecretsDigitsStay) {
  std::vector<std::string> secrets{"1234"};
  EXPECT_EQ(core::json::write_compact(mask_credentials(j(R"([1234,"x1234y"])"), secrets)),
            R"([1234,"x[credential removed]y"])");
}

TEST(MaskCredentials, LaterSecretsSeeEarlierReplacements) {
  // After the first replacement the text holds "[credential removed]"; a later secret "removed" hits it.
  std::vector<std::string> secrets{"abcd", "removed"};
  EXPECT_EQ(mask_credential_text("abcd", secrets), "[credential [credential removed]]");
}

TEST(MaskCredentials, EmptyListGivesAnEqualCopy) {
  Value doc = j(R"({"a":[1,"b",{"c":null}]})");
  EXPECT_EQ(mask_credentials(doc, {}), doc);
}

TEST(MaskCredentials, CollidingMemberNamesKeepTheOneThatSortedLast) {
  std::vector<std::string> secrets{"key1", "key2"};
  // Both names become the same marker, so only one member can remain; "key2" sorts after "key1"
  // and its value replaces the earlier one.
  Value masked = mask_credentials(j(R"({"key1":"first","key2":"second"})"), secrets);
  EXPECT_EQ(core::json::write_compact(masked), R"({"[credential removed]":"second"})");
}

TEST(MaskCredentialEntry, MasksKeyAndValue) {
  std::vector<std::string> secrets{"pw"};
  auto [key, value] = mask_credential_entry("pw-field", j(R"(["pw"])"), secrets);
  EXPECT_EQ(key, "[credential removed]-field");
  EXPECT_EQ(core::json::write_compact(value), R"(["[credential removed]"])");
}

TEST(MaskCredentialText, NonOverlappingLeftToRight) {
  std::vector<std::string> secrets{"aa"};
  // The match at 0 uses up two characters and the search goes on at 2, where a single "a" is left.
  EXPECT_EQ(mask_credential_text("aaa", secrets), "[credential removed]a");
  // An empty secret is passed over; it would otherwise match at every position.
  std::vector<std::string> with_empty{"", "aa"};
  EXPECT_EQ(mask_credential_text("aa", with_empty), "[credential removed]");
}

}  // namespace
}  // namespace recording

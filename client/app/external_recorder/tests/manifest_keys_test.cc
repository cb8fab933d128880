// Key recognition of the receive manifest.
#include "external_recorder/files/manifest_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "external_recorder/files/receive_manifest.h"

namespace external_recorder::files {
namespace {

// The index is the key's place in this list, from 0 for `version` to 15 for `pending_publication`,
// so the order here matters as much as the names.
TEST(ManifestKeys, GivesTheDeclaredIndexOfEachOfTheSixteenKeys) {
  const char* keys[] = {"version",
                        "token",
                        "job_id",
                        "destination",
                        "destination_identity",
                        "temporary_directory_identity",
                        "files",
                        "published",
                        "phase",
                        "received",
                        "cleanup_errors",
                        "provenance",
                        "receipts",
                        "output_name",
                        "management_pending",
                        "pending_publication"};
  // Stops the build when the list and the declared count differ; the loop below relies on it to
  // stay within the array.
  static_assert(std::size(keys) == kManifestKeyCount);
  for (size_t i = 0; i < kManifestKeyCount; ++i) EXPECT_EQ(manifest_key_index(keys[i]), i) << keys[i];
}

// The message lists the keys in their declared order, so adding, renaming or moving one changes
// this text too.
TEST(ManifestKeys, AnyOtherKeyIsTheUnknownFieldErrorListingAllSixteen) {
  const std::string expected =
      "unknown field `Version`, expected one of `version`, `token`, `job_id`, `destination`, "
      "`destination_identity`, `temporary_directory_identity`, `files`, `published`, `phase`, `received`, "
      "`cleanup_errors`, `provenance`, `receipts`, `output_name`, `management_pending`, "
      "`pending_publication`";
  // Differs from a known key only in its capital letter, so matching is case-sensitive.
  auto r = manifest_key_index("Version");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, expected);
  // The manifest reader refuses the same key with the same words, at its position.
  auto m = Manifest::from_json(R"({"Version":1})");
  ASSERT_FALSE(m);
  // Column 10 is the closing quote of "Version" in the text.
  EXPECT_EQ(m.error().message, expected + " at line 1 column 10");
  EXPECT_FALSE(manifest_key_index(""));
  // The trailing space is enough for a refusal: keys are not trimmed.
  EXPECT_FALSE(manifest_key_index("version "));
}

}  // namespace
}  // namespace external_recorder::files

/*
 * Checks that the pseudonym salt is made on first use, read back unchanged afterwards and kept to
 * its owner, and that a link or a file of the wrong size is an error, not a reason to write a new
 * salt. The last test uses fixed salts, so results can be compared.
 */
#include "external_recorder/diagnostics/pseudonym_salt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "core/fs.h"
#include "testing/temp_dir.h"

namespace external_recorder::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(PseudonymSalt, CreatedOnceOwnerOnlyAndReadBackTheSame) {
  vtest::TempDir dir;
  // The folder "data" doesn't exist yet, so the call has to create it as well.
  const fs::path file = dir.path() / "data" / kPseudonymSaltFileName;
  auto first = load_or_create_pseudonym_salt(file);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), kPseudonymSaltBytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_pseudonym_salt(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Another install has another salt.
  auto other = load_or_create_pseudonym_salt(dir.path() / "other" / kPseudonymSaltFileName);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(PseudonymSalt, ALinkOrADamagedFileIsRefusedAndLeftAlone) {
  vtest::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  // The target has the right length, so only the link can be the cause of the refusal.
  ASSERT_TRUE(core::fs::write_new_file(target, std::string(kPseudonymSaltBytes, 'x')));
  const fs::path link = dir.path() / kPseudonymSaltFileName;
  fs::create_symlink(target, link);
  EXPECT_FALSE(load_or_create_pseudonym_salt(link));
  const fs::path short_file = dir.path() / "short";
  ASSERT_TRUE(core::fs::write_new_file(short_file, "abc"));
  EXPECT_FALSE(load_or_create_pseudonym_salt(short_file));
  EXPECT_EQ(*core::fs::read_file(short_file), "abc");
}

TEST(PseudonymSalt, APseudonymCannotBeFoundByHashingTheIdentifier) {
  const std::string mac = "A1:B2:C3:D4:E5:F6";
  const std::string salt(kPseudonymSaltBytes, '\x5a');
  const std::string keyed = salted_pseudonym(salt, mac);
  EXPECT_EQ(keyed.size(), 24u);
  EXPECT_EQ(keyed.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without the salt, anyone could hash candidate addresses and compare.
  EXPECT_NE(keyed, core::sha256_hex(mac).substr(0, 24));
  EXPECT_EQ(keyed, salted_pseudonym(salt, mac));  // stable under one salt
  EXPECT_NE(keyed, salted_pseudonym(std::string(kPseudonymSaltBytes, '\x5b'), mac));
}

}  // namespace
}  // namespace external_recorder::diagnostics

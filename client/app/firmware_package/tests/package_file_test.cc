// Reading a chosen package file: the refusals for what is not one plain, steady file.
#include "firmware_package/package_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/digest.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using firmware_package::read_package_file;

// Asks for no bytes, since the refusals and the limit do not depend on them.
std::string read_code(const fs::path& path) {
  auto r = read_package_file(path, false);
  return r ? std::string("ok") : r.error().message;
}

TEST(PackageFile, APlainFileIsReadWithItsDigestAndBytes) {
  vtest::TempDir dir;
  std::ofstream(dir.file("pkg.bin"), std::ios::binary) << "ACTTEST0 payload";
  // The stream above was a temporary, already closed, so all 16 bytes are on disk when the file is
  // read.
  auto read = read_package_file(dir.file("pkg.bin"), true);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->file_name, "pkg.bin");
  EXPECT_EQ(read->size, 16u);
  EXPECT_EQ(read->sha256, core::sha256_hex(std::string_view("ACTTEST0 payload")));
  ASSERT_TRUE(read->bytes);
  EXPECT_EQ(read->bytes->size(), 16u);
  EXPECT_FALSE(read_package_file(dir.file("pkg.bin"), false)->bytes) << "bytes only when asked";
}

TEST(PackageFile, WhatIsNotOnePlainFileIsRefused) {
  vtest::TempDir dir;
  std::ofstream(dir.file("pkg.bin"), std::ios::binary) << "x";
  // The link leads to a good file, so it is refused for being a link and not for what it points
  // to.
  fs::create_symlink(dir.file("pkg.bin"), dir.file("link.bin"));
  fs::create_directory(dir.file("folder"));
  std::ofstream(dir.file("empty.bin"), std::ios::binary);
  // Opening a pipe for reading normally waits for a writer, and none comes here. A reader that
  // opened it in the plain way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_code(dir.file("link.bin")), "firmware_inspect_not_file");
  EXPECT_EQ(read_code(dir.file("folder")), "firmware_inspect_not_file");
  EXPECT_EQ(read_code(dir.file("pipe")), "firmware_inspect_not_file");
  EXPECT_EQ(read_code(dir.file("missing.bin")), "firmware_inspect_not_found");
  EXPECT_EQ(read_code(dir.file("empty.bin")), "firmware_inspect_empty");
  // The length is given so that the zero byte stays in the path. As a C string it would end at
  // "pkg" and name another file.
  EXPECT_EQ(read_code(std::string("pkg\0bin", 7)), "firmware_inspect_not_file");
}

TEST(PackageFile, TheLimitIs128MiBExactly) {
  vtest::TempDir dir;
  const fs::path big = dir.file("big.bin");
  std::ofstream(big, std::ios::binary) << "x";
  fs::resize_file(big, firmware_package::kMaxPackageFileBytes);  // sparse: nothing written to disk
  EXPECT_EQ(read_code(big), "ok");
  // The same file, one byte longer, so the two results differ by the size alone.
  fs::resize_file(big, firmware_package::kMaxPackageFileBytes + 1);
  EXPECT_EQ(read_code(big), "firmware_inspect_too_large");
}

}  // namespace

// The FAT walk over images the test builds: the listing, and each broken rule's code.
#include "firmware_package/fat_image.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "fat_builder.h"

namespace {

using firmware_package::parse_fat_image;
using firmware_test::FatBuilder;
using firmware_test::joined;

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Folds a parse into one word, "ok" or the error's message, so the tables below can compare
// accepted and refused images in the same way.
std::string fat_code(const std::vector<uint8_t>& image) {
  auto r = parse_fat_image(image, std::nullopt);
  return r ? std::string("ok") : r.error().message;
}

TEST(FatImage, TheWalkListsEveryFileWithItsRoleAndKeepsBytesAndTexts) {
  FatBuilder b;
  // At the 512-byte clusters checked further down, 1500 bytes take three clusters (512 + 512 +
  // 476). Getting the same bytes back therefore shows that the chain was followed and the last
  // cluster cut to the file's length.
  std::vector<uint8_t> app(1500, 0x5a);
  std::vector<uint8_t> module(20, 0);
  const uint8_t mark[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x75};
  // The sixteen bytes open a 20-byte file whose last four bytes stay zero. With them in front, the
  // file is expected back as an encrypted vendor module.
  std::copy(std::begin(mark), std::end(mark), module.begin());
  // The inner files are made before the directory, because its contents are their entries. A
  // braced list is evaluated left to right, so the order of the builder calls inside it is fixed.
  const auto sub = b.directory("fw", joined({b.file("App.BIN", app), b.file("secret.dat", module)}));
  // Six entries in the root: four good files, the directory, and a name with a backslash. The two
  // raw entries give name and extension apart, one with an extension and one without, and pass
  // their length by hand (2 for "hi", 1 for "x").
  b.root(joined({b.file("product.ini", text_bytes("[a]\nb=c\n")), b.file("firmware.xml", {}), sub,
                 FatBuilder::raw_entry("README", "TXT", 0x20, b.store(text_bytes("hi")), 2),
                 FatBuilder::raw_entry("NOEXT", "", 0x20, b.store(text_bytes("x")), 1),
                 b.file("bad\\name", text_bytes("z"))}));
  auto listing = parse_fat_image(b.bytes(), std::nullopt);
  ASSERT_TRUE(listing) << listing.error().message;
  // Four good root files and two inside fw make six; the badly named one is not counted. The
  // indexes below also pin the order: the directory's files appear where the directory stands,
  // between firmware.xml and README.TXT.
  ASSERT_EQ(listing->files.size(), 6u);
  const auto& f = listing->files;
  EXPECT_EQ(f[0].path, "product.ini");
  EXPECT_EQ(f[0].kind, "adfu_plan");
  EXPECT_EQ(f[0].encoding, "plain");
  EXPECT_EQ(f[1].path, "firmware.xml");
  EXPECT_EQ(f[1].status, "empty");
  EXPECT_EQ(f[1].kind, "firmware_manifest");
  EXPECT_EQ(f[1].sha256, core::sha256_hex(std::string_view()));
  EXPECT_EQ(f[2].path, "fw/App.BIN");
  EXPECT_EQ(f[2].kind, "firmware_binary");
  EXPECT_EQ(f[2].sha256, core::sha256_hex(app));
  EXPECT_EQ(f[3].path, "fw/secret.dat");
  EXPECT_EQ(f[3].kind, "encrypted_vendor_module");
  EXPECT_TRUE(f[3].encrypted);
  EXPECT_EQ(f[4].path, "README.TXT");
  EXPECT_EQ(f[4].kind, "configuration");
  EXPECT_EQ(f[5].path, "NOEXT");
  EXPECT_EQ(listing->file_bytes.at("fw/App.BIN"), app);
  EXPECT_EQ(listing->texts.at("product.ini").text, "[a]\nb=c\n");
  EXPECT_FALSE(listing->texts.contains("firmware.xml")) << "an empty file has no text";
  // A bad name costs just that one entry. It leaves a note and the rest of the image is still
  // listed, unlike the structural errors in the tests below, which refuse the whole image.
  ASSERT_EQ(listing->notes.size(), 1u);
  EXPECT_EQ(listing->notes[0], "bad\\name: invalid name");
  EXPECT_EQ(listing->geometry.root_cluster, 2u);
  EXPECT_EQ(listing->geometry.cluster_size, 512u);
  // The builder's bytes hold 16 more than the file system itself. The same shift explains the
  // offsets patched in the next test.
  EXPECT_EQ(listing->geometry.stored_bytes, b.bytes().size() - 16);
}

TEST(FatImage, BrokenBootSectorsAndRootsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(FatBuilder&)> change;
    const char* code;
  };
  // Offsets are the FAT boot sector's own plus 16: 27 is 16 + 11 (bytes per sector), 29 sectors
  // per cluster, 30 reserved sectors, 32 the number of FATs, 35 the 16-bit total, 60 the root
  // cluster. The root is taken from 56 when 60 holds nothing usable, and 0x02000000 passes as
  // cluster 2 with its bytes reversed. Data clusters start at 2, so a FAT entry of 1 leads
  // nowhere.
  const std::vector<Case> cases = {
      {"256 bytes per sector", [](FatBuilder& b) { b.put16(27, 256); }, "fat_boot"},
      {"8192 bytes per sector", [](FatBuilder& b) { b.put16(27, 8192); }, "fat_boot"},
      {"3 sectors per cluster", [](FatBuilder& b) { b.bytes()[29] = 3; }, "fat_boot"},
      {"0 sectors per cluster", [](FatBuilder& b) { b.bytes()[29] = 0; }, "fat_boot"},
      {"a 16-bit total", [](FatBuilder& b) { b.put16(35, 100); }, "fat_boot"},
      {"no reserved sector", [](FatBuilder& b) { b.put16(30, 0); }, "fat_boot"},
      {"five FATs", [](FatBuilder& b) { b.bytes()[32] = 5; }, "fat_boot"},
      {"no usable root", [](FatBuilder& b) { b.put32(60, 0); b.put32(56, 0x7fffffff); }, "fat_root"},
      {"the alternative root", [](FatBuilder& b) { b.put32(60, 0); b.put32(56, 2); }, "ok"},
      {"a reversed root", [](FatBuilder& b) { b.put32(60, 0x02000000); }, "ok"},
      {"a FAT entry of 1", [](FatBuilder& b) { b.set_next(2, 1); }, "fat_chain"},
      {"a root chain into itself", [](FatBuilder& b) { b.set_next(2, 2); }, "fat_chain"},
  };
  // A new image for each case keeps one patch from reaching the next. The change comes after the
  // root is written, so the builder cannot overwrite it.
  for (const Case& c : cases) {
    FatBuilder b;
    b.root(b.file("a.bin", text_bytes("abc")));
    c.change(b);
    EXPECT_EQ(fat_code(b.bytes()), c.code) << c.what;
  }
  // One byte short of the 16 leading bytes plus a 512-byte sector (528).
  EXPECT_EQ(fat_code(std::vector<uint8_t>(527, 0)), "fat_boot");
}

TEST(FatImage, CyclesSharedClustersAndDepthAreRefused) {
  {
    FatBuilder b;
    b.root(FatBuilder::named_entry("loop", 0x10, 2, 0));  // a directory that is the root again
    // The root's own cluster is 2, so entering this directory would walk the root again without
    // end. It has its own code, apart from the one for files that share clusters.
    EXPECT_EQ(fat_code(b.bytes()), "fat_directory_cycle");
  }
  {
    FatBuilder b;
    b.root(FatBuilder::named_entry("steal.bin", 0x20, 2, 10));  // a file in the root's own cluster
    EXPECT_EQ(fat_code(b.bytes()), "fat_cross_linked");
  }
  {
    FatBuilder b;
    // Stored once and named by two entries of the same length, so the shared cluster is the one
    // thing wrong here.
    const uint32_t shared = b.store(text_bytes("shared"));
    b.root(joined({FatBuilder::named_entry("one.bin", 0x20, shared, 6), FatBuilder::named_entry("two.bin", 0x20, shared, 6)}));
    EXPECT_EQ(fat_code(b.bytes()), "fat_cross_linked");
  }
  {
    FatBuilder b;
    // Both files have clusters of their own; just the names collide.
    b.root(joined({b.file("same", text_bytes("1")), b.file("same", text_bytes("2"))}));
    EXPECT_EQ(fat_code(b.bytes()), "fat_duplicate_name");
  }
  // The tree grows from the leaf outwards, each turn wrapping the last result in one more
  // directory. Eight levels give d7/d6/.../d0/leaf.txt and pass; the ninth is one too many.
  for (const auto& [levels, code] : {std::pair{8, "ok"}, std::pair{9, "fat_depth"}}) {
    FatBuilder b;
    std::vector<uint8_t> inner = b.file("leaf.txt", text_bytes("x"));
    for (int i = 0; i < levels; ++i) inner = b.directory("d" + std::to_string(i), inner);
    b.root(inner);
    EXPECT_EQ(fat_code(b.bytes()), code) << levels << " levels";
  }
}

TEST(FatImage, LongNamesAndTheExtractionBudget) {
  {
    FatBuilder b;
    // A long-name part holds 13 characters, so 117 = 9 x 13 fills nine parts exactly and 118 needs
    // a tenth.
    b.root(b.file(std::string(117, 'n'), text_bytes("x")));  // nine parts
    auto listing = parse_fat_image(b.bytes(), std::nullopt);
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(listing->files[0].path, std::string(117, 'n'));
  }
  {
    FatBuilder b;
    b.root(b.file(std::string(118, 'n'), text_bytes("x")));  // a tenth part
    EXPECT_EQ(fat_code(b.bytes()), "fat_long_name");
  }
  {
    FatBuilder b;
    // The entry claims almost 2 GiB although nothing was stored for it. The budget code, not a
    // chain code, shows that the declared length is judged before the clusters run out.
    b.root(FatBuilder::named_entry("huge.bin", 0x20, 3, 0x7fffffff));
    EXPECT_EQ(fat_code(b.bytes()), "fat_extraction_budget");
  }
}

TEST(FatImage, NormalisationDropsTheTildeSuffixesAndRefusesCollisions) {
  {
    FatBuilder b;
    b.root(b.directory("DIR~0", b.file("APP.BIN~0", text_bytes("app"))));
    auto listing = parse_fat_image(b.bytes(), std::nullopt);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->files[0].kind, "file") << "APP.BIN~0 is no binary by its name";
    // Works on the listing in place: the path loses its suffixes in both directory and file name,
    // the kind is worked out again from the new name, and the key in file_bytes moves along with
    // the path.
    ASSERT_TRUE(firmware_package::normalize_listing(*listing, std::nullopt));
    EXPECT_EQ(listing->files[0].path, "DIR/APP.BIN");
    EXPECT_EQ(listing->files[0].kind, "firmware_binary");
    EXPECT_TRUE(listing->file_bytes.contains("DIR/APP.BIN"));
  }
  {
    FatBuilder b;
    // Two different names for the parser, which accepts them, but both become "A" once the suffix
    // is dropped. Refusing keeps one file from silently replacing the other.
    b.root(joined({b.file("A~0", text_bytes("1")), b.file("A", text_bytes("2"))}));
    auto listing = parse_fat_image(b.bytes(), std::nullopt);
    ASSERT_TRUE(listing);
    EXPECT_EQ(firmware_package::normalize_listing(*listing, std::nullopt).error().message,
              "firmware_conversion_unsupported");
  }
}

}  // namespace

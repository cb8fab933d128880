// The over-the-air image: the tolerant reader, the writer and the strict check of what it wrote.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "firmware_package/ota_image.h"
#include "firmware_package/texts.h"
#include "package_builder.h"

namespace {

using namespace firmware_package;
using Bytes = std::vector<uint8_t>;
using firmware_test::ContainerBuilder;

OtaPartition partition(std::string file_name, Bytes data) { return {"app", "main", "1", "0", std::move(file_name), std::move(data)}; }

// Partitions differ in length (700, 701, ...) and in fill byte (1, 2, ...), so mixing them up
// would show. The fill is not zero and the lengths are no multiple of 512, which sets data apart
// from the zero padding after it. A refused build is reported here and gives empty bytes.
Bytes built(size_t partitions = 2) {
  std::vector<OtaPartition> parts;
  for (size_t i = 0; i < partitions; ++i) parts.push_back(partition(fmt::format("p{}.bin", i), Bytes(700 + i, static_cast<uint8_t>(i + 1))));
  auto image = build_ota_image({"V1.3.2", "A&B", 65536, 2}, parts);
  EXPECT_TRUE(image) << image.error().message;
  return image ? *image : Bytes();
}

std::string code_of(const core::Result<OtaImageHeader>& r) { return r ? "ok" : r.error().message; }

TEST(OtaImage, WrittenImagePassesTheStrictCheckAndReadsBack) {
  const Bytes image = built();
  const auto checked = check_built_ota_image(image);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->header_crc_matches);
  EXPECT_TRUE(checked->data_crc_matches);
  // The two partitions plus ota.xml, which the writer adds itself and puts first.
  ASSERT_EQ(checked->files.size(), 3u);
  EXPECT_EQ(checked->files[0].name, "ota.xml");
  EXPECT_EQ(checked->files[1].offset % 512, 0u);
  EXPECT_EQ(checked->version_name, "V1.3.2");
  // The board went in as "A&B". The writer escapes it for the XML, and the reader hands the text
  // back without undoing that.
  EXPECT_EQ(checked->board_name, "A&amp;B") << "entities are kept";
  const std::string xml(image.begin() + static_cast<long>(checked->files[0].offset),
                        image.begin() + static_cast<long>(checked->files[0].offset + checked->files[0].length));
  EXPECT_NE(xml.find("<version_code>0x10000</version_code>\n"), std::string::npos);
  EXPECT_NE(xml.find("<partitionsNum>2</partitionsNum>\n"), std::string::npos);
  // Searching backwards from position 0 can match just at the start, so this checks that the XML
  // begins with these two lines.
  EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='UTF-8'?>\n<ota_firmware>\n", 0), 0u);
}

TEST(OtaImage, AnyChangeToAWrittenImageFailsTheStrictCheck) {
  const Bytes image = built();
  const auto header = *parse_ota_image(image);
  // Index 0 is ota.xml, so 1 is the first partition. Its 700 bytes end 324 short of a 512-byte
  // boundary, so the byte after them is padding.
  const size_t pad = header.files[1].offset + header.files[1].length;  // a padding byte after the first partition
  // In order: a padding byte, a header byte, a byte added at the end, a byte in the third 32-byte
  // directory slot (600 = 512 + 64 + 24), and the twelfth byte of the first file's name. Several
  // of these lie outside the file contents, so checking the partition data alone would miss them.
  const std::function<void(Bytes&)> changes[] = {
      [&](Bytes& b) { b[pad] = 1; },
      [](Bytes& b) { b[14] = 1; },
      [](Bytes& b) { b.push_back(0); },
      [](Bytes& b) { b[600] = 'x'; },
      [](Bytes& b) { b[512 + 11] = 'x'; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A copy each time, so every change is tested by itself.
    Bytes changed = image;
    changes[i](changed);
    EXPECT_EQ(code_of(check_built_ota_image(changed)), "firmware_conversion_failed") << i;
  }
}

TEST(OtaImage, WriterRefusals) {
  // An image without partitions is refused.
  EXPECT_EQ(build_ota_image({}, {}).error().message, "firmware_conversion_unsupported");
  std::vector<OtaPartition> fifteen;
  // With ota.xml, fifteen partitions would make sixteen files. The reader test below finds room
  // for sixteen in the directory, so the writer's limit is the tighter one.
  for (int i = 0; i < 15; ++i) fifteen.push_back(partition(fmt::format("p{}", i), Bytes(1, 1)));
  EXPECT_EQ(build_ota_image({}, fifteen).error().message, "firmware_conversion_unsupported");
  // The name belongs to the XML the writer adds, so a partition may not take it.
  EXPECT_EQ(build_ota_image({}, {partition("ota.xml", Bytes(1, 1))}).error().message, "firmware_conversion_unsupported");
  // Twelve characters would fill the name field with no closing zero. The writer refuses that,
  // while the reader below accepts it.
  EXPECT_EQ(build_ota_image({}, {partition("twelve_bytes", Bytes(1, 1))}).error().message, "firmware_conversion_unsupported");
}

TEST(OtaImage, ReaderBoundsDirectoryNamesAndOverlaps) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* expected;
  };
  // Bytes 10 and 11 hold the header size, low byte first (4097 is 0x1001), and byte 12 the file
  // count. The directory starts at 512 with 32 bytes a slot: the name first, the offset at 16, the
  // length at 20, the checksum at 28. Sixteen slots end at 1024 and a seventeenth would reach
  // 1056, so offset 1000 lies before the data. The overlap case starts the third file one byte
  // after the second one's start.
  const Case cases[] = {
      {"63 bytes", [](Bytes& b) { b.resize(63); }, "aota_header"},
      {"header size 63", [](Bytes& b) { b[10] = 63; b[11] = 0; }, "aota_bounds"},
      {"header size 4097", [](Bytes& b) { b[10] = 0x01; b[11] = 0x10; }, "aota_bounds"},
      {"65 files", [](Bytes& b) { b[12] = 65; }, "aota_bounds"},
      {"17 files do not fit", [](Bytes& b) { b[12] = 17; }, "aota_dir"},
      {"16 files fit, the empty ones are badly named", [](Bytes& b) { b[12] = 16; }, "aota_name"},
      {"name with a slash", [](Bytes& b) { b[512 + 32 + 1] = '/'; }, "aota_name"},
      {"file before the data", [](Bytes& b) { ContainerBuilder::put32(b, 512 + 32 + 16, 1000); }, "aota_file"},
      {"file past the end", [](Bytes& b) { ContainerBuilder::put32(b, 512 + 32 + 20, 1u << 20); }, "aota_file"},
      {"overlap, reversed order",
       [](Bytes& b) { ContainerBuilder::put32(b, 512 + 64 + 16, ContainerBuilder::get32(b, 512 + 32 + 16) + 1); }, "aota_overlap"},
      {"twelve-byte name is read whole", [](Bytes& b) { std::memcpy(b.data() + 512 + 32, "abcdefghijkl", 12); }, "ok"},
  };
  for (const Case& c : cases) {
    Bytes image = built();
    c.change(image);
    EXPECT_EQ(code_of(parse_ota_image(image)), c.expected) << c.name;
  }
  // A CRC mismatch shows in the result only; an empty file matches only a stored 0.
  Bytes image = built();
  image[4] ^= 1;
  // Cuts the first partition to length 0 and gives it a stored checksum of 5. The CRC-32 of no
  // bytes is 0, so it must not match, yet the image is still read.
  ContainerBuilder::put32(image, 512 + 32 + 20, 0);
  ContainerBuilder::put32(image, 512 + 32 + 28, 5);
  const auto read = parse_ota_image(image);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->header_crc_matches);
  EXPECT_FALSE(read->files[1].crc_matches);
}

TEST(OtaImage, FileNameRuleAndTexts) {
  // Besides the empty name, the two directory names and both slashes, control characters are
  // refused: 0x01, 0x7f and U+0085, which takes two bytes in UTF-8. Three dots are an ordinary
  // name, as the next line shows.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\x01", "a\x7f", "a\xc2\x85"}) EXPECT_FALSE(is_valid_file_name(bad)) << bad;
  for (const char* good : {"ota.xml", "...", "\xe4\xb8\xad.bin"}) EXPECT_TRUE(is_valid_file_name(good)) << good;
  EXPECT_FALSE(is_valid_file_name(std::string(256, 'a')));

  // Seven bytes: the mark, two whole units and half of a third. The lone 'C' is dropped without an
  // error.
  const Bytes utf16 = {0xFF, 0xFE, 'A', 0, 'B', 0, 'C'};
  const auto decoded = decode_text(utf16, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text, "AB");
  EXPECT_EQ(decoded->label, "utf-16le-bom");
  Bytes masked;
  for (char c : std::string("[section]\nkey=value\n")) masked.push_back(static_cast<uint8_t>(c ^ 0x5A));
  // Masked, the opening bracket becomes 0x01 (0x5B ^ 0x5A), which is no text. Unmasked, the bytes
  // are all text and begin with a bracket, so that reading scores higher and its label names the
  // mask.
  EXPECT_EQ(decode_text(masked, uint8_t{0x5A})->label, "xor-0x5a");
  EXPECT_EQ(decode_text(masked, uint8_t{0x5A})->text, "[section]\nkey=value\n");
  EXPECT_EQ(decode_text(masked, std::nullopt)->label, "plain") << "no mask, no masked reading";
  // The limit itself is still accepted; one byte more gives nothing, not a shortened text.
  EXPECT_FALSE(decode_text(Bytes(kMaxDecodedInput + 1, 'a'), std::nullopt));
  EXPECT_TRUE(decode_text(Bytes(kMaxDecodedInput, 'a'), std::nullopt));

  EXPECT_EQ(xml_tag_text("<x a=\"1\"> A&amp;B </x>", "x"), "A&amp;B");
  // An empty element and one holding another element both count as having no text.
  EXPECT_FALSE(xml_tag_text("<x></x>", "x"));
  EXPECT_FALSE(xml_tag_text("<x><y>1</y></x>", "x"));
  EXPECT_EQ(xml_tag_text("<xy>1</xy><x>2</x>", "x"), std::nullopt) << "the first match is <xy>, whose end tag is not </x>";
}

}  // namespace

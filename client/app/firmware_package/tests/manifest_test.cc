// The package's descriptive files: numbers, the manifest, the flashing plan and the version record.
#include "firmware_package/manifest.h"

#include <gtest/gtest.h>

#include <cstring>

#include "external_recorder/transport/standard_ota/ota_frames.h"

namespace {

using namespace firmware_package;

TEST(PackageManifest, NumbersInDecimalOrHexadecimal) {
  // All five mean 65536. White space around the number, a leading plus and either case of the
  // prefix are accepted, and the plus may also follow the prefix.
  for (const char* text : {"0x10000", "0X10000", "+65536", "  65536 ", "0x+10000"})
    EXPECT_EQ(parse_number_text(std::string(text)), 65536u) << text;
  // Refused are a prefix or sign without digits, a minus, trailing letters and 4294967296, which
  // is 2^32 and one more than 32 bits hold. The largest value that fits is checked next.
  for (const char* text : {"0x", "-1", "", "4294967296", "12a", "+"})
    EXPECT_FALSE(parse_number_text(std::string(text))) << text;
  EXPECT_EQ(parse_number_text(std::string("4294967295")), 4294967295u);
  EXPECT_FALSE(parse_number_text(std::nullopt));
}

TEST(PackageManifest, TheManifestIsReadByElementTexts) {
  // One text holds the odd cases together: an attribute on the root, blanks around a value, an
  // entity, a flag in capitals and an element nested inside a name.
  const std::string text =
      "<?xml version=\"1.0\"?><firmware lang=\"x\"><version_code>0x10000</version_code>"
      "<board_name> A&amp;B </board_name>"
      "<partition><name>fw0_sys</name><type>SYSTEM</type><enable_ota>true</enable_ota>"
      "<enable_crc>TRUE</enable_crc><file_name>app.bin</file_name></partition>"
      "<partition><name><b>x</b></name><enable_ota>false</enable_ota></partition></firmware>";
  auto m = parse_manifest("fw/firmware.xml", text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "fw/firmware.xml");
  EXPECT_EQ(m->version_code, "0x10000");
  // The blanks around the value go, but the entity stays as written.
  EXPECT_EQ(m->board_name, "A&amp;B");
  EXPECT_FALSE(m->disk_size);
  ASSERT_EQ(m->partitions.size(), 2u);
  EXPECT_EQ(m->partitions[0].kind, "SYSTEM");
  EXPECT_EQ(m->partitions[0].enable_ota, true);
  EXPECT_FALSE(m->partitions[0].enable_crc) << "TRUE in capitals is no flag";
  EXPECT_FALSE(m->partitions[1].name) << "an element holding another element";
  EXPECT_EQ(m->partitions[1].enable_ota, false);
  // "firmwares" begins with "firmware" and even holds a partition, yet it is not accepted as the
  // root element.
  EXPECT_FALSE(parse_manifest("x", "<firmwares><partition></partition></firmwares>"));
}

TEST(PackageManifest, ThePlanListsItsStepsAndTheFilesItNeeds) {
  // Seven lines, of which the two starting with # and ; are comments, leaving five steps. Mixed
  // line ends, an equals sign and a command in capitals are all to be read alike.
  const std::string text = "# plan\r\nSWRITE = 0x1000 app.bin\r\nswrite 0x1000\n; note\nswrite a\nswrite 0x2000 lost.bin\nreset\n";
  auto plan = read_adfu_plan("product.ini", text, {"app.bin"});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 5u);
  EXPECT_EQ(plan->steps[0].command, "swrite");
  EXPECT_EQ(plan->steps[0].args, (std::vector<std::string>{"0x1000", "app.bin"}));
  EXPECT_EQ(plan->steps[0].file, "app.bin");
  // The sole argument is a number, so this step names no file. In the next step a plain "a" is a
  // file name, although it would be a hexadecimal digit after 0x.
  EXPECT_FALSE(plan->steps[1].file);
  EXPECT_EQ(plan->steps[2].file, "a");
  // Sorted by name, not in plan order, which would be app.bin, a, lost.bin. The missing ones are
  // those not in the set of known files passed in.
  EXPECT_EQ(plan->files, (std::vector<std::string>{"a", "app.bin", "lost.bin"}));
  EXPECT_EQ(plan->missing_files, (std::vector<std::string>{"a", "lost.bin"}));
  EXPECT_EQ(plan->to_value()["executable"], false);
  // A text with nothing but comments and blank lines gives no plan at all, rather than a plan with
  // zero steps.
  EXPECT_FALSE(read_adfu_plan("product.ini", "# nothing\n\n", {}));
}

// A carriage return that ends no line is white space like any other: it parts words, so it never
// ends up inside an argument or a file name.
TEST(PackageManifest, ALoneCarriageReturnPartsWords) {
  // Of the two carriage returns before the newline, one belongs to the line end and the other is
  // trailing white space. The last line has no newline, just a carriage return, which must not
  // stick to "reset".
  auto plan = read_adfu_plan("product.ini", "swrite 0x1000\rapp.bin\r\r\nreset\r", {"app.bin"});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].args, (std::vector<std::string>{"0x1000", "app.bin"}));
  EXPECT_EQ(plan->steps[0].file, "app.bin");
  EXPECT_TRUE(plan->missing_files.empty());
  EXPECT_EQ(plan->steps[1].command, "reset");
}

// Builds a valid 872-byte input whose record starts at 744: the mark, two version numbers, 64
// bytes of name at 760 and 32 of board at 824. The checksum covers the 124 bytes from 744 to 867
// and is stored low byte first in the last four.
std::vector<uint8_t> version_record(const std::string& name, const std::string& board) {
  std::vector<uint8_t> b(872, 0);
  std::memcpy(b.data() + 744, "FVER", 4);
  // Third byte of a little-endian number at 748, so 1 here is worth 1 << 16. Byte 754 does the
  // same for the number at 752.
  b[750] = 1;  // 0x10000
  b[754] = 1;
  // The copy is cut to the field, so a long text cannot run into the next one. A text that fills
  // its field leaves no zero byte behind it.
  std::memcpy(b.data() + 760, name.data(), std::min<size_t>(64, name.size()));
  std::memcpy(b.data() + 824, board.data(), std::min<size_t>(32, board.size()));
  const uint32_t crc = external_recorder::transport::standard_ota::crc32(std::span(b).subspan(744, 124));
  for (int i = 0; i < 4; ++i) b[868 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  return b;
}

TEST(PackageManifest, TheVersionRecord) {
  auto record = read_version_record(version_record("V1.3.2", "board-1"), std::nullopt);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->version_code, 0x10000u);
  EXPECT_EQ(record->version_res, 0x10000u);
  EXPECT_EQ(record->version_name, "V1.3.2");
  EXPECT_EQ(record->board_name, "board-1");
  // Thirty-two characters fill the board field with no terminating zero. The checksum is right, so
  // the refusal comes from the text and has a different code from the damaged record below.
  EXPECT_EQ(read_version_record(version_record("V1", std::string(32, 'b')), std::nullopt).error().message,
            "firmware_conversion_unsupported");
  auto broken = version_record("V1", "b");
  // Byte 800 is padding in the name field, after "V1". The texts still read the same, so just the
  // checksum can notice the change.
  broken[800] ^= 1;
  EXPECT_EQ(read_version_record(broken, std::nullopt).error().message, "firmware_conversion_failed");
  // One byte short of the end of the stored checksum.
  EXPECT_EQ(read_version_record(std::vector<uint8_t>(871, 0), std::nullopt).error().message,
            "firmware_conversion_unsupported");
  const uint8_t mask = 0x5c;
  // Here unmask_bytes does the masking, which relies on it being its own inverse: reading with the
  // same mask has to bring the board name back.
  EXPECT_EQ(read_version_record(unmask_bytes(version_record("V1", "b"), mask), mask)->board_name, "b");
}

}  // namespace

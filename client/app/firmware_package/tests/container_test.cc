// The factory package's outer container: its table, bounds, overlaps, kinds and checksums.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "firmware_package/container.h"
#include "package_builder.h"

namespace {

using firmware_package::parse_container;
using firmware_test::bytes_of;
using firmware_test::ContainerBuilder;
using Bytes = std::vector<uint8_t>;

std::string failure_of(const Bytes& b) {
  auto parsed = parse_container(b);
  return parsed ? "ok" : parsed.error().message;
}

Bytes two_entries() { return ContainerBuilder().add("a.bin", Bytes(12, 1)).add("b.bin", Bytes(12, 2)).build(); }

TEST(FirmwareContainer, ShapeFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* expected;
  };
  const Case cases[] = {
      {"31 bytes", [] { Bytes b = bytes_of("ACTTEST0"); b.resize(31); return b; }, "outer_magic"},
      {"other magic", [] { Bytes b = two_entries(); b[7] = '1'; return b; }, "outer_magic"},
      {"63 bytes", [] { Bytes b = bytes_of("ACTTEST0"); b.resize(63); return b; }, "outer_empty"},
      {"first name starts with NUL", [] { Bytes b = two_entries(); b[32] = 0; return b; }, "outer_empty"},
      {"length 0", [] { Bytes b = two_entries(); ContainerBuilder::put32(b, 32 + 20, 0); return b; }, "outer_entry_bounds"},
      {"payload past the end", [] { Bytes b = two_entries(); ContainerBuilder::put32(b, 64 + 20, 13); return b; }, "outer_entry_bounds"},
      {"payload inside its own slot", [] { Bytes b = two_entries(); ContainerBuilder::put32(b, 32 + 16, 40); return b; }, "outer_entry_bounds"},
      {"payload inside the table after its slot",
       [] { Bytes b = two_entries(); ContainerBuilder::put32(b, 32 + 16, 64); ContainerBuilder::put32(b, 32 + 20, 4); return b; },
       "outer_entry_bounds"},
      {"overlap by one byte, in table order",
       [] { Bytes b = two_entries(); ContainerBuilder::put32(b, 32 + 20, 13); return b; }, "outer_overlap"},
      {"overlap by one byte, reversed",
       [] {
         Bytes b = two_entries();
         const uint32_t first = ContainerBuilder::get32(b, 32 + 16), second = ContainerBuilder::get32(b, 64 + 16);
         ContainerBuilder::put32(b, 32 + 16, second);
         ContainerBuilder::put32(b, 64 + 16, first);
         ContainerBuilder::put32(b, 64 + 20, 13);
         return b;
       },
       "outer_overlap"},
      {"touching payloads", [] { return two_entries(); }, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.make()), c.expected) << c.name;
}

TEST(FirmwareContainer, TheTableEndsAtATerminatorAtTheFilesEndOrAtItsBudget) {
  ContainerBuilder with_terminator;
  for (int i = 0; i < 63; ++i) with_terminator.add(fmt::format("e{}.bin", i), Bytes(9, static_cast<uint8_t>(i)));
  with_terminator.table_slots(64);
  auto parsed = parse_container(with_terminator.build());
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->entry_count, 63u);
  EXPECT_EQ(parsed->table_end, 32u + 32u * 63u);
  EXPECT_EQ(parsed->terminator, "empty-or-nonprintable-name");

  ContainerBuilder at_budget;
  for (int i = 0; i < 64; ++i) at_budget.add(fmt::format("e{}.bin", i), Bytes(9, 1));
  at_budget.table_slots(65);
  EXPECT_EQ(failure_of(at_budget.build()), "outer_entry_budget");

  // A space in the second name ends the table there.
  Bytes spaced = ContainerBuilder().add("a.bin", Bytes(12, 1)).add("b c", Bytes(12, 2)).build();
  parsed = parse_container(spaced);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entry_count, 1u);
  EXPECT_EQ(parsed->terminator, "empty-or-nonprintable-name");

  // A 16-byte name without NUL is taken whole; the table ends at the file's end without terminator.
  Bytes whole = ContainerBuilder().add("ABCDEFGHIJKLMNOP", Bytes(4, 7)).build();
  whole.resize(whole.size());
  parsed = parse_container(whole);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->entries[0].name, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(parsed->first_payload_offset, 64u);
}

TEST(FirmwareContainer, KindsChecksumsAndTheNestedFirmware) {
  Bytes package = ContainerBuilder()
                      .add("Upgrade.FW", Bytes(40, 0xAB))
                      .add("MyAttach.BIN", Bytes(3, 1))
                      .add("adfu_agent.bin", Bytes(3, 1))
                      .add("readme.TXT", bytes_of("hello"))
                      .add("pack.zip", Bytes(3, 1))
                      .add("blank", bytes_of("empty"))
                      .add("zeros4", Bytes(4, 0))
                      .add("zeros9", Bytes(9, 0))
                      .add("ota.img", bytes_of("AOTA0000"))
                      .add("ota2.img", *firmware_package::build_ota_image({"V1.3.2", "BOARD", 1, 0},
                                                                          {{"app", "app", "1", "0", "app.bin", Bytes(9, 3)}}))
                      .build();
  auto parsed = parse_container(package);
  ASSERT_TRUE(parsed) << parsed.error().message;
  std::vector<std::string> kinds;
  for (const auto& e : parsed->entries) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"nested_firmware", "factory_test_image", "adfu_agent", "configuration",
                                             "container_archive", "empty_placeholder", "empty_placeholder", "binary",
                                             "binary", "binary"}));
  ASSERT_TRUE(parsed->nested_firmware);
  EXPECT_EQ(parsed->nested_firmware->name, "Upgrade.FW");
  EXPECT_EQ(parsed->nested_firmware->bytes, Bytes(40, 0xAB));
  EXPECT_EQ(parsed->entries[0].sha256, parsed->nested_firmware->sha256);
  // "ota.img" starts "AOTA" but is no image; "ota2.img" is.
  ASSERT_TRUE(parsed->embedded_ota);
  EXPECT_EQ(parsed->embedded_ota->version_name, "V1.3.2");
  EXPECT_EQ(parsed->embedded_ota->files.size(), 2u);
  EXPECT_TRUE(parsed->crc_all_match);
  // zlib's check value of "hello".
  EXPECT_EQ(parsed->entries[3].crc32_computed, "3610a686");

  ContainerBuilder::put32(package, 64 + 28, 0x1234);
  parsed = parse_container(package);
  ASSERT_TRUE(parsed) << "a checksum mismatch is no failure";
  EXPECT_EQ(parsed->entries[1].crc32_field, "00001234");
  EXPECT_FALSE(parsed->entries[1].crc_matches);
  EXPECT_FALSE(parsed->crc_all_match);
}

}  // namespace

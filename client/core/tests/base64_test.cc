// Base64: every byte value through whole and padded groups both ways, and the texts refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"

namespace {

TEST(Base64, EveryByteValueAndEveryTailLengthReadsBack) {
  std::vector<uint8_t> all;
  // 7 is odd, so each run of 256 steps yields every byte value once; i / 256 starts each run one
  // value later, so the three runs differ.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<uint8_t>(i * 7 + i / 256));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, all.size() - 1, all.size()}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = core::encode_base64(bytes);
    // Each begun group of three bytes makes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(core::decode_base64_strict(text), bytes);
  }
}

TEST(Base64, AnythingButTheCanonicalPaddedFormIsRefused) {
  const std::vector<uint8_t> man{'M', 'a', 'n'};
  EXPECT_EQ(core::encode_base64(man), "TWFu");
  EXPECT_EQ(core::encode_base64(std::span(man).first(2)), "TWE=");
  EXPECT_EQ(core::encode_base64(std::span(man).first(1)), "TQ==");
  EXPECT_EQ(core::decode_base64_strict("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(core::decode_base64_strict("TWE="), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(core::decode_base64_strict("TQ=="), (std::vector<uint8_t>{'M'}));
  // TR== and TWF= leave stray bits set below the last whole byte: R stands for 010001, where the Q
  // of TQ== is 010000.
  for (const char* bad : {"TQ", "TR==", "TWF=", "TQ==TWFu", "TW-u", "TW_u", "TWFu\n", " TWFu", "====", "A===", "T===",
                          "TWFuTQ=A", "TWFu====", "TW\0u"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::decode_base64_strict(bad));
  }
  // In the list above, the entry with a zero byte ends there as a C string; with the length given,
  // the zero itself is tested.
  EXPECT_FALSE(core::decode_base64_strict(std::string_view("TW\0u", 4)));
}

}  // namespace

// Runtime ZIPs written byte by byte, so that a test can store what no archive writer would: a name
// holding NUL, a central directory that disagrees with its local header, a declared size of 5 GiB.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "local_ai_runtime_packages/install.h"
#include "testing/temp_dir.h"

namespace local_ai_runtime_packages {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The two names are separate so that a test can make the headers disagree.
struct RawEntry {
  std::string local_name;
  std::string central_name;
  std::string data;
  // A size for the central directory (in its 64-bit extra field) instead of the data's.
  std::optional<uint64_t> declared_size;
};

// ZIP numbers are little-endian; shifting writes them so on every host: 0x1234 becomes 34 12.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// Bit by bit, without a table. `0u - (crc & 1u)` is all ones when the low bit is set and zero
// otherwise, so the polynomial is mixed in only for a set bit. Empty data gives 0.
uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Stored (uncompressed) entries, Unix mode 0755, and one end record.
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    // Taken before the local header is written, since the central directory must point at that
    // header's first byte.
    const auto offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data);
    const auto size = static_cast<uint32_t>(e.data.size());
    put32(out, 0x04034b50);
    put16(out, 45);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put32(out, 0);   // time and date
    put32(out, crc);
    put32(out, size);
    put32(out, e.declared_size ? 0xFFFFFFFF : size);
    put16(out, static_cast<uint32_t>(e.local_name.size()));
    put16(out, 0);
    out += e.local_name + e.data;

    std::string extra;
    // The ZIP64 extra field: its tag, a length of 8, then the size. It holds the uncompressed size
    // alone because that is the only field set to 0xFFFFFFFF, the mark that sends a reader here.
    if (e.declared_size) {
      put16(extra, 0x0001);
      put16(extra, 8);
      put64(extra, *e.declared_size);
    }
    put32(directory, 0x02014b50);
    put16(directory, 0x032d);  // made by Unix
    put16(directory, 45);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, e.declared_size ? 0xFFFFFFFF : size);
    put16(directory, static_cast<uint32_t>(e.central_name.size()));
    put16(directory, static_cast<uint32_t>(extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // Unix archives keep the file mode in the upper 16 bits; 0100755 is a regular file with mode
    // 0755.
    put32(directory, 0100755u << 16);
    put32(directory, offset);
    directory += e.central_name + extra;
  }
  const auto directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

RawEntry entry(const std::string& name, const std::string& data) { return {name, name, data, std::nullopt}; }

class ExtractRuntimeZip : public ::testing::Test {
 protected:
  // Truncates, so each case in a loop replaces the last one's archive. The stream is a temporary
  // that closes at the end of the statement, so the bytes are on file before the path is returned.
  fs::path write(const std::string& bytes) {
    const fs::path path = dir.path() / "runtime.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  fs::path destination() const { return dir.path() / "out"; }
  // A missing destination and an empty one both count, so a refusal may come before or after the
  // folder is made.
  bool wrote_nothing() const {
    std::error_code ec;
    return !fs::exists(destination(), ec) || fs::is_empty(destination(), ec);
  }

  vtest::TempDir dir;
};

// Shows that raw_zip makes archives the extractor accepts, so the refusals below come from what
// each test changes.
TEST_F(ExtractRuntimeZip, AHandWrittenArchiveExtracts) {
  const auto archive = write(raw_zip({entry("bin/llama-server", "#!/bin/sh\n"), entry("lib/libggml.so", "elf")}));
  auto st = extract_runtime_zip(archive, destination());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*core::fs::read_file(destination() / "bin" / "llama-server"), "#!/bin/sh\n");
  EXPECT_EQ(*core::fs::read_file(destination() / "lib" / "libggml.so"), "elf");
}

TEST_F(ExtractRuntimeZip, ANameHoldingNulIsRefusedWhereverItIsStored) {
  // The `s` suffix keeps the whole name; without it the string would end at the NUL, after 16
  // characters.
  const std::string cut = "bin/llama-server\0.txt"s;
  struct Case {
    const char* where;
    RawEntry entry;
  };
  const std::vector<Case> cases = {
      {"both headers", {cut, cut, "#!/bin/sh\n", std::nullopt}},
      {"local header only", {cut, "bin/llama-server.txt", "#!/bin/sh\n", std::nullopt}},
      {"central directory only", {"bin/llama-server.txt", cut, "#!/bin/sh\n", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The harmless "bin/" comes first, so an empty destination shows that names are checked before
    // even earlier entries are written.
    const auto archive = write(raw_zip({entry("bin/", ""), c.entry}));
    auto st = extract_runtime_zip(archive, destination());
    ASSERT_FALSE(st) << c.where;
    EXPECT_EQ(st.error().message, "Unsafe runtime ZIP entry: bin/llama-server\\x00.txt") << c.where;
    EXPECT_TRUE(wrote_nothing()) << c.where;
  }
}

TEST_F(ExtractRuntimeZip, ADeclaredSizeBeyondFiveGibibytesIsRefusedBeforeWriting) {
  // One byte over the limit, 5,368,709,121, does not fit in 32 bits and so goes into the extra
  // field. The data is a single byte, so the refusal can only rest on the declared size.
  const auto archive = write(raw_zip({{"bin/llama-server", "bin/llama-server", "x", kMaxExtractedBytes + 1}}));
  auto st = extract_runtime_zip(archive, destination());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Extracted Local AI runtime exceeds the allowed size");
  EXPECT_FALSE(fs::exists(destination() / "bin" / "llama-server"));
}

TEST_F(ExtractRuntimeZip, AnArchiveWithoutACentralDirectoryIsNotRead) {
  std::string bytes = raw_zip({entry("bin/llama-server", "#!/bin/sh\n")});
  // Cuts at the first central directory header, which takes the end record away too and leaves
  // only the local header and its data.
  bytes.resize(bytes.find("PK\x01\x02"));
  auto st = extract_runtime_zip(write(bytes), destination());
  ASSERT_FALSE(st);
  EXPECT_TRUE(wrote_nothing());
}

}  // namespace
}  // namespace local_ai_runtime_packages

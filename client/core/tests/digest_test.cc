#include "core/digest.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace core {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class HashDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path write(const char* name, const std::string& bytes) const {
    auto p = dir_.file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  vtest::TempDir dir_;
};

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", kEmptySha256},
      {"abc", kAbcSha256},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
    EXPECT_EQ(hex_lower(sha256(c.input)), c.hex);
  }
}

TEST(Sha256, StreamingMatchesOneShotAndStartsAfreshAfterFinish) {
  Sha256 h;
  h.update(std::string_view("a"));
  const uint8_t bc[] = {'b', 'c'};
  h.update(std::span<const uint8_t>(bc));
  h.update(std::string_view());
  EXPECT_EQ(h.finish_hex(), kAbcSha256);
  EXPECT_EQ(h.finish_hex(), kEmptySha256);

  Sha256 moved = std::move(h);
  moved.update(std::string_view("abc"));
  EXPECT_EQ(moved.finish_hex(), kAbcSha256);
  EXPECT_EQ(sha256_hex(std::span<const uint8_t>(bc)), sha256_hex(std::string_view("bc")));
}

TEST(Sha256, ACopyFinishesWithoutEndingTheRunningState) {
  core::Sha256 running;
  running.update(std::string_view("abc"));
  EXPECT_EQ(running.copy().finish_hex(), core::sha256_hex("abc"));
  running.update(std::string_view("def"));
  EXPECT_EQ(running.finish_hex(), core::sha256_hex("abcdef"));
}

TEST(Sha256File, HashesFilesAcrossChunkBoundaries) {
  HashDir dir;
  // Sizes around the 64 KiB read chunk.
  for (size_t size : {size_t{0}, size_t{3}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200'000}}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    auto path = dir.write("data.bin", bytes);
    auto got = sha256_file_hex(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sha256_hex(bytes)) << size;
  }
}

// Large files are read on a second thread in 4 MiB blocks: sizes around the block and the
// threshold, whole and one byte short or over, must hash as the bytes do.
TEST(Sha256File, LargeFilesHashAsTheirBytesAcrossBlockBoundaries) {
  HashDir dir;
  constexpr size_t kBlock = 4 << 20;
  std::string bytes(32 * kBlock / 4 + 2 * kBlock + 1, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t size : {size_t{32} << 20, (size_t{32} << 20) + 1, (size_t{32} << 20) + kBlock - 1,
                      (size_t{32} << 20) + kBlock, bytes.size()}) {
    const std::string_view part(bytes.data(), size);
    auto path = dir.write("large.bin", std::string(part));
    auto got = sha256_file_hex(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sha256_hex(part)) << size;
  }
  CancelFlag cancel;
  cancel.cancel();
  auto cancelled = sha256_file_hex(dir.path() / "large.bin", &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");
}

TEST(Sha256File, ReportsMissingFileAndCancellation) {
  HashDir dir;
  auto missing = sha256_file_hex(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error().message;

  auto path = dir.write("data.bin", std::string(100'000, 'x'));
  CancelFlag cancel;
  cancel.cancel();
  auto cancelled = sha256_file_hex(path, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");

  cancel.reset();
  EXPECT_TRUE(sha256_file_hex(path, &cancel));
}

TEST(Hmac, KnownVectors) {
  // RFC 4231 test case 1 and RFC 2202 test case 1 share key and message.
  const std::string key(20, '\x0b');
  EXPECT_EQ(hmac_sha256_hex(key, "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha1_hex(key, "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
  // RFC 4231 test case 2: a key shorter than the block.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(
      hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a key of zero bytes, not a missing one.
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace core

// A detached thread still hashing while the process exits must not find OpenSSL torn down under it.
// The program also loads the TLS library (through the HTTP client), which initialises OpenSSL with
// its exit-time clean-up whatever the digests asked for: the same must hold then.
TEST(Sha256, HashingOnADetachedThreadSurvivesProcessExit) {
  for (int round = 0; round < 20; ++round) {
    const bool with_tls = round % 2 == 1;
    EXPECT_EXIT(
        {
          if (with_tls) {
            void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
            using Init = int (*)(uint64_t, const void*);
            auto init = ssl ? reinterpret_cast<Init>(::dlsym(ssl, "OPENSSL_init_ssl")) : nullptr;
            if (init == nullptr || init(0, nullptr) != 1) std::_Exit(3);
          }
          for (int t = 0; t < 4; ++t)
            std::thread([] {
              const std::string block(1 << 16, 'x');
              for (;;) (void)core::sha256_hex(block);
            }).detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

/*
 * Tests digest verification of weights and projector files: when a file is hashed, when an earlier
 * result is reused and what makes that result lapse. A result is tied to the file's stamp, so the
 * tests change timestamps to invalidate it without changing content. The hash counter is shared by
 * the whole process, so tests compare it with a value read beforehand. Callbacks passed to the
 * verifier serve as hooks for acting at a chosen moment during a hash.
 */
#include "ask_ai_models/model_verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "testing/temp_dir.h"

namespace ask_ai_models {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture object and so its own directory, which keeps results recorded for
// one test's paths away from the next.
class ModelVerification : public ::testing::Test {
 protected:
  // Size and digest are computed from the bytes written, so the entry verifies as it stands. Tests
  // then spoil a single field to provoke one particular failure.
  CataloguedFile weights(const std::string& file, const std::string& bytes) {
    const fs::path p = fs::path(dir.path()) / file;
    std::ofstream(p, std::ios::binary) << bytes;
    return CataloguedFile{"Qwen3.5 4B · Q4_K_M", p, bytes.size(), core::sha256_hex(bytes)};
  }
  // Sets access and modification time to a fixed second, leaving size and content as they were.
  static void touch(const fs::path& p, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  vtest::TempDir dir;
};

TEST_F(ModelVerification, VerifiesOncePerStampAndAgainAfterATouch) {
  const auto w = weights("w.gguf", std::string(200'000, 'w'));
  const uint64_t before = weights_hash_count();
  EXPECT_EQ(*check_installed_files(w), false);
  ASSERT_TRUE(verify_model_weights(w, local_ai_models::always_continue));
  // The second call must succeed from the recorded result; the counter rises by 1, not 2.
  ASSERT_TRUE(verify_model_weights(w, local_ai_models::always_continue));
  EXPECT_EQ(weights_hash_count() - before, 1u);
  EXPECT_EQ(*check_installed_files(w), true);

  touch(w.path, 1'600'000'000);
  EXPECT_EQ(*check_installed_files(w), false);
  ASSERT_TRUE(verify_model_weights(w, local_ai_models::always_continue));
  EXPECT_EQ(weights_hash_count() - before, 2u);
}

TEST_F(ModelVerification, SizeAndPresenceAreCheckedWithoutHashing) {
  auto w = weights("short.gguf", "abc");
  // The file holds 3 bytes, so expecting 4 fails on size before any hashing.
  w.size_bytes = 4;
  const uint64_t before = weights_hash_count();
  EXPECT_EQ(verify_model_weights(w, local_ai_models::always_continue).error().message,
            "Qwen3.5 4B · Q4_K_M is missing or has an unexpected size");
  w.path = fs::path(dir.path()) / "absent.gguf";
  EXPECT_EQ(verify_model_weights(w, local_ai_models::always_continue).error().message,
            "Qwen3.5 4B · Q4_K_M is not installed");
  EXPECT_EQ(weights_hash_count(), before);

  // Here the size of 4 is right, so only the digest can cause the refusal.
  auto bad = weights("bad.gguf", "abcd");
  bad.sha256 = std::string(64, '0');
  EXPECT_EQ(verify_model_weights(bad, local_ai_models::always_continue).error().message,
            "Qwen3.5 4B · Q4_K_M failed SHA-256 verification; reinstall it");
  EXPECT_EQ(*check_installed_files(bad), false);  // a failure is not remembered
}

// Passes however the threads interleave: the later caller either waits for the running hash or
// finds its result already recorded. The 8 MiB file makes a real overlap more likely.
TEST_F(ModelVerification, TwoCallersHashTheFileOnce) {
  const auto w = weights("shared.gguf", std::string(8 << 20, 's'));
  const uint64_t before = weights_hash_count();
  std::atomic<int> ok{0};
  std::thread a([&] { ok += verify_model_weights(w, local_ai_models::always_continue).has_value(); });
  std::thread b([&] { ok += verify_model_weights(w, local_ai_models::always_continue).has_value(); });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(weights_hash_count() - before, 1u);
}

TEST_F(ModelVerification, AFileChangedDuringHashingIsNotRecorded) {
  const auto w = weights("moving.gguf", std::string(300'000, 'm'));
  int calls = 0;
  auto changed = verify_model_weights(w, [&]() -> core::Status {
    // The fourth callback comes after hashing has begun, so the stamp taken before no longer
    // matches the one after. The calls are counted, so a change in how often the verifier asks can
    // move this moment.
    if (++calls == 4) touch(w.path, 1'500'000'000);
    return {};
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kModelChanged);
  EXPECT_EQ(*check_installed_files(w), false);

  auto p = weights("moving.mmproj", std::string(300'000, 'p'));
  calls = 0;
  auto projector = verify_projector_file(p, [&]() -> core::Status {
    if (++calls == 4) touch(p.path, 1'500'000'000);
    return {};
  });
  ASSERT_FALSE(projector);
  EXPECT_EQ(projector.error().message, kProjectorChanged);
  EXPECT_EQ(projector_state(p), ProjectorState::Present);
  // A file that changed midway is not condemned: once it stays still, the next attempt verifies
  // it.
  ASSERT_TRUE(verify_projector_file(p, local_ai_models::always_continue));
  EXPECT_EQ(projector_state(p), ProjectorState::Verified);
  p.path = fs::path(dir.path()) / "none.mmproj";
  EXPECT_EQ(verify_projector_file(p, local_ai_models::always_continue).error().message, kPrepareMultimodal);
  EXPECT_EQ(projector_state(p), ProjectorState::Unavailable);
}

TEST_F(ModelVerification, ABackgroundFailureHoldsUntilTheStampChanges) {
  const auto w = weights("bg.gguf", std::string(1000, 'b'));
  // The failure is recorded directly, without hashing, under the file's current stamp. Unlike a
  // failure returned to a direct caller, it is remembered until that stamp changes.
  record_verification_outcome(w.path, *file_stamp(w.path), "Qwen3.5 4B · Q4_K_M failed SHA-256 verification; reinstall it");
  EXPECT_EQ(check_installed_files(w).error().message, "Qwen3.5 4B · Q4_K_M failed SHA-256 verification; reinstall it");
  touch(w.path, 1'400'000'000);
  EXPECT_EQ(*check_installed_files(w), false);
}

TEST_F(ModelVerification, AStopWhileAnotherCallerHashesEndsTheWait) {
  const auto w = weights("long.gguf", std::string(64 << 20, 'l'));
  std::atomic<bool> hashing{false};
  std::atomic<bool> release{false};
  // Holds the hash lock by blocking inside its callback until release is set, so the second caller
  // has to wait.
  std::thread first([&] {
    int calls = 0;
    (void)verify_model_weights(w, [&]() -> core::Status {
      // The third call comes from inside the hash, with the hash lock held.
      if (++calls == 3) {
        hashing = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return {};
    });
  });
  while (!hashing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int waits = 0;
  auto stopped = verify_model_weights(w, [&]() -> core::Status {
    // The stop comes on the third call, while the first thread is still parked. A wait that never
    // asked its callback would hang here, because release is set only after this call returns.
    if (++waits == 3) return core::fail("Yielding local model startup to live recording");
    return {};
  });
  // Release and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  release = true;
  first.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Yielding local model startup to live recording");
}

}  // namespace
}  // namespace ask_ai_models

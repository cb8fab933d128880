// The speaker model files' checks on a model pair the test makes, with digests taken at run time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/digest.h"
#include "core/fs.h"
#include "speaker_models/model_files.h"
#include "testing/temp_dir.h"

namespace sm = speaker_models;
namespace fs = std::filesystem;

namespace {

// The fixed seed gives the same bytes on each run; another seed gives other content of the same
// length.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Nothing is installed until a test calls install(), which writes the two models but no marker.
class SpeakerModelFiles : public ::testing::Test {
 protected:
  // The root must be canonical, because model_tree_contained compares resolved paths with the root
  // as given; a temporary folder reached through a link would fail.
  SpeakerModelFiles() : root_(fs::canonical(tmp_.path())) {
    seg_ = random_bytes(1500, 1);
    emb_ = random_bytes(2600, 2);
    // The hub members stay empty, so has_hub_location() is false for both files.
    set_.segmentation = {"seg.onnx", seg_.size(), core::sha256_hex(seg_), "speaker-diarization/x/seg.onnx"};
    set_.embedding = {"emb.onnx", emb_.size(), core::sha256_hex(emb_), "speaker-diarization/y/emb.onnx"};
  }
  fs::path dir() const { return sm::speaker_model_dir(root_); }
  // A failed ASSERT in here leaves only this helper; the test that called it goes on.
  void install() {
    fs::create_directories(dir());
    ASSERT_TRUE(core::fs::atomic_replace(dir() / "seg.onnx", seg_));
    ASSERT_TRUE(core::fs::atomic_replace(dir() / "emb.onnx", emb_));
  }
  std::string marker() { return core::fs::read_file(dir() / "verified").value_or(""); }
  void touch(const fs::path& p, time_t seconds) {
    struct utimbuf t{seconds, seconds};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }

  // Declared before root_, which is initialised from its path.
  vtest::TempDir tmp_;
  fs::path root_;
  std::string seg_, emb_;
  sm::ModelSet set_;
};

TEST_F(SpeakerModelFiles, TheBuiltInSetHasTheTableSizesAndNoDigests) {
  const auto& b = sm::builtin_model_set();
  // 1'540'506 + 26'485'263 bytes.
  EXPECT_EQ(b.expected_bytes(), 28'025'769u);
  EXPECT_FALSE(b.verifiable());
  EXPECT_EQ(sm::partial_path("/r/models/speaker-diarization/a.int8.onnx"), "/r/models/speaker-diarization/a.int8.download");
}

TEST_F(SpeakerModelFiles, VerificationHashesOnceThenTrustsItsMarker) {
  EXPECT_EQ(sm::verify_speaker_models(root_, set_).error().message, sm::kNotInstalled);
  install();
  ASSERT_TRUE(sm::verify_speaker_models(root_, set_));
  const std::string first = marker();
  EXPECT_EQ(first, *sm::expected_verification_marker(dir() / "seg.onnx", dir() / "emb.onnx"));
  EXPECT_EQ(first.substr(0, 14), "seg.onnx:1500:");
  // Same bytes, new time: stale marker, hashed again, rewritten.
  touch(dir() / "seg.onnx", 1'000'000'000);
  EXPECT_NE(marker(), *sm::expected_verification_marker(dir() / "seg.onnx", dir() / "emb.onnx"));
  ASSERT_TRUE(sm::verify_speaker_models(root_, set_));
  // The 14 characters of name and size, then 19 digits: 1'000'000'000 seconds followed by nine
  // zeros, since utime sets whole seconds.
  EXPECT_EQ(marker().substr(0, 33), "seg.onnx:1500:1000000000000000000");
}

TEST_F(SpeakerModelFiles, OtherBytesOfTheRightSizeFailTheChecksum) {
  install();
  // The equal size passes the first test and no marker exists yet, so only the digest can tell the
  // files apart.
  ASSERT_TRUE(core::fs::atomic_replace(dir() / "emb.onnx", random_bytes(2600, 9)));
  EXPECT_EQ(sm::verify_speaker_models(root_, set_).error().message, sm::kChecksumFailed);
  EXPECT_FALSE(*sm::embedding_model_usable(root_, set_));
  // The built-in set knows no digest: nothing verifies against it.
  EXPECT_FALSE(sm::verify_speaker_models(root_).has_value());
}

TEST_F(SpeakerModelFiles, AModelTreeThatLeavesTheRootIsRefused) {
  EXPECT_TRUE(sm::model_tree_contained(root_, set_));  // nothing there yet
  install();
  EXPECT_TRUE(sm::model_tree_contained(root_, set_));
  EXPECT_TRUE(*sm::embedding_model_usable(root_, set_));
  vtest::TempDir outside;
  fs::rename(dir() / "emb.onnx", outside.file("emb.onnx"));
  // The link still leads to the right bytes, so size and digest would match; containment alone
  // makes both checks below answer false.
  fs::create_symlink(outside.file("emb.onnx"), dir() / "emb.onnx");
  EXPECT_FALSE(sm::model_tree_contained(root_, set_));
  EXPECT_FALSE(*sm::embedding_model_usable(root_, set_));
  // A root given through a link is not in canonical form.
  fs::remove(dir() / "emb.onnx");
  // The models folder resolves to a place below root_, whose components differ from those of the
  // link.
  fs::create_symlink(root_, outside.file("link"));
  EXPECT_FALSE(sm::model_tree_contained(outside.file("link"), set_));
}

// Only the upper bound is fixed, as the count depends on the machine.
TEST_F(SpeakerModelFiles, TheSpeakerRunsUseAtMostFourThreads) { EXPECT_LE(sm::speaker_thread_count(), 4u); }

}  // namespace

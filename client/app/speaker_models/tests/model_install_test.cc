// Installing a generated model pair through the real install path; the transfer itself is a
// stand-in that writes the bytes into the partial file.
#include <gtest/gtest.h>

#include <utime.h>

#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "asset_download/operation.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "speaker_models/model_install.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace sm = speaker_models;
namespace fs = std::filesystem;

namespace {

std::string generated_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class SpeakerModelInstall : public ::testing::Test {
 protected:
  SpeakerModelInstall() : root_(fs::canonical(tmp_.path())) {
    bytes_["seg.onnx"] = generated_bytes(1500, 1);
    bytes_["emb.onnx"] = generated_bytes(2600, 2);
    set_.segmentation = {"seg.onnx", 1500, core::sha256_hex(bytes_["seg.onnx"]), "x/seg.onnx"};
    set_.embedding = {"emb.onnx", 2600, core::sha256_hex(bytes_["emb.onnx"]), "y/emb.onnx"};
  }
  fs::path dir() const { return sm::speaker_model_dir(root_); }
  sm::DownloadFile fetch() {
    return [this](const sm::ModelFile& f, const fs::path& partial, const sm::ProgressCallback& progress,
                  const sm::CancelCallback&) -> core::Status {
      downloads_.push_back(f.name);
      const std::string& b = bytes_[f.name];
      TRY(core::fs::atomic_replace(partial, b));
      if (progress) progress(b.size());
      return {};
    };
  }

  vtest::TempDir tmp_;
  fs::path root_;
  std::map<std::string, std::string> bytes_;
  sm::ModelSet set_;
  std::vector<std::string> downloads_;
};

TEST_F(SpeakerModelInstall, InstallsThePairAndTheStatusTurnsVerified) {
  auto before = sm::resolve_backend(root_, set_);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->present);
  EXPECT_EQ(before->expected_bytes, 4100u);
  std::vector<uint64_t> progress;
  ASSERT_TRUE(sm::run_install_task(root_, [&](uint64_t b) { progress.push_back(b); }, nullptr, set_, fetch()));
  EXPECT_EQ(downloads_, (std::vector<std::string>{"seg.onnx", "emb.onnx"}));
  EXPECT_EQ(progress.back(), 4100u);
  auto after = sm::resolve_backend(root_, set_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->present && after->verified);
  EXPECT_EQ(after->received_bytes, 4100u);
  const auto json = sm::write_speaker_model_status(*after);
  EXPECT_EQ(core::json::write_compact(json).substr(0, 40), R"({"installed":true,"verified":true,"sizeB)");
  EXPECT_EQ(sm::backend_state(*after, set_)["ready"], true);
  EXPECT_FALSE(sm::backend_state(*after, set_).contains("unavailable"));

  // A second installation finds both intact and downloads nothing: 1500 then 4100.
  downloads_.clear();
  progress.clear();
  ASSERT_TRUE(sm::run_install_task(root_, [&](uint64_t b) { progress.push_back(b); }, nullptr, set_, fetch()));
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(progress, (std::vector<uint64_t>{1500, 4100}));
}

TEST_F(SpeakerModelInstall, WrongBytesAreFetchedAgainAndTouchingUnverifies) {
  ASSERT_TRUE(sm::run_install_task(root_, nullptr, nullptr, set_, fetch()));
  ASSERT_TRUE(core::fs::atomic_replace(dir() / "emb.onnx", generated_bytes(2600, 7)));
  // File times are coarse: the new file gets a time of its own, as a later write would.
  struct utimbuf t{1'000'000'000, 1'000'000'000};
  ASSERT_EQ(::utime((dir() / "emb.onnx").c_str(), &t), 0);
  EXPECT_FALSE(sm::resolve_backend(root_, set_)->verified);
  downloads_.clear();
  ASSERT_TRUE(sm::run_install_task(root_, nullptr, nullptr, set_, fetch()));
  EXPECT_EQ(downloads_, (std::vector<std::string>{"emb.onnx"}));
  EXPECT_TRUE(sm::resolve_backend(root_, set_)->verified);
}

TEST_F(SpeakerModelInstall, AFailedRenameLeavesTheOldModelInPlace) {
  // The old file is replaced by the rename itself, never removed before it: when the rename
  // fails the old model is still there.
  fs::create_directories(dir());
  const std::string old_bytes = generated_bytes(1500, 5);
  ASSERT_TRUE(core::fs::atomic_replace(dir() / "seg.onnx", old_bytes));
  const sm::DownloadFile broken = [](const sm::ModelFile&, const fs::path& partial, const sm::ProgressCallback&,
                                     const sm::CancelCallback&) -> core::Status {
    fs::create_directories(partial / "in-the-way");  // a folder cannot replace a file
    return {};
  };
  EXPECT_FALSE(sm::run_install_task(root_, nullptr, nullptr, set_, broken));
  EXPECT_EQ(core::fs::read_file(dir() / "seg.onnx").value_or(""), old_bytes);
}

// The program's own transfer runs as a download job: it fetches both files from the configured
// mirror and installs them verified.
TEST_F(SpeakerModelInstall, TheProgramsTransferFetchesThePairAsADownloadJob) {
  vtest::LoopbackServer mirror;
  mirror.reply("GET", "/x/seg.onnx", {200, bytes_["seg.onnx"], "application/octet-stream"});
  mirror.reply("GET", "/y/emb.onnx", {200, bytes_["emb.onnx"], "application/octet-stream"});
  ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", mirror.url("").c_str(), 1);
  auto installed = sm::run_install_task(root_, nullptr, nullptr, set_, sm::program_download());
  ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(core::fs::read_file(dir() / "seg.onnx").value_or(""), bytes_["seg.onnx"]);
  EXPECT_EQ(core::fs::read_file(dir() / "emb.onnx").value_or(""), bytes_["emb.onnx"]);
  EXPECT_TRUE(sm::resolve_backend(root_, set_)->verified);
  // The status's source is the download's operation record in its own form: every member, in its
  // own order, the counters of the transfer included.
  const auto status = sm::resolve_backend(root_, set_);
  ASSERT_TRUE(status && status->operation);
  const auto source = sm::write_speaker_model_status(*status)["source"];
  EXPECT_EQ(source, asset_download::download_attempt_ordered(*status->operation));
  for (const char* key : {"phase", "source", "asset", "pass", "elapsed_ms", "network_bytes"})
    EXPECT_TRUE(source.contains(key)) << key << " in " << source.dump();

  // A file the mirror does not have ends as every download job's failure does: journalled with its
  // reason.
  runtime_journal::ScopedCapture journal;
  sm::ModelSet missing = set_;
  missing.embedding = {"gone.onnx", 2600, core::sha256_hex(bytes_["emb.onnx"]), "z/gone.onnx"};
  ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", mirror.url("").c_str(), 1);
  auto failed = sm::run_install_task(root_, nullptr, nullptr, missing, sm::program_download());
  ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
  ASSERT_FALSE(failed);
  const auto events = journal.sink().events_named("asset_source_status");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().fields["phase"], "failed");
  EXPECT_EQ(events.back().fields["reason_code"], "download-no-bytes");
}

TEST_F(SpeakerModelInstall, CancellationAndFailuresStandAsTheLastError) {
  EXPECT_EQ(sm::run_install_task(root_, nullptr, [] { return true; }, set_, fetch()).error().message,
            sm::kDownloadCancelled);
  EXPECT_EQ(sm::resolve_backend(root_, set_)->last_error, std::string(sm::kDownloadCancelled));
  // A cancel that the program's own transfer sees first ends the installation the same way.
  int asked = 0;
  EXPECT_EQ(sm::run_install_task(root_, nullptr, [&asked] { return ++asked > 1; }, set_, sm::program_download())
                .error()
                .message,
            sm::kDownloadCancelled);
  // The built-in set cannot be fetched: no digest is known for it.
  auto refused = sm::run_install_task(root_, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Failed to download speaker model pyannote-segmentation-3.0.int8.onnx: " + std::string(sm::kUnverifiable));
  auto status = sm::resolve_backend(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(sm::backend_state(*status)["unavailable"], sm::kUnverifiable);
}

TEST_F(SpeakerModelInstall, TheHelperBundleIsNotApplicableHereWhateverTheModels) {
  auto before = sm::resolve_backend(root_, set_);
  ASSERT_TRUE(before);
  ASSERT_TRUE(sm::run_install_task(root_, nullptr, nullptr, set_, fetch()));
  auto after = sm::resolve_backend(root_, set_);
  ASSERT_TRUE(after);
  for (const auto* status : {&*before, &*after}) {
    const auto state = sm::backend_state(*status, set_);
    EXPECT_EQ(state["helper_bundle"], "not_applicable");
    // Only the local models count towards readiness and sizes.
    EXPECT_EQ(state["total_bytes"], set_.expected_bytes());
  }
  EXPECT_EQ(sm::backend_state(*after, set_)["ready"], true);
}

TEST_F(SpeakerModelInstall, ASecondInstallationWhileOneRunsIsRefused) {
  std::atomic<bool> release{false}, inside{false};
  const sm::DownloadFile slow = [&](const sm::ModelFile& f, const fs::path& partial, const sm::ProgressCallback&,
                                    const sm::CancelCallback&) -> core::Status {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return core::fs::atomic_replace(partial, bytes_[f.name]);
  };
  std::thread first([&] { EXPECT_TRUE(sm::run_install_task(root_, nullptr, nullptr, set_, slow)); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sm::install_running());
  EXPECT_TRUE(sm::resolve_backend(root_, set_)->downloading);
  EXPECT_EQ(sm::run_install_task(root_, nullptr, nullptr, set_, fetch()).error().message, sm::kAlreadyDownloading);
  release = true;
  first.join();
  EXPECT_FALSE(sm::install_running());
}

// The last installation's error stands until the next installation starts.
TEST_F(SpeakerModelInstall, TheLastErrorIsClearedWhenTheNextInstallationStarts) {
  ASSERT_FALSE(sm::run_install_task(root_, nullptr, [] { return true; }, set_, fetch()));
  ASSERT_TRUE(sm::resolve_backend(root_, set_)->last_error);
  std::optional<std::optional<std::string>> seen_at_start;
  const sm::DownloadFile checking = [&](const sm::ModelFile& f, const fs::path& partial, const sm::ProgressCallback&,
                                        const sm::CancelCallback&) -> core::Status {
    if (!seen_at_start) seen_at_start = sm::resolve_backend(root_, set_)->last_error;
    return core::fs::atomic_replace(partial, bytes_[f.name]);
  };
  ASSERT_TRUE(sm::run_install_task(root_, nullptr, nullptr, set_, checking));
  ASSERT_TRUE(seen_at_start);
  EXPECT_EQ(*seen_at_start, std::nullopt);
  EXPECT_EQ(sm::resolve_backend(root_, set_)->last_error, std::nullopt);
}

}  // namespace

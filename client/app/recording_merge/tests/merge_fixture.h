/*
 * Gives each merge test its own workspace on disk and the means to fill it with recordings. A test
 * usually makes an audio file, describes it in a memo value, saves that, runs a merge and loads
 * the records back to see what changed. SetUp has to run before the workspace, save or load is
 * used, since it fills the optional they go through. Saving and loading lock the writer for the
 * length of one call, so a test can also use them from a step hook in the middle of a merge.
 */
#pragma once
// A real workspace in a temporary folder with recordings whose audio ffmpeg makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace merge_test {

using core::json::Value;

class MergeFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ws_.emplace(std::move(*opened));
  }
  workspace::Workspace& ws() { return *ws_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A tone of `seconds` in the file named `name` (its extension picks the format).
  std::filesystem::path make_audio(const std::string& name, double seconds, int rate = 44100, int channels = 1) {
    // The media folder is separate from the "uploads" and "merge-staging" folders, whose entries
    // the tests count.
    const auto path = dir_.path() / "media" / name;
    std::filesystem::create_directories(path.parent_path());
    // The -y option lets a test make the same file again, replacing audio that an earlier case had
    // altered.
    auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                               "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-ar",
                                               std::to_string(rate), "-ac", std::to_string(channels), path.string()});
    // EXPECT is used because ASSERT needs a function that returns nothing.
    EXPECT_TRUE(made.has_value() && made->exit_code == 0) << name;
    return path;
  }

  // The folder, the speaker label and the revision are the same for every source, so a test only
  // sets the members it is about. The segment ends at 1.0 s whatever `duration` says.
  Value source_memo(const std::string& id, const std::string& title, const std::filesystem::path& audio,
                    double duration) {
    return Value{{"id", id},
                 {"title", title},
                 {"source_path", audio.string()},
                 {"source_name", audio.filename().string()},
                 {"folder_id", "f1"},
                 {"status", "ready"},
                 {"revision", 1},
                 {"duration", duration},
                 {"asr_complete", true},
                 {"deleted_at", nullptr},
                 {"speaker_names", Value{{"SPEAKER_00", "Ann"}}},
                 {"segments", Value::array({Value{{"id", 0}, {"text", "hello " + title}, {"start", 0.0},
                                                  {"end", 1.0}, {"speaker", "SPEAKER_00"}}})}};
  }

  void save(const Value& memo) {
    auto guard = workspace_database::lock_writer(ws().writer());
    auto saved = workspace_database::save_record(guard.guard.connection(), "memo", memo);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  Value load(const std::string& id) {
    auto guard = workspace_database::lock_writer(ws().writer());
    auto memo = workspace_database::load_record(guard.guard.connection(), "memo", id);
    // A missing record fails the test but still yields a null value, so the caller can go on.
    EXPECT_TRUE(memo.has_value()) << id;
    return memo ? *memo : Value();
  }

  // Declared before the workspace and therefore destroyed after it, so the folder outlives what is
  // open inside it.
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
};

}  // namespace merge_test

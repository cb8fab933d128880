/*
 * Checks which memos may be used as sources of a merge by running is_merge_source_candidate over
 * tables of JSON values. ready_memo builds a memo that qualifies and with replaces one member of
 * it, so a row shows the effect of a single change. Plain memos are judged by deletion, status and
 * segments. Merged ones also need a usable source_path, so the second test works with real files
 * in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recording_merge/merge_source.h"
#include "testing/temp_dir.h"

using recording_merge::is_merge_source_candidate;
using Json = nlohmann::json;

namespace {

Json ready_memo() {
  return Json{{"deleted_at", nullptr},
              {"status", "ready"},
              {"segments", Json::array({Json{{"text", "a"}}, Json{{"text", "b"}}})}};
}

Json with(Json memo, const char* key, Json value) {
  memo[key] = std::move(value);
  return memo;
}

}  // namespace

TEST(MergeSource, PlainMemosQualifyUnlessDeletedBusyOrWithoutSegments) {
  struct Case {
    const char* name;
    Json memo;
    bool expected;
  };
  Json no_status = ready_memo();
  no_status.erase("status");
  Json no_segments = ready_memo();
  no_segments.erase("segments");
  // A deleted_at of 0 counts as deleted just as a time does. A status that is not text is not
  // busy, and merged has to be a real boolean true, so the text "true" leaves the memo a plain one
  // that needs no file.
  const Case cases[] = {
      {"ready, two segments, no merged member", ready_memo(), true},
      {"no status at all", no_status, true},
      {"status not a text", with(ready_memo(), "status", 3), true},
      {"merged false", with(ready_memo(), "merged", false), true},
      {"merged not a boolean", with(ready_memo(), "merged", "true"), true},
      {"deleted", with(ready_memo(), "deleted_at", "2026-01-01T00:00:00Z"), false},
      {"deleted as a number", with(ready_memo(), "deleted_at", 0), false},
      {"transcribing", with(ready_memo(), "status", "transcribing"), false},
      {"queued", with(ready_memo(), "status", "queued"), false},
      {"failed is not busy", with(ready_memo(), "status", "failed"), true},
      {"empty segments", with(ready_memo(), "segments", Json::array()), false},
      {"segments not an array", with(ready_memo(), "segments", Json::object()), false},
      {"segments missing", no_segments, false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_merge_source_candidate(c.memo), c.expected) << c.name;
}

TEST(MergeSource, MergedMemoQualifiesOnlyThroughAnExistingRegularFileAtAnAbsolutePath) {
  vtest::TempDir dir;
  const auto audio = dir.file("merged.wav");
  // The temporary stream closes at the end of the statement, so the file exists before the link is
  // made. Four bytes are enough, as the audio itself is not examined.
  std::ofstream(audio) << "RIFF";
  std::filesystem::create_symlink(audio, dir.file("link.wav"));
  const Json merged = with(ready_memo(), "merged", true);
  struct Case {
    const char* name;
    Json source_path;
    bool expected;
  };
  // The padded path fails because its leading space is kept, and a path that starts with a space
  // is not absolute.
  const Case cases[] = {
      {"existing file", audio.string(), true},
      {"link to a file (followed)", dir.file("link.wav").string(), true},
      {"relative path", "merged.wav", false},
      {"directory", dir.path().string(), false},
      {"missing file", dir.file("gone.wav").string(), false},
      {"white space only", "  \t ", false},
      {"padded absolute path (untrimmed text is used)", " " + audio.string(), false},
      {"not a text", 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_merge_source_candidate(with(merged, "source_path", c.source_path)), c.expected) << c.name;
  // A merged memo without any source_path is refused as well.
  Json no_path = merged;
  EXPECT_FALSE(is_merge_source_candidate(no_path));
  // The earlier rules still come first for a merged memo.
  EXPECT_FALSE(is_merge_source_candidate(with(with(merged, "source_path", audio.string()), "status", "diarizing")));
}

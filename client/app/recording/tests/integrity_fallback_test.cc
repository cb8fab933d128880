/*
 * Checks the small JSON marker that keeps one reason per session, from its text form up to the
 * file on disk. The record tests parse and print the text, and the path test settles which session
 * ids map to a file. The file tests share a temporary workspace and go through read_fallback and
 * store_fallback, where the stricter checks on version, session, reason and size apply. A marker
 * gets there raw, through write_marker, or through store_fallback, and read_code reads it back.
 */
#include "recording/integrity_fallback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/fault.h"
#include "core/fs.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace recording::integrity {
namespace {

namespace fs = std::filesystem;

constexpr auto read_error = vtest::read_error<Fallback>;

TEST(FallbackRecord, ReadsSkipsUnknownMembersAndWritesCompactly) {
  auto f = Fallback::from_json(R"({"reason":"playback_route_change","extra":[1],"session_id":"s-1","version":1})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->to_json(), R"({"version":1,"session_id":"s-1","reason":"playback_route_change"})");
  EXPECT_TRUE(Fallback::from_json(R"({"version":2,"session_id":"s","reason":"x"})"));  // a record, not valid
}

// Columns count from 1. The first text is 14 bytes long and its missing field is noticed at the
// closing brace, column 14. A duplicate is reported at the closing quote of the second key, column
// 22, before its value is read.
TEST(FallbackRecord, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"reason":"r"})", "missing field `version` at line 1 column 14"},
      {R"({"version":1,"reason":"r"})", "missing field `session_id` at line 1 column 26"},
      {R"({"version":1,"version":1,"session_id":"s","reason":"r"})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":-1,"session_id":"s","reason":"r"})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0,"session_id":"s","reason":"r"})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":1,"session_id":null,"reason":"r"})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"version":1,"session_id":"s","reason":"r"}})", "trailing characters at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(FallbackPath, OnlyPlainSessionIdsHaveAPath) {
  const fs::path ws = "/ws";
  EXPECT_EQ(fallback_path(ws, "Ab_9-z"), fs::path("/ws/recording/integrity-fallback/Ab_9-z.json"));
  EXPECT_TRUE(fallback_path(ws, std::string(128, 'a')));
  // The length limit lies between 128 and 129. A dot, slash or space is refused, and so is a
  // letter outside ASCII, here two UTF-8 bytes.
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("../x"),
                         std::string("a/b"), std::string("a b"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(fallback_path(ws, id)) << id;
  }
}

class FallbackFiles : public ::testing::Test {
 protected:
  vtest::TempDir ws;
  // Built from ws, so it must stay declared after it. The fixture does not create the folder
  // itself.
  fs::path folder = ws.path() / "recording" / "integrity-fallback";
  // Faults are armed outside the fixture object, so one left over could reach the next test.
  void TearDown() override { core::fault::disarm_all(); }
  // Bypasses store_fallback, so a test can place text that function would refuse. A second call
  // replaces the file.
  void write_marker(std::string_view id, std::string_view text) {
    fs::create_directories(folder);
    std::ofstream(folder / (std::string(id) + ".json"), std::ios::binary) << text;
  }
  std::string read_code(std::string_view id) {
    auto r = read_fallback(ws.path(), id);
    if (!r) return r.error().message;
    return *r ? (*r)->reason : "<none>";
  }
};

TEST_F(FallbackFiles, ReadingRules) {
  EXPECT_EQ(read_code("s1"), "<none>");
  EXPECT_EQ(read_code("s.1"), "<none>");  // no path, even when such a file exists
  write_marker("s.1", R"({"version":1,"session_id":"s.1","reason":"device_route_changed"})");
  EXPECT_EQ(read_code("s.1"), "<none>");

  write_marker("s1", R"({"version":1,"session_id":"s1","reason":"device_route_changed"})");
  EXPECT_EQ(read_code("s1"), "device_route_changed");
  write_marker("s1", R"({"version":2,"session_id":"s1","reason":"device_route_changed"})");
  EXPECT_EQ(read_code("s1"), "recording_integrity_invalid");
  write_marker("s1", R"({"version":1,"session_id":"s2","reason":"device_route_changed"})");
  EXPECT_EQ(read_code("s1"), "recording_integrity_invalid");
  write_marker("s1", R"({"version":1,"session_id":"s1","reason":"other"})");
  EXPECT_EQ(read_code("s1"), "recording_integrity_invalid");
  write_marker("s1", "not json");
  EXPECT_EQ(read_code("s1"), "recording_integrity_invalid");

  // Trailing spaces are legal JSON, so size alone decides: 1024 bytes still read, 1025 do not.
  std::string padded = R"({"version":1,"session_id":"s1","reason":"device_route_changed"})";
  padded.append(1024 - padded.size(), ' ');
  write_marker("s1", padded);
  EXPECT_EQ(read_code("s1"), "device_route_changed");
  write_marker("s1", padded + " ");
  EXPECT_EQ(read_code("s1"), "recording_integrity_invalid");

  // Something exists at the path but cannot be read as a file, which is told apart from bad
  // content.
  fs::remove(folder / "s1.json");
  fs::create_directory(folder / "s1.json");
  EXPECT_EQ(read_code("s1"), "recording_integrity_unavailable");
}

TEST_F(FallbackFiles, FirstReasonWinsAndFailedWritesLeaveNoMarker) {
  {
    // The fault hits the rename step and ends with this block, so the later stores can succeed.
    core::fault::Scoped fault("atomic_replace.rename", EIO);
    auto failed = store_fallback(ws.path(), "s1", "playback_route_change");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "recording_integrity_unavailable");
  }
  EXPECT_EQ(read_code("s1"), "<none>");
  EXPECT_TRUE(fs::is_empty(folder));  // no temporary file left behind

  ASSERT_TRUE(store_fallback(ws.path(), "s1", "playback_route_change"));
  ASSERT_TRUE(store_fallback(ws.path(), "s1", "device_route_changed"));
  EXPECT_EQ(read_code("s1"), "playback_route_change");
  EXPECT_EQ(*core::fs::read_file(folder / "s1.json"),
            R"({"version":1,"session_id":"s1","reason":"playback_route_change"})");

  EXPECT_EQ(store_fallback(ws.path(), "../s1", "playback_route_change").error().message,
            "recording_integrity_invalid");
  // An empty reason is refused here, while a receipt may carry one.
  EXPECT_EQ(store_fallback(ws.path(), "s2", "").error().message, "recording_integrity_invalid");
}

}  // namespace
}  // namespace recording::integrity

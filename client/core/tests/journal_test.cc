/*
 * Exercises the runtime journal from the choice of level, through the formatting of one line, to
 * sinks that hold entries in memory or append them to a file. The sink that record() writes to is
 * shared by the whole process, so a test that replaces it puts the earlier one back, through
 * ScopedCapture or a second set_sink() call. The file tests read the result back from disk and
 * parse each line as JSON, which shows that an entry survives the full path.
 */
#include "core/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The event's suffix outranks the outcome: "export_failed" with outcome "cancelled" is still an
// error, while plain "export" with the same outcome is a warning. An outcome counts only as a
// string member of an object, so the number 1 or a bare "failed" leaves the level at info.
TEST(JournalLevel, FollowsEventSuffixAndOutcome) {
  struct Case {
    const char* event;
    json fields;
    const char* level;
  };
  const Case cases[] = {
      {"export_failed", json::object(), "error"},
      {"export_failed", {{"outcome", "cancelled"}}, "error"},
      {"export", {{"outcome", "failed"}}, "error"},
      {"export", {{"outcome", "cancelled"}}, "warn"},
      {"export", {{"outcome", "ok"}}, "info"},
      {"export", json::object(), "info"},
      {"failed_export", json::object(), "info"},
      {"export_failed_later", json::object(), "info"},
      {"export", {{"outcome", 1}}, "info"},
      {"export", json("failed"), "info"},
      {"_failed", nullptr, "error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime_journal::level_for(c.event, c.fields), c.level) << c.event << " " << c.fields.dump();
}

TEST(JournalEntryLine, PutsTheFixedKeysFirstAndDropsCollidingFields) {
  // "event" and "ts" in the fields collide with fixed keys and must vanish, or the line would hold
  // the same key twice. The two that remain come out sorted, alpha before zeta.
  runtime_journal::Entry e{"2024-05-01T10:00:00+00:00", "info", "pipeline", "job_started",
                           json{{"zeta", 1}, {"alpha", "a"}, {"event", "spoofed"}, {"ts", 0}}};
  EXPECT_EQ(runtime_journal::entry_line(e),
            R"({"ts":"2024-05-01T10:00:00+00:00","level":"info","module":"pipeline","event":"job_started",)"
            R"("alpha":"a","zeta":1})");
}

TEST(JournalEntryLine, ReplacesInvalidUtf8InsteadOfLosingTheLine) {
  // 0xFF can't occur in valid UTF-8, and nlohmann's dump() throws on it by default. Here the byte
  // becomes U+FFFD, the three bytes EF BF BD, and the rest of the name stays.
  runtime_journal::Entry e{"t", "info", "m", "e", json{{"name", std::string("mic\xff")}}};
  const std::string line = runtime_journal::entry_line(e);
  EXPECT_EQ(json::parse(line)["name"], "mic\xEF\xBF\xBD");
}

TEST(JournalRecord, BuildsEntriesForTheCurrentSink) {
  runtime_journal::ScopedCapture capture;
  runtime_journal::record("storage", "save_failed", {{"outcome", "failed"}, {"bytes", 12}});
  // Fields that are not an object are still accepted: 42 is stored as {"value": 42}, and null on
  // the next call becomes an empty object.
  runtime_journal::record("storage", "tick", 42);
  runtime_journal::record("storage", "idle", nullptr);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].module, "storage");
  EXPECT_EQ(entries[0].event, "save_failed");
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].fields, (json{{"outcome", "failed"}, {"bytes", 12}}));
  // The fraction of a second is optional, but the offset must be +00:00, so timestamps are in UTC.
  EXPECT_TRUE(std::regex_match(entries[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << entries[0].ts;
  EXPECT_EQ(entries[1].fields, (json{{"value", 42}}));
  EXPECT_EQ(entries[2].fields, json::object());
  EXPECT_EQ(capture.sink().events_named("tick").size(), 1u);
  capture.sink().clear();
  EXPECT_TRUE(capture.sink().entries().empty());
}

TEST(JournalRecord, CapturesNestAndRestoreThePreviousSink) {
  auto before = runtime_journal::current_sink();
  {
    runtime_journal::ScopedCapture outer;
    {
      runtime_journal::ScopedCapture inner;
      runtime_journal::record("m", "inner_event", json::object());
      EXPECT_EQ(inner.sink().entries().size(), 1u);
    }
    // Once inner is gone, outer receives entries again. Its count of one also proves that
    // inner_event did not reach it.
    runtime_journal::record("m", "outer_event", json::object());
    ASSERT_EQ(outer.sink().entries().size(), 1u);
    EXPECT_EQ(outer.sink().entries()[0].event, "outer_event");
  }
  EXPECT_EQ(runtime_journal::current_sink(), before);
  // set_sink() hands back the sink it replaces, which is needed to restore it below.
  auto previous = runtime_journal::set_sink(nullptr);
  runtime_journal::record("m", "dropped", json::object());  // no sink: nothing happens, nothing throws
  runtime_journal::set_sink(previous);
}

class FileSinkTest : public ::testing::Test {
 protected:
  // getline strips the newline and gives the same lines whether or not the last one is terminated,
  // so a test that cares about the final newline must look at the raw file.
  std::vector<std::string> lines(const stdfs::path& p) const {
    std::vector<std::string> out;
    std::istringstream in(*core::fs::read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Must stay above dir_: members are initialised in declaration order, and dir_ reads
  // tmp_.path().
  vtest::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
};

TEST_F(FileSinkTest, AppendsOneLinePerEntryToAPrivateFile) {
  const stdfs::path file = dir_ / "runtime.jsonl";
  auto sink = std::make_shared<runtime_journal::FileSink>(file.string());
  auto previous = runtime_journal::set_sink(sink);
  runtime_journal::record("capture", "device_lost", {{"device", "USB mic"}});
  runtime_journal::record("capture", "restart_failed", {{"attempt", 2}});
  runtime_journal::set_sink(previous);

  const auto got = lines(file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0])["device"], "USB mic");
  EXPECT_EQ(json::parse(got[1])["level"], "error");
  // Parsing accepts keys in any order, so the raw text is checked to see that ts comes first.
  EXPECT_TRUE(got[1].starts_with(R"({"ts":")")) << got[1];
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps only the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::fs::read_file(file)->back(), '\n');
}

TEST_F(FileSinkTest, ConcurrentWritersKeepEveryLineWhole) {
  const stdfs::path file = dir_ / "runtime.jsonl";
  runtime_journal::FileSink sink(file.string());
  // The long payload makes mixed writes visible: a line cut by another thread would fail to parse,
  // change the payload or upset the total of 4 * 50 = 200 lines.
  const std::string payload(3000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) sink.write({"ts", "info", "m", "e", json{{"t", t}, {"i", i}, {"p", payload}}});
    });
  for (auto& t : threads) t.join();
  const auto got = lines(file);
  ASSERT_EQ(got.size(), 200u);
  for (const auto& l : got) EXPECT_EQ(json::parse(l)["p"], payload);
}

TEST_F(FileSinkTest, AnUnwritablePathLosesTheEntryWithoutThrowing) {
  // The parent folder doesn't exist and the sink must not create it; write() simply returns.
  runtime_journal::FileSink sink((dir_ / "missing-folder" / "runtime.jsonl").string());
  sink.write({"ts", "info", "m", "e", json::object()});
  EXPECT_FALSE(stdfs::exists(dir_ / "missing-folder"));
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk_test_files.h"

#include "core/fs.h"
#include "diagnostic_sdk/store.h"
#include "testing/temp_dir.h"

namespace diagnostic_sdk::store {
namespace {

namespace fs = std::filesystem;
using test_files::put;
using test_files::slurp;


TEST(StorePaths, RefusesParentStepsAndLinkedPrefixes) {
  vtest::TempDir tmp;
  EXPECT_EQ(reject_symlink_components(tmp.path() / "a/b/../c").error().message, "path_traversal");
  EXPECT_TRUE(reject_symlink_components(tmp.path() / "a/./b"));
  EXPECT_TRUE(reject_symlink_components(tmp.path() / "missing/child"));
  fs::create_directory(tmp.file("real"));
  fs::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  EXPECT_EQ(private_dir(tmp.path() / "link" / "sdk").error().message, "symlink_rejected");
  EXPECT_EQ(write_json_atomic(tmp.path() / "link" / "x.json", Json::object()).error().message, "symlink_rejected");
  EXPECT_FALSE(read_json(tmp.path() / "link" / "x.json"));
  ASSERT_TRUE(private_dir(tmp.path() / "p/q"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "p/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoreJson, PrettySortedAtomicAndBounded) {
  vtest::TempDir tmp;
  const auto file = tmp.path() / "new" / "state.json";
  ASSERT_TRUE(write_json_atomic(file, Json::object()));
  EXPECT_EQ(slurp(file), "{}");
  Json v = Json::object();
  v["b"] = Json{{"z", 1}, {"y", 2}};
  v["a"] = Json::array();
  ASSERT_TRUE(write_json_atomic(file, v));
  EXPECT_EQ(slurp(file), "{\n  \"a\": [],\n  \"b\": {\n    \"y\": 2,\n    \"z\": 1\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(write_json_atomic("bare.json", v).error().message, "json_parent_missing");

  put(tmp.file("two.json"), "{} {}");
  EXPECT_FALSE(read_json(tmp.file("two.json")));
  put(tmp.file("dup.json"), R"({"a": 1, "a": 2})");
  EXPECT_EQ(read_json(tmp.file("dup.json")), (Json{{"a", 2}}));
  std::string big = "\"" + std::string(kJsonFileLimit - 2, 'x') + "\"";
  put(tmp.file("limit.json"), big);
  EXPECT_TRUE(read_json(tmp.file("limit.json")));
  put(tmp.file("over.json"), big + " ");
  EXPECT_FALSE(read_json(tmp.file("over.json")));
}

TEST(StoreNames, IdentifierAndFileNameRules) {
  EXPECT_TRUE(valid_report_id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  EXPECT_FALSE(valid_report_id("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  EXPECT_FALSE(valid_report_id("1b4e28ba2fa141d2883f0016d3cca427"));
  EXPECT_TRUE(valid_session_id("20250301T081530Z-a1b2c3d4"));
  EXPECT_TRUE(valid_session_id("20250301T081530Z-A1B2C3D4"));
  EXPECT_FALSE(valid_session_id("20250301T081530Z-a1b2c3d"));
  EXPECT_FALSE(valid_session_id("20251301T081530Z-a1b2c3d4"));
  EXPECT_TRUE(valid_extension("m4a"));
  EXPECT_FALSE(valid_extension("MP3"));
  EXPECT_FALSE(valid_extension("jpeg"));
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  EXPECT_TRUE(valid_local_filename(id, "device-01234567_" + id + ".zip"));
  EXPECT_FALSE(valid_local_filename(id, std::string(241 - id.size() - 5, 'a') + "_" + id + ".zip"));
  EXPECT_FALSE(valid_local_filename(id, "a.._" + id + ".zip"));
  EXPECT_FALSE(valid_local_filename(id, "a_" + id));
  EXPECT_FALSE(valid_local_filename(id, "a b_" + id + ".zip"));
}

QueueEntry entry(int n) {
  auto e = QueueEntry::pending(fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}", n), "20250301T081530Z-a1b2c3d4", "error");
  return e;
}

TEST(StoreQueue, CorruptFileIsMovedAside) {
  vtest::TempDir tmp;
  put(tmp.file("queue.json"), "{\"reports\": [tru");
  auto [queue, repaired] = Queue::load(tmp.path());
  EXPECT_TRUE(repaired);
  EXPECT_TRUE(queue.reports.empty());
  EXPECT_FALSE(fs::exists(tmp.file("queue.json")));
  EXPECT_EQ(slurp(tmp.file("queue.corrupt.json")), "{\"reports\": [tru");

  // An entry without its attempts makes the whole file unreadable.
  Json bad = entry(1).to_json();
  bad.erase("attempts");
  put(tmp.file("queue.json"), Json{{"version", 1}, {"reports", Json::array({bad})}}.dump());
  EXPECT_TRUE(Queue::load(tmp.path()).second);
  EXPECT_TRUE(fs::exists(tmp.file("queue.corrupt.json")));
  EXPECT_FALSE(fs::exists(tmp.file("queue.json")));

  // So does a key given twice, in the queue or in an entry.
  std::string text = Json{{"version", 1}, {"reports", Json::array({entry(1).to_json()})}}.dump();
  for (const auto& [key, twice] : {std::pair{"\"version\":1", "\"version\":1,\"version\":1"},
                                   std::pair{"\"trigger\":\"error\"", "\"trigger\":\"error\",\"trigger\":\"error\""}}) {
    std::string doubled = text;
    doubled.replace(doubled.find(key), std::string_view(key).size(), twice);
    put(tmp.file("queue.json"), doubled);
    EXPECT_TRUE(Queue::load(tmp.path()).second) << key;
    EXPECT_FALSE(fs::exists(tmp.file("queue.json"))) << key;
  }

  // An explicit null is a value of the wrong type, not a missing member, in either form.
  for (const char* nulled : {R"({"version": null, "reports": []})", R"({"version": 1, "reports": null})",
                           R"([null, []])", R"([1, null])"}) {
    fs::remove(tmp.file("queue.corrupt.json"));
    put(tmp.file("queue.json"), nulled);
    auto [left, moved] = Queue::load(tmp.path());
    EXPECT_TRUE(moved) << nulled;
    EXPECT_TRUE(left.reports.empty()) << nulled;
    EXPECT_FALSE(fs::exists(tmp.file("queue.json"))) << nulled;
    EXPECT_EQ(slurp(tmp.file("queue.corrupt.json")), nulled);
  }
}

TEST(StoreQueue, LoadRepairsAndKeepsWhatItCan) {
  vtest::TempDir tmp;
  put(tmp.file("queue.json"), "{}");
  auto [empty, repaired] = Queue::load(tmp.path());
  EXPECT_FALSE(repaired);
  EXPECT_EQ(empty.version, 1u);

  Queue q;
  q.version = 2;
  for (int i = 0; i < 70; ++i) q.reports.push_back(entry(i));
  q.reports.push_back(entry(3));  // a repeated id
  auto bad = entry(99);
  bad.trigger = "Error";
  q.reports.insert(q.reports.begin(), bad);
  ASSERT_TRUE(q.save(tmp.path()));
  auto [loaded, fixed] = Queue::load(tmp.path());
  EXPECT_TRUE(fixed);
  EXPECT_EQ(loaded.version, 2u);
  ASSERT_EQ(loaded.reports.size(), 64u);
  EXPECT_EQ(loaded.reports.front().report_id, entry(0).report_id);

  Json minimal = entry(5).to_json();
  for (const char* k : {"first_seq", "last_seq", "chain_complete", "local_file"}) minimal.erase(k);
  put(tmp.file("queue.json"), Json{{"reports", Json::array({minimal})}}.dump());
  auto [one, one_fixed] = Queue::load(tmp.path());
  EXPECT_FALSE(one_fixed);
  ASSERT_EQ(one.reports.size(), 1u);
  EXPECT_EQ(one.reports[0].first_seq, 0u);
  EXPECT_FALSE(one.reports[0].chain_complete);
}

Json event(const std::string& session, uint64_t seq, const std::string& level = "info") {
  return Json{{"contract", 1}, {"session_id", session}, {"seq", seq}, {"at", "2025-03-01T08:15:30.123Z"},
              {"timezone", "UTC"}, {"level", level}, {"action", "app"}, {"stage", "start"}, {"outcome", nullptr},
              {"reason_code", nullptr}, {"operation_id", nullptr}, {"task_id", nullptr}, {"attempt_id", nullptr},
              {"memo_id", nullptr}, {"generation_id", nullptr}, {"fields", Json::object()}};
}

TEST(SessionFiles, RotationAtTwoMebibytesKeepsFourFiles) {
  vtest::TempDir tmp;
  auto writer = SessionWriter::create(tmp.path(), DeviceInfo{}, BuildInfo{});
  ASSERT_TRUE(writer) << writer.error().message;
  const auto dir = writer->dir();
  EXPECT_TRUE(fs::is_regular_file(dir / "active"));
  // Lines of 1 KiB: 2048 of them fill a file exactly.
  Json e = event(writer->session_id(), 1);
  for (int i = 0; i < 2048 * 6 + 1; ++i) {
    e["seq"] = i + 1;
    e["fields"] = Json{{"pad", ""}};
    e["fields"]["pad"] = std::string(1023 - core::json::write_compact(e).size(), 'x');
    ASSERT_EQ(core::json::write_compact(e).size() + 1, 1024u);
    ASSERT_TRUE(writer->write_event(e));
  }
  EXPECT_EQ(writer->rotations(), 6u);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(fs::file_size(dir / fmt::format("events.{}.jsonl", n)), kRotateBytes) << n;
  EXPECT_FALSE(fs::exists(dir / "events.5.jsonl"));
  EXPECT_EQ(fs::file_size(dir / "events.jsonl"), 1024u);
  // The oldest file left starts with the first line of the third full file.
  const std::string oldest = slurp(dir / "events.4.jsonl");
  EXPECT_NE(oldest.find("\"seq\":4097,"), std::string::npos);
  EXPECT_EQ(oldest.find("\"seq\":4096,"), std::string::npos);
  ASSERT_TRUE(writer->close());
  EXPECT_FALSE(fs::exists(dir / "active"));
  EXPECT_TRUE(fs::exists(dir / "closed.json"));
}

TEST(SessionFiles, TamperedLinesDuplicatesAndGapsWhenReadBack) {
  vtest::TempDir tmp;
  auto writer = SessionWriter::create(tmp.path(), DeviceInfo{}, BuildInfo{});
  ASSERT_TRUE(writer);
  const std::string sid = writer->session_id();
  for (uint64_t seq : {1, 2, 5, 5}) ASSERT_TRUE(writer->write_event(event(sid, seq, seq == 2 ? "warn" : "error")));
  Json foreign = event("20250301T081530Z-ffffffff", 6);
  Json tampered_level = event(sid, 8, "trace");
  Json planted = event(sid, 9);
  planted["fields"] = Json{{"stage", "Bearer sk-live-secret"}};
  for (const Json* j : {&foreign, &tampered_level}) ASSERT_TRUE(writer->write_event(*j));
  ASSERT_TRUE(writer->write_event(planted));
  ASSERT_TRUE(writer->sync());
  {
    std::ofstream(writer->dir() / "events.jsonl", std::ios::app) << "{not json\n";
  }
  ASSERT_TRUE(write_json_atomic(writer->dir() / "health.json", Json{{"last_seq", 11}}));
  const auto read = read_session_events(writer->dir());
  ASSERT_EQ(read.events.size(), 4u);  // 1, 2, 5, 9
  EXPECT_EQ(read.duplicate_sequences, 1u);
  EXPECT_EQ(read.malformed_lines, 3u);
  EXPECT_EQ(read.fields_dropped, 1u);
  EXPECT_EQ(read.events[3]["fields"], Json::object());
  EXPECT_EQ(read.info_count, 1u);
  EXPECT_EQ(read.warn_count, 1u);
  EXPECT_EQ(read.error_count, 2u);
  const std::vector<std::pair<uint64_t, uint64_t>> gaps = {{3, 4}, {6, 8}, {10, 11}};
  EXPECT_EQ(read.gaps, gaps);
}

TEST(SessionFiles, ReadingStopsAtTheBudgetButStillCountsLaterNonRegularFiles) {
  vtest::TempDir tmp;
  auto writer = SessionWriter::create(tmp.path(), DeviceInfo{}, BuildInfo{});
  ASSERT_TRUE(writer);
  const auto dir = writer->dir();
  {
    // The oldest file alone runs past the 16 MiB budget.
    std::ofstream out(dir / "events.2.jsonl", std::ios::binary);
    const std::string line = std::string(1 << 20, 'x') + "\n";
    for (uint64_t written = 0; written <= kJsonFileLimit; written += line.size()) out << line;
  }
  // A link after it is still looked at and counted; the regular file after that is never read.
  fs::create_symlink(dir / "events.2.jsonl", dir / "events.1.jsonl");
  put(dir / "events.jsonl", core::json::write_compact(event(writer->session_id(), 1)) + "\n");
  const auto read = read_session_events(dir);
  EXPECT_TRUE(read.read_limit_reached);
  EXPECT_EQ(read.bytes_read, kJsonFileLimit + 1);
  EXPECT_EQ(read.unreadable_files, 1u);
  EXPECT_TRUE(read.events.empty());
}

TEST(SessionFiles, SessionDirsListsOnlySessionDirectories) {
  vtest::TempDir tmp;
  auto writer = SessionWriter::create(tmp.path(), DeviceInfo{}, BuildInfo{});
  ASSERT_TRUE(writer);
  fs::create_directory(tmp.path() / "launches" / "notes");
  fs::create_directory_symlink(writer->dir(), tmp.path() / "launches" / "20250301T081530Z-a1b2c3d4");
  put(tmp.path() / "launches" / "20250301T081531Z-a1b2c3d4", "");
  EXPECT_EQ(session_dirs(tmp.path()), std::vector<fs::path>{writer->dir()});
}

TEST(StorePrune, KeepsSixteenSessionsButNeverUncleanOnes) {
  vtest::TempDir tmp;
  for (int i = 0; i < 20; ++i) {
    const auto dir = tmp.path() / "launches" / fmt::format("20250301T0815{:02}Z-a1b2c3d4", i);
    fs::create_directories(dir);
    if (i < 2) put(dir / "active", "");
  }
  Queue q;
  prune_reports(tmp.path(), q);
  const auto left = session_dirs(tmp.path());
  ASSERT_EQ(left.size(), 16u);
  EXPECT_EQ(left[0].filename(), "20250301T081500Z-a1b2c3d4");
  EXPECT_EQ(left[1].filename(), "20250301T081501Z-a1b2c3d4");
  EXPECT_EQ(left[2].filename(), "20250301T081506Z-a1b2c3d4");
}

TEST(StoreContent, LoadValidatesAndCaps) {
  vtest::TempDir tmp;
  const std::string sha(64, 'a');
  Json v = Json::object();
  v[sha] = content_key(sha, "m4a");
  v[std::string(64, 'b')] = content_key(sha, "m4a");  // names another digest
  v[std::string(63, 'c')] = "x";
  v[std::string(64, 'd')] = content_key(std::string(64, 'd'), "jpeg");
  put(tmp.file("confirmed_content.json"), v.dump());
  const auto map = load_content(tmp.path());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(sha), "diagnostics/v1/content/audio/aa/" + sha + "/audio.m4a");
  put(tmp.file("confirmed_content.json"), "[]");
  EXPECT_TRUE(load_content(tmp.path()).empty());
}

}  // namespace
}  // namespace diagnostic_sdk::store

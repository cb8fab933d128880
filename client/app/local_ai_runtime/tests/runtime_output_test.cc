/*
 * Checks how a child server's output is watched for port conflicts and boiled down to counts. The
 * fixture tests call write_runtime_metadata on a temporary folder, then look at the file and the
 * captured journal. The OutputReader tests run read_child_output on a thread fed through a pipe,
 * where closing the write end is what lets the thread finish.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/journal.h"
#include "local_ai_runtime/runtime_output.h"
#include "testing/temp_dir.h"

namespace lar = local_ai_runtime;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(PortConflict, RecognisesTheServersBindErrors) {
  struct Case {
    const char* line;
    bool conflict;
  };
  // Matching ignores case and wants whole words: "errno 98" is EADDRINUSE on Linux and counts,
  // while "errno 98x" and "eaddrinuser" do not. An oversized errno number must not end the search,
  // since the phrase after it still decides.
  const Case cases[] = {
      {"error: couldn't bind to server socket: hostname=127.0.0.1 port=8080", true},
      {"Couldn't bind HTTP server socket", true},
      {"main: failed to bind IP address", true},
      {"bind: Address already in use", true},
      {"listen failed: EADDRINUSE", true},
      {"WSAEADDRINUSE", true},
      {"bind failed errno 98", true},
      {"bind failed errno=98", true},
      {"errno 2: no such file", false},
      {"errno 98x", false},
      {"errno 99999999999 then address already in use", true},
      {"whisper_init_from_file: loading model", false},
      {"eaddrinuser", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lar::is_address_in_use(c.line), c.conflict) << c.line;
}

class RuntimeMetadataTest : public ::testing::Test {
 protected:
  fs::path today() const { return dir.path() / lar::metadata_log_name(date()); }
  static std::string date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  // Opening the stream truncates, so filling an existing path replaces its content, and 0 bytes
  // leaves an empty file.
  void fill(const fs::path& p, uint64_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }
  vtest::TempDir dir;
  runtime_journal::ScopedCapture journal;
};

TEST_F(RuntimeMetadataTest, WritesOneSortedMetadataRecordPerCall) {
  ASSERT_TRUE(lar::write_runtime_metadata(dir.path() / "local-ai", 3, 120, 1, json{{"runtime", "whisper"}}));
  const fs::path log = dir.path() / "local-ai" / lar::metadata_log_name(date());
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The keys are in alphabetical order because nlohmann::json keeps its objects sorted.
  EXPECT_EQ(line, R"({"bytes":120,"correlation":{"runtime":"whisper"},"lines":3,"metadata_only":true,"truncated":1})");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto ok = journal.sink().events_named("runtime_output_bounded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].fields["reason_code"], "metadata_only_capture");
  EXPECT_EQ(ok[0].fields["count"], 3);
  EXPECT_EQ(ok[0].fields["runtime"], "whisper");
}

TEST_F(RuntimeMetadataTest, RotatesAtOneMebibyteReplacingTheEarlierPreviousFile) {
  // A log exactly at the limit already rotates. The earlier previous file has 10 bytes, so finding
  // the full size there afterwards shows that the old log took its place.
  fill(today(), lar::kMetadataRotateBytes);
  fs::path previous = today();
  previous.replace_extension(".previous");
  fill(previous, 10);
  ASSERT_TRUE(lar::write_runtime_metadata(dir.path(), 1, 1, 0, json::object()));
  EXPECT_EQ(fs::file_size(previous), lar::kMetadataRotateBytes);
  EXPECT_LT(fs::file_size(today()), 200u);
  EXPECT_EQ(journal.sink().events_named("runtime_log_rotated").size(), 1u);
}

TEST_F(RuntimeMetadataTest, ASymbolicLinkInPlaceOfTheLogIsNeverWritten) {
  const fs::path target = dir.path() / "elsewhere";
  // The target starts empty, so a byte written through the link would show in its size.
  fill(target, 0);
  fs::create_symlink(target, today());
  EXPECT_FALSE(lar::write_runtime_metadata(dir.path(), 1, 1, 0, json::object()));
  EXPECT_EQ(fs::file_size(target), 0u);
  const auto failed = journal.sink().events_named("runtime_log_write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["reason_code"], "write_unwritable");
  EXPECT_EQ(failed[0].fields["writable"], false);
}

TEST_F(RuntimeMetadataTest, RetentionDeletesOnlyThisProcessesOlderLogs) {
  // Other processes' logs count but stay; then the folder is full.
  fill(dir.path() / "local-ai-meta-1-2026-01-01.log", 5u << 20);
  // 5 MiB and 3 MiB make 8 MiB, which leaves no room for even one short record.
  fill(dir.path() / "local-ai-meta-2-2026-01-01.previous", 3u << 20);
  auto r = lar::write_runtime_metadata(dir.path(), 1, 1, 0, json::object());
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir.path() / "local-ai-meta-1-2026-01-01.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "local-ai-meta-2-2026-01-01.previous"));
  EXPECT_FALSE(fs::exists(today()));

  // An older log of this process goes first.
  const fs::path own_old = dir.path() / lar::metadata_log_name("2026-01-02");
  fill(own_old, 1u << 20);
  fs::remove(dir.path() / "local-ai-meta-2-2026-01-01.previous");
  // 5 + 2 + 1 MiB make 8 again, but now 1 MiB is this process's own; deleting it leaves 7 and room
  // for the record.
  fill(dir.path() / "local-ai-meta-2-2026-01-01.previous", 2u << 20);
  ASSERT_TRUE(lar::write_runtime_metadata(dir.path(), 1, 1, 0, json::object())) << "8 MiB with our old log";
  EXPECT_FALSE(fs::exists(own_old));
  EXPECT_TRUE(fs::exists(today()));
}

// Close-on-exec keeps a child process from inheriting the write end, which would hold off the end
// of the stream. There is no destructor: each test closes w itself.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  // A pipe may take only part of the data, so the loop resumes where the last write ended. A full
  // pipe blocks the writer until it is drained, so the reader thread has to be running first.
  void write(std::string_view s) const {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(w, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

TEST(OutputReader, CountsLinesBytesAndOverlongLinesAndAnswersThePortConflictOnce) {
  vtest::TempDir dir;
  runtime_journal::ScopedCapture journal;
  struct Case {
    std::string output;
    bool conflict;
  };
  // The first output has two matching lines, but a one-shot sender answers once, so the second
  // match must not send again.
  const std::vector<Case> cases = {
      {"loading\nerror: couldn't bind to server socket\nlater: address already in use\n", true},
      {"loading\nready\n", false},
      // The last line has no newline; it is still tested and counted.
      {"loading\nbind: address already in use", true},
      {"", false},
  };
  for (const auto& c : cases) {
    Pipe p;
    auto [sender, receiver] = core::make_oneshot<bool>();
    lar::OutputReaderSetup setup{p.r, "stderr", json{{"call_id", "c"}}, dir.path(),
                                 std::optional<core::OneShotSender<bool>>(std::move(sender))};
    std::thread reader(lar::read_child_output, std::move(setup));
    p.write(c.output);
    ::close(p.w);
    // The write end is closed by now, so the reader can reach the end of the stream. The join
    // comes before the first ASSERT, because returning with a joinable std::thread would terminate
    // the process.
    auto verdict = receiver.wait(std::chrono::seconds(10));
    reader.join();
    ASSERT_TRUE(verdict) << c.output;
    EXPECT_EQ(*verdict, c.conflict) << c.output;
  }
  const auto started = journal.sink().events_named("runtime_reader_started");
  ASSERT_EQ(started.size(), cases.size());
  EXPECT_EQ(started[0].fields["stream"], "stderr");
  const auto returning = journal.sink().events_named("runtime_reader_returning");
  ASSERT_EQ(returning.size(), cases.size());
  EXPECT_EQ(returning[0].fields["stage"], "worker_returning");
  EXPECT_EQ(returning[0].fields["reason_code"], "reader_eof_or_error");
  // Nothing was read from the empty stream, so nothing was written for it.
  EXPECT_EQ(journal.sink().events_named("runtime_output_bounded").size(), 3u);
}

TEST(OutputReader, WritesMetadataEvery64LinesAndCountsAnOverlongLineOnce) {
  vtest::TempDir dir;
  runtime_journal::ScopedCapture journal;
  Pipe p;
  lar::OutputReaderSetup setup{p.r, "stdout", json::object(), dir.path(), std::nullopt};
  std::thread reader(lar::read_child_output, std::move(setup));
  std::string out;
  for (int i = 0; i < 70; ++i) out += "line\n";
  p.write(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.write(std::string(9000, 'y') + "\nend");
  ::close(p.w);
  reader.join();
  uint64_t lines = 0, bytes = 0, truncated = 0;
  for (const auto& e : journal.sink().events_named("runtime_output_bounded")) {
    lines += e.fields["count"].get<uint64_t>();
    bytes += e.fields["bytes"].get<uint64_t>();
    truncated += e.fields["truncated"].get<uint64_t>();
  }
  // 70 short lines, the long one and the unterminated "end" make 72 lines and 350 + 9001 + 3 =
  // 9354 bytes. The sums run over all records, so it does not matter how the reads fell.
  EXPECT_EQ(lines, 72u);
  EXPECT_EQ(bytes, 70u * 5 + 9001 + 3);
  EXPECT_EQ(truncated, 1u);
  EXPECT_GE(journal.sink().events_named("runtime_output_bounded").size(), 2u);
}

}  // namespace

// Registry entries of local runtime children: the written form, the reading rules with the
// flattened identity, the path as text (and as bytes in earlier records), and the identity of a
// live child.
#include "local_runtime_orphans/child_process_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/process.h"
#include "testing/record_errors.h"

namespace local_runtime_orphans {
namespace {

using namespace std::chrono_literals;

// The path holds a letter that takes two bytes in UTF-8, which makes the written form show whether
// such text goes out as it is. This record and kWritten below state the same values, so a change
// to one needs the same change to the other.
const ChildProcessRecord kRecord{4242,
                                 {"/bin/éx", 1767225600123456ull, 987654},
                                 "3f2b9c1e-8d4a-4b6f-9e21-5a7c0d3e8f14"};

constexpr const char* kWritten =
    R"({"pid":4242,"executable_path":"/bin/éx","birth_time":1767225600123456,)"
    R"("pid_version":987654,"owner":"3f2b9c1e-8d4a-4b6f-9e21-5a7c0d3e8f14"})";

std::string read_error(std::string_view text) { return vtest::error_text(read_child_record(text)); }

TEST(ChildProcessRecord, WritesFiveKeysCompactlyWithThePathAsText) {
  // The whole text is compared, so key order, the absence of blanks and the identity's keys
  // standing beside pid and owner, not in an object of their own, are all fixed by this one line.
  EXPECT_EQ(write_child_record(kRecord), kWritten);
  EXPECT_EQ(read_child_record(kWritten), kRecord);
}

TEST(ChildProcessRecord, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // The byte array spells the same path as kRecord: 47 98 105 110 47 is "/bin/", 195 169 is the
  // UTF-8 form of é, and 120 is x. The blanks around the object and the newline at the end must
  // not count as errors.
  EXPECT_EQ(
      read_child_record(R"(  {"owner":"3f2b9c1e-8d4a-4b6f-9e21-5a7c0d3e8f14","birth_time":1767225600123456,)"
                        R"("pid":4242,"pid_version":987654,"note":{"x":[1]},)"
                        R"("executable_path":[47,98,105,110,47,195,169,120]} )"
                        "\n"),
      kRecord);
  // An empty path and zeros are accepted, because the reader judges only form and range. Whether a
  // record names a plausible process is decided later.
  auto empty_path =
      read_child_record(R"({"pid":2,"executable_path":[],"birth_time":0,"pid_version":0,"owner":"o"})");
  ASSERT_TRUE(empty_path) << empty_path.error().message;
  EXPECT_TRUE(empty_path->identity.executable_path.empty());
  // These are the largest values of 32 and 64 bits. The second is 2^64 - 1, which a detour through
  // a double would round to another number.
  auto biggest = read_child_record(
      R"({"pid":4294967295,"executable_path":[1],"birth_time":18446744073709551615,)"
      R"("pid_version":4294967295,"owner":"o"})");
  ASSERT_TRUE(biggest) << biggest.error().message;
  EXPECT_EQ(biggest->pid, 4294967295u);
  EXPECT_EQ(biggest->identity.birth_time, 18446744073709551615ull);
}

TEST(ChildProcessRecord, EveryPathByteOfAnEarlierByteArrayRecordIsRead) {
  // The array starts with 0 and ends with 255, so it holds a zero byte in the middle of a string
  // and sequences that are not valid UTF-8. Neither may shorten or alter the path, hence the size
  // check for 256 before the bytes are indexed.
  std::string bytes = "[0";
  for (int b = 1; b <= 255; ++b) bytes += "," + std::to_string(b);
  bytes += "]";
  auto r = read_child_record(R"({"pid":2,"executable_path":)" + bytes + R"(,"birth_time":1,"pid_version":1,"owner":"o"})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->identity.executable_path.size(), 256u);
  // The cast is needed where char is signed: byte 200 would otherwise read as -56 and never equal
  // b.
  for (int b = 0; b <= 255; ++b) EXPECT_EQ(static_cast<uint8_t>(r->identity.executable_path[b]), b);
}

TEST(ChildProcessRecord, ReportsTheFirstErrorInTheReadingOrder) {
  // The columns show when each error is raised. A bad or repeated pid or owner is reported where
  // it stands: the second "pid" key ends at column 14. Errors in the identity's fields come only
  // at the closing brace, such as column 76 for the path byte 256. When several fields are missing
  // one is named: the first row lacks both owner and executable_path, and owner is reported.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"pid":1,"birth_time":1,"pid_version":1})", "missing field `owner` at line 1 column 40"},
      {R"({"owner":"o","executable_path":[1],"birth_time":1,"pid_version":1})",
       "missing field `pid` at line 1 column 66"},
      {R"({"pid":1,"owner":"o","birth_time":1,"pid_version":1})",
       "missing field `executable_path` at line 1 column 52"},
      {R"({"pid":1,"owner":"o","executable_path":[1],"pid_version":1})",
       "missing field `birth_time` at line 1 column 59"},
      {R"({"pid":1,"owner":"o","executable_path":[1],"birth_time":1})",
       "missing field `pid_version` at line 1 column 58"},
      {R"({"pid":1,"pid":2,"owner":"o"})", "duplicate field `pid` at line 1 column 14"},
      {R"({"pid":1,"owner":"o","owner":"p"})", "duplicate field `owner` at line 1 column 28"},
      {R"({"pid":1,"owner":"o","birth_time":1,"birth_time":2,"executable_path":[],"pid_version":1})",
       "duplicate field `birth_time` at line 1 column 88"},
      {R"({"pid":4294967296,"owner":"o"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"pid":-1,"owner":"o"})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"pid":1.5,"owner":"o"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {R"({"pid":1,"owner":"o","executable_path":[256],"birth_time":1,"pid_version":1})",
       "invalid value: integer `256`, expected u8 at line 1 column 76"},
      {R"({"pid":1,"owner":"o","executable_path":[1],"birth_time":-1,"pid_version":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 75"},
      {R"({"pid":1,"owner":"o","executable_path":7,"birth_time":1,"pid_version":1})",
       "invalid type: integer `7`, expected a string at line 1 column 72"},
      {R"([1,[1],1,1,"o"])", "invalid type: sequence, expected struct ChildProcessRecord at line 1 column 0"},
      {R"("pid")", "invalid type: string \"pid\", expected struct ChildProcessRecord at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"pid":1,"owner":"o","executable_path":[],"birth_time":1,"pid_version":1} x)",
       "trailing characters at line 1 column 75"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(LiveProcessIdentity, TellsALiveChildApartFromItsReplacement) {
  // The child ends by itself after 30 s, so a test that stops early leaves nothing running for
  // long.
  auto sleeper = [] {
    return core::process::Child::spawn({.program = "/bin/sleep",
                                        .args = {"30"},
                                        .stdout_mode = core::process::Stdio::Null,
                                        .stderr_mode = core::process::Stdio::Null});
  };
  auto child = sleeper();
  ASSERT_TRUE(child) << child.error().message;
  auto first = live_process_identity(child->pid());
  ASSERT_TRUE(first) << first.error().message;
  // Reading the same child twice must give equal identities. A value that moved between two reads
  // would make a record fail its later comparison with the very process it was written for.
  auto again = live_process_identity(child->pid());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*first, *again);
  auto exe = core::process::process_exe(child->pid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(first->executable_path, exe->native());
  // The start time is cut to its low 32 bits, so the expected value is cut the same way: a start
  // time of 4294967301 would be stored as 5.
  EXPECT_EQ(first->pid_version, static_cast<uint32_t>(*core::process::process_start_time(child->pid())));
  const auto now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  // The birth time is on the wall clock, within the tick and boot-time granularity.
  EXPECT_LE(first->birth_time, now_us + 2'000'000);
  // The child was spawned moments ago, so its birth may lie at most 2 s after now and 60 s before
  // it. The margins are added and not subtracted because the values are unsigned, and a difference
  // below zero would wrap to a huge number.
  EXPECT_GE(first->birth_time + 60'000'000, now_us);

  // The identity round-trips through the registry form unchanged.
  const ChildProcessRecord rec{static_cast<uint32_t>(child->pid()), *first, "o"};
  EXPECT_EQ(read_child_record(write_child_record(rec)), rec);

  // The pid is copied first, so the lookup after the exit does not depend on what the child object
  // reports once its process has ended.
  const pid_t gone = child->pid();
  ASSERT_TRUE(child->terminate(1s));
  // Gone, or (should the pid already be reused) another process.
  auto after = live_process_identity(gone);
  EXPECT_TRUE(!after || *after != *first);
  // Our own process has another identity than the child had.
  auto self = live_process_identity(::getpid());
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_NE(*self, *first);
}

}  // namespace
}  // namespace local_runtime_orphans

// The speaker worker's request line: read and written by the same program, across a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>

#include "core/record.h"
#include "speaker_process/request_record.h"
#include "testing/record_errors.h"

namespace {

using speaker_process::Request;
using speaker_process::SpeakerBackend;

// Checks the one-line JSON request in both directions: the text that is accepted, the exact error
// for text that is not, and the exact bytes written. Parsing tests work on strings, and the last
// two send requests through a pipe to see what arrives and which error comes back. Written lines
// end in a newline, which the tests cut off before parsing them again.
constexpr auto read_outcome = vtest::read_error<Request>;

TEST(SpeakerRequest, AbsentAndNullSpeakerCountReadAlikeAndAreWrittenAsNull) {
  // The two texts also differ in field order, so their equality shows that order does not matter
  // on reading. Writing uses one fixed order.
  auto absent = Request::from_json(R"({"wav":"/d/uploads/m/normalized.wav","threads":4,"backend":"Sherpa"})");
  auto null = Request::from_json(
      R"({"backend":"Sherpa","speaker_count":null,"threads":4,"wav":"/d/uploads/m/normalized.wav"})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->speaker_count);
  EXPECT_EQ(*absent->to_line(),
            "{\"wav\":\"/d/uploads/m/normalized.wav\",\"speaker_count\":null,\"threads\":4,\"backend\":\"Sherpa\"}\n");
}

TEST(SpeakerRequest, NegativeSpeakerCountAndEveryBackendRoundTrip) {
  // The path arrives with an escaped character and is written back as its two raw UTF-8 bytes, so
  // the output means the same but is not the same text. The thread count is the lowest 32-bit
  // value and is kept without a range check.
  const std::string line =
      "{\"wav\":\"/tmp/x y/\\u00e9.wav\",\"speaker_count\":-3,\"threads\":-2147483648,\"backend\":\"DiarizeHelper\"}\n";
  auto r = Request::from_json(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->speaker_count, -3);
  EXPECT_EQ(r->threads, INT32_MIN);
  EXPECT_EQ(r->backend, SpeakerBackend::DiarizeHelper);
  EXPECT_EQ(r->wav, "/tmp/x y/\xC3\xA9.wav");
  EXPECT_EQ(*r->to_line(),
            "{\"wav\":\"/tmp/x y/\xC3\xA9.wav\",\"speaker_count\":-3,\"threads\":-2147483648,\"backend\":\"DiarizeHelper\"}\n");
}

TEST(SpeakerRequest, ReadCases) {
  // Each text is paired with the exact message expected, or "<ok>" if it is accepted. Columns
  // count from 1: {"backend":"Sherpa"} is 20 characters long, and its missing field is reported at
  // the closing brace, column 20. The array form takes the fields by position, so all four must be
  // there, with null for no speaker count.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"wav":"a","threads":1,"backend":"Sherpa","extra":{"deep":[1,{"x":null}]}})", "<ok>"},
      {R"({"wav":"a","threads":1,"backend":{"DiarizeHelper":null}})", "<ok>"},
      {R"({"wav":"a","threads":1,"backend":"sherpa"})",
       "unknown variant `sherpa`, expected `Sherpa` or `DiarizeHelper` at line 1 column 41"},
      {R"({"wav":"a","threads":1,"backend":{"Sherpa":1}})", "invalid type: integer `1`, expected unit at line 1 column 44"},
      {R"({"backend":"Sherpa"})", "missing field `wav` at line 1 column 20"},
      {R"({"wav":"a","backend":"Sherpa"})", "missing field `threads` at line 1 column 30"},
      {R"({"wav":"a","threads":1})", "missing field `backend` at line 1 column 23"},
      {R"({"wav":"a","threads":2147483648,"backend":"Sherpa"})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
      {R"({"wav":"a","threads":1.0,"backend":"Sherpa"})", "invalid type: floating point `1.0`, expected i32 at line 1 column 24"},
      {R"({"wav":"a","speaker_count":-2147483649,"threads":1,"backend":"Sherpa"})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 38"},
      {R"({"wav":"a","wav":"a","threads":1,"backend":"Sherpa"})", "duplicate field `wav` at line 1 column 16"},
      {R"({"wav":7,"threads":1,"backend":"Sherpa"})", "invalid type: integer `7`, expected a string at line 1 column 8"},
      {R"(["a",null,2,"Sherpa"])", "<ok>"},
      {R"(["a",null,2])", "invalid length 3, expected struct Request with 4 elements at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.error) << c.text;
}

TEST(SpeakerRequest, PathThatIsNotUtf8IsNotWritten) {
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this path cannot be put into JSON text.
  Request r{.wav = std::filesystem::path(std::string("/d/uploads/\xff\xfe/normalized.wav")),
            .speaker_count = 2,
            .threads = 4,
            .backend = SpeakerBackend::Sherpa};
  auto st = speaker_process::write_request_json(fds[1], r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "path contains invalid UTF-8 characters");
  // The writing end must be closed before the read below, which would otherwise wait for data
  // instead of returning 0.
  close(fds[1]);
  char buf[8];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);  // nothing reached the worker
  close(fds[0]);
}

TEST(SpeakerRequest, WritesOneLineToTheWorkersInputAndReportsAClosedPipe) {
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  Request r{.wav = "/d/uploads/m/normalized.wav", .speaker_count = 3, .threads = 8, .backend = SpeakerBackend::DiarizeHelper};
  ASSERT_TRUE(speaker_process::write_request_json(fds[1], r));
  close(fds[1]);
  std::string got(256, '\0');
  // The buffer is larger than the line; cutting it to the count read removes the padding zeros
  // before the comparison.
  got.resize(static_cast<size_t>(read(fds[0], got.data(), got.size())));
  EXPECT_EQ(got,
            "{\"wav\":\"/d/uploads/m/normalized.wav\",\"speaker_count\":3,\"threads\":8,\"backend\":\"DiarizeHelper\"}\n");
  auto back = Request::from_json(std::string_view(got).substr(0, got.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // The worker is gone: the write fails with the system's error instead of pretending success.
  ASSERT_EQ(pipe(fds.data()), 0);
  close(fds[0]);
  // With the reading end closed, a write raises SIGPIPE, which by default ends the process.
  // Ignoring it lets the write return error 32, EPIPE, and the old handler is put back right after
  // the call.
  auto old = signal(SIGPIPE, SIG_IGN);
  auto st = speaker_process::write_request_json(fds[1], r);
  signal(SIGPIPE, old);
  close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("os error 32"), std::string::npos) << st.error().message;
}

}  // namespace

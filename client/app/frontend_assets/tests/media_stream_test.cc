/*
 * Exercises the loopback listener that serves recordings to the page over HTTP, by talking to it
 * through raw sockets. A fixture lays out a data directory with recordings inside the permitted
 * scope and a database outside it, starts the listener, and sends requests whose answers are
 * parsed back into status, headers and body. Addresses come from the listener itself, since each
 * carries the secret it expects. The tests cover ranges, refusals, reuse of a connection,
 * stopping, connection limits and a port that is taken.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "frontend_assets/media_stream.h"
#include "testing/temp_dir.h"

namespace frontend_assets {
namespace {

namespace fs = std::filesystem;

// A connection of the test's own to the listener, with a bound on every read so that no test hangs.
class Client {
 public:
  // Does not fail by itself when nobody listens; the outcome is kept for connected(), because one
  // test expects the refusal.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 10 seconds for each read.
    const timeval bound{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  bool connected() const { return connected_; }
  void send(const std::string& text) const {
    for (size_t sent = 0; sent < text.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the test program. A send may take part of the text, hence the loop. On failure it
      // returns quietly, and the caller judges by what it can read.
      const ssize_t n = ::send(fd_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes the connection (or the bound passes).
  std::string read_all() const {
    std::string out;
    char buf[65536];
    // Zero means the server closed the connection and a negative result an error or the time
    // limit; both end the loop with what has arrived so far.
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // One answer whose body is `Content-Length` long, leaving the connection open.
  std::string read_answer() const {
    // The head is read byte by byte so that reading stops exactly after the blank line and the
    // body can be counted from there. Not for answers to HEAD, which announce a length but send no
    // body: this would wait for it until the time limit.
    std::string out;
    char c;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd_.get(), &c, 1, 0) == 1) out += c;
    const size_t at = out.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without the header
    // the body is taken as empty.
    size_t left = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    char buf[65536];
    while (left > 0) {
      // Asks for no more than is left, so bytes of a following answer stay in the socket for the
      // next call.
      const ssize_t n = ::recv(fd_.get(), buf, std::min(left, sizeof buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    return out;
  }

 private:
  core::fs::UniqueFd fd_;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // Gives a marker for a missing header, so that the tables of cases can expect absence like any
  // other value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

// Returns status 0 and nothing else when there is no complete head, as when the server closes
// without answering. In "HTTP/1.1 206 ..." the status is the three characters from position 9.
Answer parse(const std::string& raw) {
  Answer a;
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // Goes from line to line until the blank one. Names keep the spelling they were sent with and
  // are looked up that way; of a repeated header the last value remains.
  for (size_t line = raw.find("\r\n") + 2; line < head_end;) {
    const size_t next = raw.find("\r\n", line);
    const std::string h = raw.substr(line, next - line);
    const size_t colon = h.find(": ");
    if (colon != std::string::npos) a.headers[h.substr(0, colon)] = h.substr(colon + 2);
    line = next + 2;
  }
  a.body = raw.substr(head_end + 4);
  return a;
}

// A data directory with recordings under `uploads` (the scope) and the database beside them.
class MediaStreamTest : public ::testing::Test {
 protected:
  // Virtual calls made here reach a derived fixture's limits(), which they would not do from the
  // base class's constructor.
  void SetUp() override {
    write(data() / "voice.sqlite3", "DATABASE");
    write(data() / "uploads" / "memo-1" / "audio.wav", "RIFF-audio");
    big_.resize(3 << 20);
    // i * 7 alone would repeat every 256 bytes, and a piece taken from a wrong offset could look
    // right. The second term shifts the pattern by one every 4096 bytes: byte 0 is 0, byte 4096 is
    // 1.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + (i >> 12));
    write(data() / "uploads" / "memo-1" / "long meeting.wav", big_);
    // The link lies inside the scope while the file it names lies outside, for the test of
    // refusals.
    fs::create_symlink(data() / "voice.sqlite3", data() / "uploads" / "memo-1" / "link.wav");
    auto started = MediaStream::start(scope_, limits());
    ASSERT_TRUE(started) << started.error().message;
    stream_ = std::move(*started);
  }
  virtual MediaStreamLimits limits() const { return {}; }
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // the function returns.
  static void write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  fs::path data() const { return dir_.path() / "com.calbrest.vesperlyn"; }
  std::string host() const { return fmt::format("127.0.0.1:{}", stream_->port()); }
  // The address a page would be given for `path` ("/uploads/..." below the data directory).
  std::string target(const std::string& path) const {
    const std::string address = stream_->address_for(data().string() + path);
    return address.substr(address.find('/', 7));
  }
  Answer ask(const std::string& request_line, const std::string& headers) const {
    Client c(stream_->port());
    // Asks the server to close after the answer, which is what lets read_all finish without
    // waiting for the time limit.
    c.send(request_line + "\r\n" + headers + "Connection: close\r\n\r\n");
    return parse(c.read_all());
  }
  Answer get(const std::string& target, const std::string& more = "") const {
    return ask("GET " + target + " HTTP/1.1", "Host: " + host() + "\r\n" + more);
  }

  // Declared first because scope_ is built from its path, and destroyed last, so the directory is
  // still there while the stream shuts down.
  vtest::TempDir dir_;
  std::shared_ptr<AssetScope> scope_ = std::make_shared<AssetScope>(dir_.path() / "com.calbrest.vesperlyn");
  std::unique_ptr<MediaStream> stream_;
  std::string big_;
};

TEST_F(MediaStreamTest, ServesTheScopesFilesWholeAndInPieces) {
  const std::string small = target("/uploads/memo-1/audio.wav");
  const std::string large = target("/uploads/memo-1/long%20meeting.wav");
  // In the 10-byte file "bytes=-3" means the last three bytes, positions 7 to 9, and "bytes=10-"
  // starts one past the last position, which cannot be satisfied and gives 416 with the size
  // alone.
  struct Case {
    std::string target, range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {small, "", 200, "RIFF-audio", "(none)"},
      {small, "bytes=0-3", 206, "RIFF", "bytes 0-3/10"},
      {small, "bytes=-3", 206, "dio", "bytes 7-9/10"},
      {small, "bytes=10-", 416, "", "bytes */10"},
      // A large file goes out from the open file, whole or from a point to its end.
      {large, "", 200, big_, "(none)"},
      {large, "bytes=1000000-", 206, big_.substr(1000000), fmt::format("bytes 1000000-{}/{}", big_.size() - 1, big_.size())},
      {large, "bytes=10-19", 206, big_.substr(10, 10), fmt::format("bytes 10-19/{}", big_.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    const Answer a = get(c.target, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes, not " << c.body.size();
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    EXPECT_EQ(a.header("Accept-Ranges"), c.status == 416 ? "(none)" : "bytes");
    // Expected on the 416 answer as well, since without it the page's script could not see the
    // status.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "app://localhost");
  }
  EXPECT_EQ(get(small).header("Content-Type"), "audio/wav");
  // HEAD: the headers a GET would have, no body.
  const Answer head = ask("HEAD " + large + " HTTP/1.1", "Host: " + host() + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(head.body, "");
}

// Nothing is served without the run's secret and the listener's own Host, and nothing the asset
// scheme refuses is served here either.
TEST_F(MediaStreamTest, RefusesWhatTheSecretTheHostOrTheScopeDoNotAdmit) {
  const std::string good = target("/uploads/memo-1/audio.wav");
  // The secret is the first segment of the target, between the leading slash and the next one.
  const std::string secret = good.substr(1, good.find('/', 1) - 1);
  ASSERT_EQ(secret.size(), 64u);
  std::string other = secret;
  // Changes one character to one that certainly differs and keeps the length, so the refusal
  // cannot be put down to the length.
  other[10] = other[10] == 'a' ? 'b' : 'a';
  const std::string file = data().string() + "/uploads/memo-1/audio.wav";
  const std::string d = data().string();
  // Each case departs from a good request in one respect. The missing file gets 404 because
  // secret, host and scope are all in order there; the wrong methods get 405 and the 20000-byte
  // header 431.
  struct Case {
    const char* why;
    std::string request_line, headers;
    int status;
  } cases[] = {
      {"no secret", "GET " + file + " HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"another secret", "GET /" + other + file + " HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"a part of it", "GET /" + secret.substr(0, 63) + file + " HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"the secret alone", "GET /" + secret + " HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"no host", "GET " + good + " HTTP/1.1", "", 403},
      {"a rebound name", "GET " + good + " HTTP/1.1", "Host: attacker.example:" + std::to_string(stream_->port()) + "\r\n", 403},
      {"localhost", "GET " + good + " HTTP/1.1", "Host: localhost:" + std::to_string(stream_->port()) + "\r\n", 403},
      {"no port", "GET " + good + " HTTP/1.1", "Host: 127.0.0.1\r\n", 403},
      {"two hosts", "GET " + good + " HTTP/1.1", "Host: " + host() + "\r\nHost: attacker.example\r\n", 403},
      {"the database", "GET /" + secret + d + "/voice.sqlite3 HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"dots", "GET /" + secret + d + "/uploads/../voice.sqlite3 HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"encoded dots", "GET /" + secret + d + "/uploads/%2e%2e/voice.sqlite3 HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"a link out", "GET /" + secret + d + "/uploads/memo-1/link.wav HTTP/1.1", "Host: " + host() + "\r\n", 403},
      {"no such file", "GET /" + secret + d + "/uploads/memo-1/none.wav HTTP/1.1", "Host: " + host() + "\r\n", 404},
      {"POST", "POST " + good + " HTTP/1.1", "Host: " + host() + "\r\nContent-Length: 0\r\n", 405},
      {"PUT", "PUT " + good + " HTTP/1.1", "Host: " + host() + "\r\nContent-Length: 0\r\n", 405},
      {"a huge head", "GET " + good + " HTTP/1.1", "Host: " + host() + "\r\nX-Pad: " + std::string(20000, 'p') + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer a = ask(c.request_line, c.headers);
    EXPECT_EQ(a.status, c.status);
    // A refusal carries no body, so nothing of the file or the reason is told.
    EXPECT_EQ(a.body, "");
    EXPECT_NE(a.body, "DATABASE");
    EXPECT_EQ(a.header("Allow"), c.status == 405 ? "GET, HEAD" : "(none)");
  }
}

TEST_F(MediaStreamTest, AConnectionServesRequestsOneAfterAnother) {
  Client c(stream_->port());
  const std::string t = target("/uploads/memo-1/audio.wav");
  // Neither request asks for the connection to be closed, so each answer has to be read by its
  // length. In "RIFF-audio" position 5 is the "a", and the open range gives "audio".
  for (const char* range : {"bytes=0-3", "bytes=5-"}) {
    c.send("GET " + t + " HTTP/1.1\r\nHost: " + host() + "\r\nRange: " + range + "\r\n\r\n");
    const Answer a = parse(c.read_answer());
    EXPECT_EQ(a.status, 206) << range;
    EXPECT_EQ(a.body, std::string(range) == "bytes=0-3" ? "RIFF" : "audio");
  }
}

// The scheme's answer for an admitted file names its address here; the address serves the file.
TEST_F(MediaStreamTest, TheAssetAnswerNamesTheFilesStreamingAddress) {
  const std::string encoded = data().string() + "/uploads/memo-1/long%20meeting.wav";
  const shell::SchemeRequest request{"HEAD", "asset://localhost" + encoded, ""};
  shell::SchemeResponse answer = scope_->serve(request);
  // Adds the address to an answer the scope has already given; that is why serve comes first.
  stream_->name_address(request, answer);
  std::map<std::string, std::string> headers(answer.headers.begin(), answer.headers.end());
  ASSERT_EQ(headers.count(kMediaAddressHeader), 1u);
  const std::string address = headers[kMediaAddressHeader];
  EXPECT_TRUE(address.starts_with(stream_->origin() + "/")) << address;
  EXPECT_TRUE(address.ends_with(encoded)) << address;
  // A script reading an answer from another origin sees extra headers only if they are listed
  // here.
  EXPECT_EQ(headers["Access-Control-Expose-Headers"], kMediaAddressHeader);
  // Taking the origin off leaves the request target, and the file fetched with it must be the
  // whole recording.
  EXPECT_TRUE(get(address.substr(stream_->origin().size())).body == big_);

  // A refused or missing file gets no address.
  for (const std::string& refused : {data().string() + "/voice.sqlite3", data().string() + "/uploads/none.wav"}) {
    const shell::SchemeRequest r{"GET", "asset://localhost" + refused, ""};
    shell::SchemeResponse a = scope_->serve(r);
    stream_->name_address(r, a);
    for (const auto& [name, value] : a.headers) EXPECT_NE(name, kMediaAddressHeader) << refused;
  }
}

// A client that asked for a large file and stopped reading holds neither the listener's end nor
// its thread; afterwards nothing listens and no address is handed out.
TEST_F(MediaStreamTest, StopEndsEveryConnectionEvenOneThatStoppedReading) {
  // 32 MiB, more than the socket buffers take, so the server still has data to send when the
  // client does not read.
  std::string huge(32 << 20, 'x');
  write(data() / "uploads" / "memo-1" / "huge.wav", huge);
  Client stalled(stream_->port());
  stalled.send("GET " + target("/uploads/memo-1/huge.wav") + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  Client idle(stream_->port());
  ASSERT_TRUE(stalled.connected() && idle.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer fills the socket buffers
  // Taken while the stream is running, for the attempt to connect after it has stopped.
  const uint16_t port = stream_->port();
  // Runs on another thread so that a stop that hangs shows up as a timeout here.
  auto stopped = std::async(std::launch::async, [&] { stream_->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop() waited for the client";
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(idle.read_all(), "");
  // The scope is independent of the listener and still answers; what must be gone is the streaming
  // address.
  const shell::SchemeRequest request{"GET", "asset://localhost" + data().string() + "/uploads/memo-1/audio.wav", ""};
  shell::SchemeResponse answer = scope_->serve(request);
  stream_->name_address(request, answer);
  for (const auto& [name, value] : answer.headers) EXPECT_NE(name, kMediaAddressHeader);
}

class LimitedMediaStream : public MediaStreamTest {
 protected:
  MediaStreamLimits limits() const override {
    MediaStreamLimits l;
    l.max_connections = 2;
    // Far below the client's own 10 seconds, so it is the server that ends a silent connection
    // first.
    l.io_timeout = std::chrono::milliseconds(300);
    return l;
  }
};

// Connections past the cap are closed as they come; one that says nothing is closed after the wait.
TEST_F(LimitedMediaStream, ConnectionsAreCappedAndSilentOnesClosed) {
  Client first(stream_->port()), second(stream_->port());
  ASSERT_TRUE(first.connected() && second.connected());
  // A connect succeeds as soon as the kernel has queued it. The pause gives the listener time to
  // accept both and fill the cap, and it is short enough that their 300 ms have not run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client third(stream_->port());
  // Sends a complete, valid request, so the empty answer comes from the cap and not from the
  // request.
  third.send("GET " + target("/uploads/memo-1/audio.wav") + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(third.read_all(), "");
  // The two admitted ones were never spoken to: they are let go after the wait, and a new one is served.
  EXPECT_EQ(first.read_all(), "");
  EXPECT_EQ(second.read_all(), "");
  // Served because the two closed connections have given their places back.
  EXPECT_EQ(get(target("/uploads/memo-1/audio.wav")).body, "RIFF-audio");
}

TEST(MediaStreamStart, APortInUseIsAnError) {
  vtest::TempDir dir;
  auto scope = std::make_shared<AssetScope>(dir.path());
  auto first = MediaStream::start(scope);
  ASSERT_TRUE(first) << first.error().message;
  MediaStreamLimits taken;
  // The first stream is still alive and holds this port, so the second cannot bind it and start
  // must report that as an error.
  taken.port = (*first)->port();
  auto second = MediaStream::start(scope, taken);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("The media stream could not listen on 127.0.0.1"), std::string::npos)
      << second.error().message;
}

}  // namespace
}  // namespace frontend_assets

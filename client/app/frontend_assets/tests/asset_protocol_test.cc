#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "frontend_assets/asset_protocol.h"
#include "testing/temp_dir.h"

namespace frontend_assets {
namespace {

namespace fs = std::filesystem;

// A data directory with recordings under `uploads` and the workspace database beside them.
class AssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    write(data() / "voice.sqlite3", "DATABASE");
    write(data() / "preferences.json", "{}");
    write(data() / "uploads" / "memo-1" / "audio.wav", "RIFF-audio");
    write(data() / "uploads" / "memo-1" / "deep" / "er" / "take.m4a", "deep-audio");
    write(data() / "uploads-evil" / "x.wav", "neighbour");
  }
  static void write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  fs::path data() const { return dir_.path() / "com.calbrest.vesperlyn"; }
  shell::SchemeResponse get(const std::string& encoded_path) const {
    return scope_.serve(shell::SchemeRequest{"GET", "asset://localhost" + encoded_path, ""});
  }
  static std::string encode_all(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  vtest::TempDir dir_;
  AssetScope scope_{dir_.path() / "com.calbrest.vesperlyn"};
};

TEST_F(AssetProtocol, ServesFilesBelowUploadsAtAnyDepth) {
  auto r = get((data() / "uploads/memo-1/audio.wav").string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "RIFF-audio");
  EXPECT_EQ(r.mime_type, "audio/wav");
  // The whole path percent-encoded as one component, as pages usually send it.
  r = get("/" + encode_all((data() / "uploads/memo-1/deep/er/take.m4a").string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "deep-audio");
  EXPECT_EQ(get((data() / "uploads/memo-1/none.wav").string()).status, 404);
}

// The player asks for pieces of a recording and starts as soon as the first arrives: a range is
// answered with just those bytes, and a large file's rest streams from the open file instead of
// being read whole before the first byte reaches the page.
TEST_F(AssetProtocol, RangesAreAnsweredWithTheirBytes) {
  const std::string path = (data() / "uploads/memo-1/audio.wav").string();  // "RIFF-audio", 10 bytes
  const auto ranged = [&](const std::string& range) {
    return scope_.serve(shell::SchemeRequest{"GET", "asset://localhost" + path, "", range});
  };
  const auto header = [](const shell::SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string("(none)");
  };
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"", 200, "RIFF-audio", "(none)"},
      {"bytes=0-3", 206, "RIFF", "bytes 0-3/10"},
      {"bytes=5-", 206, "audio", "bytes 5-9/10"},
      {"bytes=-3", 206, "dio", "bytes 7-9/10"},
      {"bytes=8-100", 206, "io", "bytes 8-9/10"},
      {"bytes=-30", 206, "RIFF-audio", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "RIFF-audio", "(none)"},
      {"items=0-1", 200, "RIFF-audio", "(none)"},
      {"bytes=4-2", 200, "RIFF-audio", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = ranged(c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(shell::response_bytes(r), c.body);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    EXPECT_EQ(header(r, "Accept-Ranges"), c.status == 416 ? "(none)" : "bytes");
  }

  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  write(data() / "uploads" / "memo-1" / "long.wav", big);
  const std::string long_path = (data() / "uploads/memo-1/long.wav").string();
  const auto whole = scope_.serve(shell::SchemeRequest{"GET", "asset://localhost" + long_path, ""});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.file) << "a large file streams";
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(shell::response_bytes(whole), big);
  const auto rest = scope_.serve(shell::SchemeRequest{"GET", "asset://localhost" + long_path, "", "bytes=1000000-"});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(header(rest, "Content-Range"), fmt::format("bytes 1000000-{}/{}", big.size() - 1, big.size()));
  EXPECT_EQ(shell::response_bytes(rest), big.substr(1000000));
  // A piece inside the file is read, and a long one only in part: the answer says how much.
  const auto piece = scope_.serve(shell::SchemeRequest{"GET", "asset://localhost" + long_path, "", "bytes=10-19"});
  EXPECT_FALSE(piece.file);
  EXPECT_EQ(piece.body, big.substr(10, 10));
}

TEST_F(AssetProtocol, RefusesEverythingOutsideUploadsWith403AndAnEmptyBody) {
  const std::string d = data().string();
  const std::vector<std::string> refused{
      d + "/voice.sqlite3",
      d + "/preferences.json",
      d,
      d + "/uploads",
      d + "/uploads/",
      d + "/uploads-evil/x.wav",  // a sibling whose name starts like the scope
      "/etc/passwd",
      "relative/uploads/memo-1/audio.wav",
  };
  for (const auto& p : refused) {
    auto r = get(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_TRUE(r.body.empty()) << p;
  }
}

// Regression: matching the raw path let these reach the workspace database.
TEST_F(AssetProtocol, EscapesFromUploadsAreRefused) {
  const std::string d = data().string();
  fs::create_symlink(data() / "voice.sqlite3", data() / "uploads/memo-1/link.wav");
  fs::create_symlink(data(), data() / "uploads/memo-1/dirlink");
  fs::create_symlink(data() / "uploads/memo-1/audio.wav", data() / "uploads/inside-link.wav");
  const std::vector<std::string> escapes{
      d + "/uploads/../voice.sqlite3",
      d + "/uploads/memo-1/../../voice.sqlite3",
      d + "/uploads/%2e%2e/voice.sqlite3",
      d + "/uploads/%2E%2E%2Fvoice.sqlite3",
      "/" + encode_all(d + "/uploads/../voice.sqlite3"),
      d + "/uploads/memo-1/link.wav",            // a link to the database
      d + "/uploads/memo-1/dirlink/voice.sqlite3",  // a link to the data directory
      d + "/uploads/inside-link.wav",            // links are not followed even inside the scope
      d + "/uploads/memo-1/audio.wav%00.png",
      d + "/uploads/memo-1/%zz",
  };
  for (const auto& p : escapes) {
    auto r = get(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_NE(r.body, "DATABASE") << p;
  }
  // Decoded exactly once: a doubly encoded ".." is a (missing) file name inside the scope.
  EXPECT_EQ(get(d + "/uploads/%252e%252e/voice.sqlite3").status, 404);
}

// Regression: the file was opened by the name cut at the NUL while its type came from the whole name.
TEST_F(AssetProtocol, ALiteralNulInThePathIsRefused) {
  using namespace std::string_literals;
  const std::string d = data().string();
  for (const std::string& p : {d + "/uploads/memo-1/audio.wav\0.png"s,
                               "/" + encode_all(d + "/uploads/memo-1/audio.wav") + "\0.png"s}) {
    ASSERT_NE(p.find('\0'), std::string::npos);
    auto r = get(p);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.body.empty());
  }
  shell::SchemeRequest by_path{"GET", "", d + "/uploads/memo-1/audio.wav\0.png"s};
  EXPECT_EQ(scope_.serve(by_path).status, 403);
}

// Regression: open() without O_NONBLOCK waited for a writer, inside the web view's scheme callback.
TEST_F(AssetProtocol, AFifoInsideUploadsIsRefusedWithoutBlocking) {
  const fs::path fifo = data() / "uploads/memo-1/pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return get(fifo.string()); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked open so the test ends, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "serving a FIFO blocked";
  }
  auto r = answer.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(AssetProtocol, EveryAnswerAdmitsTheAppOrigin) {
  const std::string d = data().string();
  for (const std::string& p : {d + "/uploads/memo-1/audio.wav", d + "/uploads/memo-1/none.wav", d + "/voice.sqlite3"}) {
    auto r = get(p);
    const auto origins = std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return h == std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "app://localhost"};
    });
    EXPECT_EQ(origins, 1) << p << " " << r.status;
    // A file's answer also says it can be read in pieces; a refusal says nothing more.
    EXPECT_EQ(r.headers.size(), r.status == 200 ? 2u : 1u) << p;
  }
}

TEST_F(AssetProtocol, AnUploadsFolderThatIsALinkIsServedThroughItsRealPath) {
  vtest::TempDir other;
  write(other.path() / "secret.wav", "secret");
  fs::remove_all(data() / "uploads");
  fs::create_symlink(other.path(), data() / "uploads");
  // The scope's real path is the link target; the file is beneath it, so it is served only through
  // the real folder, never by a path that walks through another link.
  auto r = get((data() / "uploads/secret.wav").string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret");
}

TEST_F(AssetProtocol, AllowedFoldersOfACustomWorkspaceAreServedToo) {
  vtest::TempDir custom;
  write(custom.path() / "uploads/m/a.wav", "custom");
  write(custom.path() / "voice.sqlite3", "DATABASE");
  EXPECT_EQ(get((custom.path() / "uploads/m/a.wav").string()).status, 403);
  ASSERT_TRUE(scope_.allow_directory(custom.path() / "uploads"));
  EXPECT_EQ(get((custom.path() / "uploads/m/a.wav").string()).body, "custom");
  EXPECT_EQ(get((custom.path() / "voice.sqlite3").string()).status, 403);
  EXPECT_EQ(get((custom.path() / "uploads/../voice.sqlite3").string()).status, 403);
  EXPECT_FALSE(scope_.allow_directory("relative/uploads"));
}

TEST_F(AssetProtocol, ANonRecursiveFolderAdmitsOnlyItsOwnFiles) {
  vtest::TempDir flat;
  write(flat.path() / "a.wav", "a");
  write(flat.path() / "sub/b.wav", "b");
  ASSERT_TRUE(scope_.allow_directory(flat.path(), false));
  EXPECT_EQ(get((flat.path() / "a.wav").string()).status, 200);
  EXPECT_EQ(get((flat.path() / "sub/b.wav").string()).status, 403);
}

}  // namespace
}  // namespace frontend_assets

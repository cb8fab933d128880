// Uploads, analysis job start and manifest download against a loopback service.
#include <gmock/gmock.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "internal.h"
#include "media_fixture.h"
#include "state_files.h"
#include "testing/loopback_server.h"

namespace {

using mtest::lib;
using ::testing::ElementsAre;

// A small upload service: it keeps the bytes it was sent and answers like the real one.
class UploadService {
 public:
  // The handlers keep `this` and read the settings below at request time, so a test can change
  // them after construction, but no request may arrive once the service is gone.
  explicit UploadService(vtest::LoopbackServer& server) : server_(server) {
    server_.handle("POST", "/api/uploads", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"upload_id":")" + next_id_ + R"("})", "application/json");
    });
    // Each id completes with its own file name, so the text an upload returns shows which of the
    // two uploads was finished.
    server_.handle("POST", "/api/uploads/u1/complete", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"fileName":"stored-u1.bin"})", "application/json");
    });
    server_.handle("POST", "/api/uploads/u2/complete", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"fileName":"stored-u2.bin"})", "application/json");
    });
    for (const char* id : {"u1", "u2"}) {
      server_.handle("PUT", std::string("/api/uploads/") + id, [this](const httplib::Request& req, httplib::Response& res) {
        // Handlers run on the server's threads while the test reads the records through ranges()
        // and received(), so both sides take this lock.
        std::lock_guard lock(mu_);
        // The range is noted before any of the early returns, so resent and stalled chunks are
        // counted too.
        ranges_.push_back(req.get_header_value("Content-Range"));
        // A stalled service drops the body and reports offset 0, whatever was sent.
        if (stall_) {
          res.set_content(R"({"received_bytes":0})", "application/json");
          return;
        }
        received_ += req.body;
        if (answer_.has_value()) {
          res.set_content(R"({"received_bytes":)" + std::to_string(*answer_) + "}", "application/json");
          return;
        }
        // The offset counts bytes from the earlier attempt as well: with 400 held and a first
        // chunk of 400, the answer is 800.
        res.set_content(omit_received_ ? std::string("{}")
                                       : R"({"received_bytes":)" + std::to_string(held_ + received_.size()) + "}",
                        "application/json");
      });
    }
  }

  // Set these before the upload starts; tests write them without the lock that the chunk handler
  // holds.
  std::string next_id_ = "u1";
  bool stall_ = false;
  bool omit_received_ = false;
  size_t held_ = 0;  // bytes it holds from an earlier attempt
  std::optional<int64_t> answer_;  // a fixed offset to answer every chunk with
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  vtest::LoopbackServer& server_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
  std::string received_;
};

// Each test gets a 1000-byte file, its own server and a state folder path. The folder itself isn't
// created here, so a fresh upload has to make it.
class Upload : public ::testing::Test {
 protected:
  Upload() : service_(server_) {
    std::string bytes(1000, '\0');
    // The pattern repeats after 256 bytes, which doesn't divide the 400-byte chunk, so a chunk
    // sent from the wrong offset or in the wrong order changes the received bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    media_.write("f.bin", bytes);
    file_ = media_.str("f.bin");
    state_dir_ = media_.str("state");
  }

  // Runs one upload and keeps its results in the members. With the default chunk of 400 the file
  // goes out as 400, 400 and 200 bytes; a null strategy is sent as "auto".
  int32_t upload(uint64_t chunk = 400, const char* token = "tok", const char* strategy = nullptr) {
    UploadOptions o{chunk, state_dir_.c_str(), token, strategy};
    char* out = nullptr;
    int32_t rc = lib().mt_upload(server_.url("").c_str(), file_.c_str(), &o, record_progress, &progress_, &out);
    // The text is copied and its presence noted before mt_free, since the pointer can't be used
    // afterwards. The free also runs when no text came back.
    out_text_ = out ? out : "";
    had_out_ = out != nullptr;
    lib().mt_free(out);
    return rc;
  }

  // Rebuilds the name the library gives its state file, so the identity must match in every
  // character. The 1000 is the size of f.bin, and a null strategy counts as "auto" here too.
  std::string state_path(const char* token = "tok", const char* strategy = "auto") {
    std::string identity = server_.url("") + "|" + maltorin::internal::sha256_hex(token) + "|" + strategy;
    return maltorin::upload_state_path(state_dir_, maltorin::make_upload_state_key(file_, identity, 1000));
  }

  // Plants the state an earlier, interrupted attempt would have left. It's stored under the
  // default token and strategy, so only an upload() with those defaults finds it.
  void store_state(maltorin::UploadState s) {
    std::filesystem::create_directories(state_dir_);
    ASSERT_TRUE(maltorin::write_upload_state_atomic(state_path(), s));
  }

  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // A plain function pointer can't carry the fixture, so the vector travels through `user`. The
  // stage text is copied because the pointer is only known to hold during the call.
  static void record_progress(double f, const char* stage, void* user) {
    static_cast<std::vector<std::pair<double, std::string>>*>(user)->push_back({f, stage});
  }

  // server_ must stay ahead of service_: members are built in this order, and the service
  // registers its handlers on the server while it's constructed.
  vtest::LoopbackServer server_;
  UploadService service_;
  mtest::MediaDir media_;
  std::string file_, state_dir_, out_text_;
  bool had_out_ = false;
  std::vector<std::pair<double, std::string>> progress_;
};

TEST_F(Upload, AFreshUploadSendsExactRangesAndCompletes) {
  ASSERT_EQ(upload(), 0) << lib().last_error();
  EXPECT_EQ(out_text_, "stored-u1.bin");
  // Range ends are inclusive, so 0-399 is 400 bytes and the last range, 800-999, carries the
  // remaining 200.
  EXPECT_THAT(service_.ranges(), ElementsAre("bytes 0-399/1000", "bytes 400-799/1000", "bytes 800-999/1000"));
  EXPECT_EQ(service_.received(), mtest::read_file(file_));
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  // Only the base name of the path is sent, not the folder it lies in.
  EXPECT_EQ(reqs[0].body, R"({"candidateStrategy":"auto","filename":"f.bin","total_size":1000})");
  for (const auto& r : reqs) EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer tok");
  EXPECT_EQ(reqs.back().body, "");
  // Only the JSON start names a content type; the chunks and the empty completion send none, and
  // no request asks the service to confirm before its body.
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.path);
    const bool json_post = r.method == "POST" && r.path == "/api/uploads";
    EXPECT_EQ(r.headers.count("Content-Type"), json_post ? 1u : 0u);
    if (json_post) {
      EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
    }
    EXPECT_EQ(r.headers.count("Expect"), 0u);
  }
  // Three chunks report once each and the completion adds a fourth call; the first fraction is 400
  // / 1000.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_DOUBLE_EQ(progress_[0].first, 0.4);
  EXPECT_EQ(progress_.back(), (std::pair<double, std::string>{1.0, "upload complete"}));
}

TEST_F(Upload, AStatusFailureResumesFromTheStoredOffset) {
  store_state({"u1", 400, 1000, false});
  // A 500 says nothing about whether the upload still exists, so its id is kept and the offset
  // from the state file is used.
  server_.reply("GET", "/api/uploads/u1", {500, "busy"});
  // Without these bytes the service would answer 400 to the first resumed chunk, the offset
  // already reached, and the upload would see no progress.
  service_.held_ = 400;
  std::string bytes = mtest::read_file(file_);
  ASSERT_EQ(upload(), 0) << lib().last_error();
  EXPECT_THAT(service_.ranges(), ElementsAre("bytes 400-799/1000", "bytes 800-999/1000"));
  EXPECT_EQ(service_.received(), bytes.substr(400));
  EXPECT_THAT(request_lines(), ElementsAre("GET /api/uploads/u1", "PUT /api/uploads/u1", "PUT /api/uploads/u1",
                                           "POST /api/uploads/u1/complete"));
}

TEST_F(Upload, AnUnknownStoredUploadStartsAgain) {
  store_state({"u1", 400, 1000, false});
  // Unlike the 500 above, a 404 means the id is gone: the stored offset of 400 is dropped and a
  // new upload starts at 0.
  server_.reply("GET", "/api/uploads/u1", {404, "gone"});
  service_.next_id_ = "u2";
  ASSERT_EQ(upload(), 0) << lib().last_error();
  EXPECT_EQ(out_text_, "stored-u2.bin");
  EXPECT_THAT(service_.ranges(), ElementsAre("bytes 0-399/1000", "bytes 400-799/1000", "bytes 800-999/1000"));
}

TEST_F(Upload, AStoredUploadOfAnotherSizeIsNotAskedAbout) {
  // The stored size 999 doesn't match the file's 1000 bytes, so the state is ignored and the first
  // request is a new start, with no GET for u9.
  store_state({"u9", 400, 999, false});
  ASSERT_EQ(upload(), 0);
  EXPECT_EQ(request_lines().front(), "POST /api/uploads");
}

// Regression: the loop took whatever offset the service answered, so a service stuck at one
// offset made the upload send the same range for ever.
TEST_F(Upload, AnOffsetThatNeverAdvancesEndsAfterBoundedResends) {
  service_.stall_ = true;
  EXPECT_EQ(upload(), -6);
  // One first send and three resends of the same range, then the upload gives up with -6.
  EXPECT_EQ(service_.ranges().size(), 4u);
  EXPECT_THAT(lib().last_error(), ::testing::HasSubstr("made no progress at offset 0"));
  // The caller receives a text on this failure too and has to free it.
  EXPECT_TRUE(had_out_);
  // The state survives for the next attempt.
  EXPECT_TRUE(std::filesystem::exists(state_path()));
}

// The service's offset decides what is sent next, even one outside the file: past the end
// nothing more is sent, before the start nothing can be read, and the completion follows.
TEST_F(Upload, AnOffsetOutsideTheFileGoesOnToTheCompletion) {
  for (int64_t stored : {int64_t{1500}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(stored);
    vtest::LoopbackServer server;
    UploadService service(server);
    std::filesystem::remove_all(state_dir_);
    std::filesystem::create_directories(state_dir_);
    // The state name depends on the server's address, and each row has its own server, so the
    // fixture's store_state() would write under the wrong name.
    std::string identity = server.url("") + "|" + maltorin::internal::sha256_hex("tok") + "|auto";
    ASSERT_TRUE(maltorin::write_upload_state_atomic(
        maltorin::upload_state_path(state_dir_, maltorin::make_upload_state_key(file_, identity, 1000)),
        {"u1", stored, 1000, false}));
    // The failed status query makes the upload rely on the stored offset, which is how the odd
    // value gets into the loop.
    server.reply("GET", "/api/uploads/u1", {500, "busy"});
    UploadOptions o{400, state_dir_.c_str(), "tok", nullptr};
    char* out = nullptr;
    EXPECT_EQ(lib().mt_upload(server.url("").c_str(), file_.c_str(), &o, nullptr, nullptr, &out), 0)
        << lib().last_error();
    EXPECT_STREQ(out, "stored-u1.bin");
    lib().mt_free(out);
    EXPECT_TRUE(service.ranges().empty());
  }
  // Here the upload starts fresh at 0 and the odd offset comes from the reply to the first chunk.
  // With 2000 or -1 as the next position no second chunk follows.
  for (int64_t answered : {int64_t{2000}, int64_t{-1}}) {
    SCOPED_TRACE(answered);
    vtest::LoopbackServer server;
    UploadService service(server);
    service.answer_ = answered;
    std::filesystem::remove_all(state_dir_);
    UploadOptions o{400, state_dir_.c_str(), "tok", nullptr};
    char* out = nullptr;
    EXPECT_EQ(lib().mt_upload(server.url("").c_str(), file_.c_str(), &o, nullptr, nullptr, &out), 0)
        << lib().last_error();
    EXPECT_STREQ(out, "stored-u1.bin");
    lib().mt_free(out);
    EXPECT_THAT(service.ranges(), ElementsAre("bytes 0-399/1000"));
  }
}

TEST_F(Upload, AReplyWithoutAnOffsetAdvancesByTheChunk) {
  service_.omit_received_ = true;
  // After the first reply the offset becomes 0 + 600, so the second chunk holds the last 400
  // bytes.
  ASSERT_EQ(upload(600), 0);
  EXPECT_THAT(service_.ranges(), ElementsAre("bytes 0-599/1000", "bytes 600-999/1000"));
}

TEST_F(Upload, FailureRepliesTable) {
  struct Case {
    const char* path;
    vtest::Reply reply;
    int code;
    const char* out;
  };
  // The codes tell the stages apart: -4 for the start, -8 for a refused completion, -9 for a
  // completion without a file name. An empty body leaves out the colon, giving just "HTTP 500".
  const Case cases[] = {
      {"/api/uploads", {503, "later"}, -4, "HTTP 503: later"},
      {"/api/uploads", {200, R"({"upload_id":""})"}, -4, R"(server did not return upload_id: {"upload_id":""})"},
      {"/api/uploads/u1/complete", {500, ""}, -8, "HTTP 500"},
      {"/api/uploads/u1/complete", {200, "{}"}, -9, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    vtest::LoopbackServer server;
    UploadService service(server);
    // The scripted reply takes the place of the service's own answer for this one path; the other
    // steps work as usual.
    server.reply("POST", c.path, c.reply);
    UploadOptions o{400, state_dir_.c_str(), "tok", nullptr};
    char* out = nullptr;
    EXPECT_EQ(lib().mt_upload(server.url("").c_str(), file_.c_str(), &o, nullptr, nullptr, &out), c.code);
    // Failures described by a server reply hand that text to the caller, and last_error() repeats
    // it behind "upload: ". A missing fileName sets only last_error().
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(lib().last_error(), "upload: complete response missing fileName");
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.out);
      EXPECT_EQ(lib().last_error(), std::string("upload: ") + c.out);
    }
    lib().mt_free(out);
    // A failed row can leave a state file behind, so the folder is cleared to make the next row
    // start fresh.
    std::filesystem::remove_all(state_dir_);
  }
}

TEST_F(Upload, ArgumentRules) {
  UploadOptions o{0, state_dir_.c_str(), "tok", nullptr};
  // Without a place for the result the call is refused. The next call passes null options, which
  // leaves it without a token.
  EXPECT_EQ(lib().mt_upload(server_.url("").c_str(), file_.c_str(), &o, nullptr, nullptr, nullptr), -1);
  char* out = nullptr;
  EXPECT_EQ(lib().mt_upload(server_.url("").c_str(), file_.c_str(), nullptr, nullptr, nullptr, &out), -1);
  EXPECT_EQ(lib().last_error(), "upload: missing access_token");
  // Both refusals come before any side effect: no request went out and no state folder was made.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
}

TEST_F(Upload, AnEmptyFileSendsNoChunkAndReportsCompletionOnce) {
  media_.write("f.bin", "");
  UploadOptions o{0, state_dir_.c_str(), "tok", nullptr};
  char* out = nullptr;
  // The base address ends in "/", yet the request paths below hold a single slash.
  ASSERT_EQ(lib().mt_upload(server_.url("/").c_str(), file_.c_str(), &o, record_progress, &progress_, &out), 0);
  lib().mt_free(out);
  EXPECT_THAT(request_lines(), ElementsAre("POST /api/uploads", "POST /api/uploads/u1/complete"));
  // With a size of 0 there is no fraction to compute per chunk; the only report is the final 1.0.
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].first, 1.0);
}

TEST(JoinUrl, Table) {
  EXPECT_EQ(maltorin::internal::join_url("http://h/", "/api/uploads"), "http://h/api/uploads");
  // The join removes a doubled slash but doesn't add a missing one, so paths need their own
  // leading "/".
  EXPECT_EQ(maltorin::internal::join_url("http://h", "api"), "http://hapi");
  EXPECT_EQ(maltorin::internal::join_url("", "/p"), "/p");
  EXPECT_EQ(maltorin::internal::join_url("b", ""), "b");
}

TEST(StartAnalysis, SendsTheJobAndReturnsItsId) {
  vtest::LoopbackServer server;
  server.reply("POST", "/v1/maltorin/StartHighlightAnalysisJob", {200, R"({"jobid":"j7"})", "application/json"});
  char* out = nullptr;
  ASSERT_EQ(lib().mt_start_analysis(server.url("").c_str(), "tok", "stored.bin", nullptr, &out), 0);
  EXPECT_STREQ(out, "j7");
  lib().mt_free(out);
  EXPECT_EQ(server.requests().at(0).body, R"({"candidateStrategy":"auto","fileName":"stored.bin"})");
  server.reply("POST", "/v1/maltorin/StartHighlightAnalysisJob", {200, "{}", "application/json"});
  // The old pointer was freed above; clearing it lets the check below show that a reply without
  // "jobid" returns no text.
  out = nullptr;
  EXPECT_EQ(lib().mt_start_analysis(server.url("").c_str(), "tok", "stored.bin", "x", &out), -5);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lib().mt_start_analysis(server.url("").c_str(), "", "stored.bin", "x", &out), -1);
  EXPECT_EQ(lib().last_error(), "start_analysis: empty token or fileName");
}

TEST(DownloadManifest, ResumesAPartialFileAndRewritesAnEmptyOne) {
  vtest::LoopbackServer server;
  std::string manifest(300, 'm');
  for (size_t i = 0; i < manifest.size(); ++i) manifest[i] = static_cast<char>('a' + i % 26);
  server.serve_static("/api/jobs/j1/manifest", manifest);
  mtest::MediaDir dir;
  // The first 100 of 300 bytes are already on disk, so the request asks for "bytes=100-" and the
  // rest must be appended, not written over them.
  dir.write("m.json", manifest.substr(0, 100));
  ASSERT_EQ(lib().mt_download_manifest(server.url("").c_str(), "j1", dir.str("m.json").c_str(), nullptr, nullptr,
                                       nullptr),
            0)
      << lib().last_error();
  EXPECT_EQ(mtest::read_file(dir.path("m.json")), manifest);
  EXPECT_EQ(server.requests().at(0).headers.find("Range")->second, "bytes=100-");
  // No token is passed in this call, so the header is left out altogether.
  EXPECT_EQ(server.requests().at(0).headers.count("Authorization"), 0u);

  dir.write("e.json", "");
  // The folder "sub" doesn't exist yet; the download has to create it and then fetch all 300
  // bytes.
  ASSERT_EQ(lib().mt_download_manifest(server.url("").c_str(), "j1", dir.str("sub/e.json").c_str(), nullptr, nullptr,
                                       nullptr),
            0);
  EXPECT_EQ(mtest::read_file(dir.path("sub/e.json")), manifest);
  EXPECT_EQ(lib().mt_download_manifest(server.url("").c_str(), "nope", dir.str("n.json").c_str(), nullptr, nullptr,
                                       nullptr),
            -5);
  EXPECT_EQ(lib().last_error(), "download_manifest: HTTP 404");
}

}  // namespace

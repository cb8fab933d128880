/*
 * Checks what the engine reads from a server's answer and which answers it refuses. Two tests pass
 * hand-made headers straight to the parsing functions, and the last one sends probe through a real
 * client to a loopback server, where a refused HEAD must lead to a second request.
 */
#include "download_transfer.h"

#include <gtest/gtest.h>

#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace calbrest_download_core {
namespace {

TEST(DownloadProbe, WhatAReplyTells) {
  auto p = probe_from_response({{"content-length", "1000"}}, false);
  EXPECT_EQ(p.size, 1000u);
  EXPECT_FALSE(p.accepts_ranges);
  p = probe_from_response({{"accept-ranges", "Bytes"}}, false);
  EXPECT_TRUE(p.accepts_ranges);
  EXPECT_FALSE(p.size);
  // The total in Content-Range wins over Content-Length, which counts just the one byte sent. A
  // partial answer also proves range support without Accept-Ranges.
  p = probe_from_response({{"content-range", "bytes 0-0/5000"}, {"content-length", "1"}}, true);
  EXPECT_EQ(p.size, 5000u);
  EXPECT_TRUE(p.accepts_ranges);
  // A total of * is unknown, so the size falls back to Content-Length, where a leading plus is
  // accepted.
  p = probe_from_response({{"content-range", "bytes 0-0/*"}, {"content-length", "+12"}, {"etag", "\"e\""}}, true);
  EXPECT_EQ(p.size, 12u);
  EXPECT_EQ(p.etag, "\"e\"");
  // This length is 2^64, one more than uint64_t can hold, so the size is unknown instead of
  // wrapping to 0.
  p = probe_from_response({{"content-length", "18446744073709551616"}, {"etag", "caf\xc3\xa9"}}, false);
  EXPECT_FALSE(p.size);
  EXPECT_FALSE(p.etag) << "a value that is not visible ASCII counts as absent";
}

TEST(DownloadProbe, ContentRangeChecks) {
  // The start must equal the one asked for, and the total may be left out. The unit is matched by
  // case here, unlike in Accept-Ranges.
  struct Case {
    const char* value;  // null: absent
    uint64_t start;
    const char* error;
  } cases[] = {
      {"bytes 100-199/1000", 100, nullptr},
      {"bytes 100-199", 100, nullptr},
      {"bytes 100-199/1000", 0, "download server returned an unexpected byte range"},
      {"Bytes 100-199/1000", 100, "invalid Content-Range"},
      {"bytes 100/1000", 100, "invalid Content-Range start"},
      {"bytes -199/1000", 100, "invalid Content-Range start"},
      {nullptr, 0, "partial response is missing Content-Range"},
  };
  for (const auto& c : cases) {
    ResponseHeaders h;
    if (c.value) h["content-range"] = c.value;
    auto r = verify_content_range(h, c.start);
    if (c.error) EXPECT_EQ(r.error().message, c.error) << (c.value ? c.value : "-");
    else EXPECT_TRUE(r) << c.value;
  }
  // The semicolon form is how libcurl is told to send a header with an empty value.
  EXPECT_EQ(apply_headers({{"Range", "bytes=1-2"}, {"X-Empty", ""}}).value(),
            (std::vector<std::string>{"Range: bytes=1-2", "X-Empty;"}));
}

TEST(DownloadProbe, AHeadRefusalFallsBackToAOneByteGet) {
  vtest::TestCa ca;
  vtest::LoopbackServer server(ca);
  // httplib passes HEAD requests to the GET handler too, so the method has to be told apart
  // inside.
  server.handle("GET", "/f", [](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.status = 405;
      return;
    }
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-0/5000");
    res.set_content("x", "application/octet-stream");
  });
  server.reply("GET", "/missing", {404, "", "text/plain", {}});
  DownloadOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  ASSERT_TRUE(client);
  auto p = probe(**client, DownloadRequest::make(server.url("/f"), "/tmp/x"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->size, 5000u);
  EXPECT_TRUE(p->accepts_ranges);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  // One byte is enough, because the full size comes from Content-Range.
  EXPECT_EQ(log[1].headers.find("Range")->second, "bytes=0-0");
  EXPECT_EQ(probe(**client, DownloadRequest::make(server.url("/missing"), "/tmp/x")).error().message,
            "download server returned HTTP 404");
  // This relies on nothing listening on port 1 of the loopback address.
  EXPECT_EQ(probe(**client, DownloadRequest::make("https://127.0.0.1:1/f", "/tmp/x")).error().message,
            "download server connection failed");
}

}  // namespace
}  // namespace calbrest_download_core

// The object-store sink against a loopback TLS store that checks every request's signature by
// recomputing it with OpenSSL's own HMAC-SHA1, apart from the sink's signer.
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk_test_files.h"
#include "diagnostic_sdk/cos_sink.h"
#include "diagnostic_sdk/store.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;
using test_files::put;

const CosCredentials kCredentials{"AKIDexample0123", "secretKey+/=_-xyz", "bucket-1", "ap-test-1"};

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}
std::string openssl_hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return hex(out, len);
}
std::string openssl_sha1(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(out, SHA_DIGEST_LENGTH);
}

std::map<std::string, std::string> query_pairs(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    const std::string pair = text.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = amp + 1;
  }
  return out;
}

// A bucket on 127.0.0.1 that stores what a correctly signed PUT sends.
class FakeStore {
 public:
  FakeStore() : server_(ca_) {}
  std::string endpoint() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  const fs::path& ca_file() const { return ca_.ca_file(); }

  void accept(const std::string& key, int status = 200) {
    server_.handle("PUT", "/" + key, [this, key, status](const httplib::Request& req, httplib::Response& res) {
      const bool signed_ok = signature_valid(req);
      std::lock_guard lock(mu_);
      order_.push_back(key);
      if (!signed_ok) {
        res.status = 403;
        return;
      }
      res.status = status;
      if (status >= 200 && status < 300) objects_[key] = {req.body, req.get_header_value("Content-Type")};
    });
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::optional<std::pair<std::string, std::string>> object(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool signature_valid(const httplib::Request& req) const {
    auto q = query_pairs(req.get_header_value("Authorization"));
    if (q["q-sign-algorithm"] != "sha1" || q["q-ak"] != kCredentials.secret_id || q["q-header-list"] != "host")
      return false;
    const std::string time = q["q-sign-time"];
    const size_t semi = time.find(';');
    if (semi == std::string::npos || q["q-key-time"] != time) return false;
    const long long start = std::stoll(time.substr(0, semi)), end = std::stoll(time.substr(semi + 1));
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    if (end - start != 660 || now < start || now > end) return false;
    const std::string request = "put\n" + req.path + "\n\nhost=" + req.get_header_value("Host") + "\n";
    const std::string to_sign = "sha1\n" + time + "\n" + openssl_sha1(request) + "\n";
    const std::string sign_key = openssl_hmac_sha1(kCredentials.secret_key, time);
    return q["q-signature"] == openssl_hmac_sha1(sign_key, to_sign);
  }

  vtest::TestCa ca_;
  vtest::LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::pair<std::string, std::string>> objects_;
};

struct ReportFiles {
  vtest::TempDir dir;
  Json manifest = Json{{"report_id", "r"}, {"audio", nullptr}};
  fs::path report_dir;
  VerifiedReport report;
  explicit ReportFiles(bool with_audio) {
    report_dir = dir.path();
    put(dir.file("events.jsonl"), "{\"seq\":1}");
    put(dir.file("attachments.json"), "{}");
    report.events_path = dir.file("events.jsonl");
    report.full_events_path = dir.file("events-full.jsonl");
    report.attachments_path = dir.file("attachments.json");
    report.report_dir = &report_dir;
    report.manifest = &manifest;
    report.object_prefix = "//diagnostics/v1/dev-1/a_b/v1.0/report id//";
    if (with_audio) {
      put(dir.file("audio.m4a"), std::string(70000, 'x'));
      const std::string sha(64, 'c');
      report.audio = AudioAttachment{dir.file("audio.m4a"), sha, "m4a", store::content_key(sha, "m4a"), 70000};
    }
  }
};

std::shared_ptr<CosSink> sink_for(const FakeStore& store, std::optional<CosCredentials> c = kCredentials) {
  auto provider = std::make_shared<StaticCredentialProvider>(c, SinkAvailable{});
  auto sink = CosSink::create(provider, CosSinkOptions{store.endpoint(), store.ca_file()});
  EXPECT_TRUE(sink);
  return *sink;
}

TEST(CosSink, UploadsSignedObjectsInOrderAndTheManifestLast) {
  FakeStore store;
  const std::string prefix = "diagnostics/v1/dev-1/a_b/v1.0/report id";
  ReportFiles files(/*with_audio=*/true);
  const std::string audio_key = files.report.audio->content_key;
  for (const auto& key : {audio_key, prefix + "/events.jsonl", prefix + "/attachments.json", prefix + "/manifest.json"})
    store.accept(key);
  auto result = sink_for(store)->deliver(files.report);
  ASSERT_TRUE(std::holds_alternative<DeliveryReceipt>(result)) << std::get<DeliveryError>(result).reason;
  const auto& receipt = std::get<DeliveryReceipt>(result);
  EXPECT_EQ(receipt.object_prefix, prefix);
  EXPECT_EQ(receipt.audio_content_key, audio_key);
  ASSERT_TRUE(receipt.uploaded_at);
  const std::vector<std::string> order = {audio_key, prefix + "/events.jsonl", prefix + "/attachments.json",
                                          prefix + "/manifest.json"};
  EXPECT_EQ(store.order(), order);
  EXPECT_EQ(store.object(audio_key)->first.size(), 70000u);
  EXPECT_EQ(store.object(audio_key)->second, "audio/mp4");
  EXPECT_EQ(store.object(prefix + "/events.jsonl")->second, "application/x-ndjson");
  const Json uploaded = Json::parse(store.object(prefix + "/manifest.json")->first);
  EXPECT_EQ(uploaded["uploaded_at"], *receipt.uploaded_at);
  EXPECT_EQ(uploaded["audio"]["uploaded"], true);
  EXPECT_EQ(uploaded["audio"]["content_key"], audio_key);
}

TEST(CosSink, ConfirmedAudioIsNotSentAgain) {
  FakeStore store;
  const std::string prefix = "diagnostics/v1/dev-1/a_b/v1.0/report id";
  ReportFiles files(/*with_audio=*/true);
  files.report.audio_already_stored = true;
  for (const auto& key : {prefix + "/events.jsonl", prefix + "/attachments.json", prefix + "/manifest.json"})
    store.accept(key);
  auto result = sink_for(store)->deliver(files.report);
  ASSERT_TRUE(std::holds_alternative<DeliveryReceipt>(result));
  EXPECT_FALSE(std::get<DeliveryReceipt>(result).audio_content_key);
  EXPECT_EQ(store.order().size(), 3u);
}

TEST(CosSink, StatusesAndSignaturesMapToReasons) {
  const std::string prefix = "diagnostics/v1/dev-1/a_b/v1.0/report id";
  struct Case {
    int status;
    const char* reason;
    bool retryable;
  } cases[] = {{404, "upload_unavailable", false}, {429, "network", true}, {503, "network", true},
               {401, "authentication", false},     {302, "other", false},  {601, "other", true}};
  for (const auto& c : cases) {
    FakeStore store;
    store.accept(prefix + "/events.jsonl", c.status);
    ReportFiles files(false);
    auto result = sink_for(store)->deliver(files.report);
    ASSERT_TRUE(std::holds_alternative<DeliveryError>(result)) << c.status;
    EXPECT_EQ(std::get<DeliveryError>(result).reason, c.reason) << c.status;
    EXPECT_EQ(std::get<DeliveryError>(result).retryable, c.retryable) << c.status;
  }
  // A request signed with another key is refused by the store's own check.
  FakeStore store;
  store.accept(prefix + "/events.jsonl");
  ReportFiles files(false);
  CosCredentials wrong = kCredentials;
  wrong.secret_key = "anotherKey";
  auto result = sink_for(store, wrong)->deliver(files.report);
  ASSERT_TRUE(std::holds_alternative<DeliveryError>(result));
  EXPECT_EQ(std::get<DeliveryError>(result).reason, "authentication");
  // No server at all.
  auto provider = std::make_shared<StaticCredentialProvider>(kCredentials, SinkAvailable{});
  auto offline = CosSink::create(provider, CosSinkOptions{"127.0.0.1:1", std::nullopt});
  auto none = (*offline)->deliver(files.report);
  EXPECT_EQ(std::get<DeliveryError>(none).reason, "upload_unavailable");
  EXPECT_TRUE(std::get<DeliveryError>(none).retryable);
  auto no_credentials = sink_for(store, std::nullopt)->deliver(files.report);
  EXPECT_EQ(std::get<DeliveryError>(no_credentials).reason, "credentials_missing");
}

TEST(CosSink, UrlEncodingAndRedaction) {
  auto provider = std::make_shared<StaticCredentialProvider>(kCredentials, SinkAvailable{});
  auto sink = *CosSink::create(provider);
  EXPECT_EQ(sink->object_url(kCredentials, "a b//c~d"), "https://bucket-1.cos.ap-test-1.myqcloud.com/a%20b//c~d");
  EXPECT_EQ(sink->redact_credentials("id AKIDexample0123 key secretKey+/=_-xyz id AKIDexample0123."),
            "id [redacted] key [redacted] id [redacted].");
  const std::string auth = sink->sign_put(kCredentials, "k", 1000);
  EXPECT_NE(auth.find("q-sign-time=940;1600&q-key-time=940;1600"), std::string::npos);
}

TEST(CosCredentials, PartsAndProviders) {
  EXPECT_TRUE(credentials_from_parts(" AKID1 \n", "k+/=", "b-1", "r-1"));
  EXPECT_FALSE(credentials_from_parts("AK-ID", "k", "b", "r"));
  EXPECT_FALSE(credentials_from_parts("AKID", "k", "B", "r"));
  EXPECT_FALSE(credentials_from_parts("AKID", "k", "b.c", "r"));
  EXPECT_TRUE(credentials_from_parts(std::string(256, 'a'), "k", "b", "r"));
  EXPECT_FALSE(credentials_from_parts(std::string(257, 'a'), "k", "b", "r"));
  EXPECT_FALSE(credentials_from_parts("  ", "k", "b", "r"));

  vtest::TempDir tmp;
  const auto file = tmp.file("upload.json");
  EnvFileCredentialProvider provider(file);
  EXPECT_EQ(std::get<SinkBlocked>(provider.state()).reason, "credentials_missing");
  put(file, R"({"secret_id": "AKID1", "secret_key": "k", "bucket": "b", "region": "r"})");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(std::get<SinkBlocked>(provider.state()).reason, "credentials_invalid");
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(std::holds_alternative<SinkAvailable>(provider.state()));
  fs::create_symlink(file, tmp.file("link.json"));
  EXPECT_FALSE(EnvFileCredentialProvider(tmp.file("link.json")).credentials());
  ::setenv("VESPERLYN_DIAGNOSTIC_COS_SECRET_ID", "AKID1", 1);
  EXPECT_EQ(std::get<SinkBlocked>(provider.state()).reason, "credentials_incomplete");
  ::unsetenv("VESPERLYN_DIAGNOSTIC_COS_SECRET_ID");
}

}  // namespace
}  // namespace diagnostic_sdk

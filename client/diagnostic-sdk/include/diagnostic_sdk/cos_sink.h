#pragma once
// The object-store sink: uploads a verified report's events, attachments, audio and manifest with
// signed HTTPS PUT requests (the store's HMAC-SHA1 request signature). One attempt per call;
// credentials are asked from the provider afresh for every call and never cached.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "diagnostic_sdk/sink.h"

namespace diagnostic_sdk {

// Trimmed, each 1 to 256 bytes: secret id of letters and digits; secret key of letters, digits and
// "+/=_-"; bucket and region of a-z, 0-9 and "-". Nothing when a part breaks these.
std::optional<CosCredentials> credentials_from_parts(std::string_view secret_id, std::string_view secret_key,
                                                     std::string_view bucket, std::string_view region);

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual SinkAvailability state() const = 0;
  virtual std::optional<CosCredentials> credentials() const = 0;
};

class StaticCredentialProvider final : public CredentialProvider {
 public:
  StaticCredentialProvider(std::optional<CosCredentials> credentials, SinkAvailability state)
      : credentials_(std::move(credentials)), state_(std::move(state)) {}
  SinkAvailability state() const override { return state_; }
  std::optional<CosCredentials> credentials() const override { return credentials_; }

 private:
  std::optional<CosCredentials> credentials_;
  SinkAvailability state_;
};

// The four VESPERLYN_DIAGNOSTIC_COS_* variables when any is set, else an owner-only JSON file.
class EnvFileCredentialProvider final : public CredentialProvider {
 public:
  explicit EnvFileCredentialProvider(std::filesystem::path file) : file_(std::move(file)) {}
  SinkAvailability state() const override;
  std::optional<CosCredentials> credentials() const override;

 private:
  std::filesystem::path file_;
};

struct CosSinkOptions {
  // host[:port] used in place of the bucket's regional endpoint, and the CA file to trust (tests).
  std::optional<std::string> endpoint_override;
  std::optional<std::filesystem::path> ca_file;
};

class CosSink final : public DiagnosticSink {
 public:
  static core::Result<std::shared_ptr<CosSink>> create(std::shared_ptr<CredentialProvider> provider,
                                                       CosSinkOptions options = {});
  std::string name() const override { return "cos"; }
  SinkAvailability availability() const override { return provider_->state(); }
  std::variant<DeliveryReceipt, DeliveryError> deliver(const VerifiedReport& report) override;
  std::string redact_credentials(std::string text) const override;

  // The host, URL and Authorization value of a PUT of `key` at Unix time `now`.
  std::string host(const CosCredentials& c) const;
  std::string object_url(const CosCredentials& c, std::string_view key) const;
  std::string sign_put(const CosCredentials& c, std::string_view key, int64_t now) const;

  CosSink(std::shared_ptr<CredentialProvider> provider, CosSinkOptions options)
      : provider_(std::move(provider)), options_(std::move(options)) {}

 private:
  std::optional<DeliveryError> put_object(const CosCredentials& c, std::string_view key, const std::string* body,
                                          const std::filesystem::path* file, uint64_t bytes,
                                          std::string_view content_type) const;
  std::shared_ptr<CredentialProvider> provider_;
  CosSinkOptions options_;
};

}  // namespace diagnostic_sdk

#pragma once
// The report-sink interface shared by the local ZIP export and the object-store upload. A sink
// makes one attempt per call; retries and back-off belong to the delivery pass.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "diagnostic_sdk/model.h"

namespace diagnostic_sdk {

struct SinkAvailable {};
struct SinkBlocked {
  std::string reason;  // a gap code such as "credentials_missing"
};
struct SinkDisabled {};
using SinkAvailability = std::variant<SinkAvailable, SinkBlocked, SinkDisabled>;

struct AudioAttachment {
  std::filesystem::path path;
  std::string sha256;
  std::string extension;
  std::string content_key;
  uint64_t bytes = 0;
};

// What verification proved about one queued report; the views live as long as the caller's
// path and manifest.
struct VerifiedReport {
  std::filesystem::path events_path;
  std::filesystem::path full_events_path;
  std::filesystem::path attachments_path;
  std::optional<AudioAttachment> audio;
  const std::filesystem::path* report_dir = nullptr;
  const Json* manifest = nullptr;
  std::string object_prefix;
  bool audio_already_stored = false;
};

struct DeliveryReceipt {
  std::string object_prefix;  // for the local sink: the export's path under the root ("outbox/...")
  std::optional<std::string> audio_content_key;
  std::optional<std::string> uploaded_at;
};

struct DeliveryError {
  std::string reason;
  bool retryable = false;
};

class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual std::string name() const = 0;
  virtual SinkAvailability availability() const = 0;
  virtual std::variant<DeliveryReceipt, DeliveryError> deliver(const VerifiedReport& report) = 0;
  // The text with this sink's credentials removed.
  virtual std::string redact_credentials(std::string text) const = 0;
};

struct CosCredentials {
  std::string secret_id;
  std::string secret_key;
  std::string bucket;
  std::string region;
};

}  // namespace diagnostic_sdk

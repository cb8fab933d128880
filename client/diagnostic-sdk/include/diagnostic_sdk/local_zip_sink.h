#pragma once
// The local sink: every verified report becomes one ZIP archive in the SDK's outbox.
#include <filesystem>

#include "diagnostic_sdk/sink.h"

namespace diagnostic_sdk {

class LocalZipSink final : public DiagnosticSink {
 public:
  explicit LocalZipSink(std::filesystem::path outbox) : outbox_(std::move(outbox)) {}
  std::string name() const override { return "local"; }
  SinkAvailability availability() const override { return SinkAvailable{}; }
  std::variant<DeliveryReceipt, DeliveryError> deliver(const VerifiedReport& report) override;
  std::string redact_credentials(std::string text) const override { return text; }

 private:
  std::filesystem::path outbox_;
};

}  // namespace diagnostic_sdk

#pragma once
// The proof a verification takes from a USB job's evidence folder: in the read-back mode the six
// files must agree with each other, with the job and with the expected digests; in both modes the
// USB library must then see the recorder back in its normal form at the bound place.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "firmware_usb/usb_procedure.h"

namespace firmware_upgrade {

enum class UsbVerifyMode { readback, no_array_write };

struct UsbEvidenceRequest {
  core::Result<std::filesystem::path> folder;  // or the code that stands in its place
  std::string job_id;
  std::string binding_sha256;
  std::optional<std::string> source_sha256;
  std::optional<std::string> extent_sha256;
  std::optional<std::string> protected_sha256;
  core::json::Value usb_binding;
  UsbVerifyMode mode = UsbVerifyMode::readback;
  firmware_usb::FlashDigests digests;
  std::function<core::Result<core::json::Value>(std::string_view, const core::json::Value&)> usb_call;
};

// True when complete, false while the recorder is not yet back; else "usb_recovery_required" or
// the library's code.
core::Result<bool> check_usb_evidence(const UsbEvidenceRequest& request);

// The compact JSON text of a value (the USB binding's digest is taken over it).
core::Result<std::string> compact_json_bytes(const core::json::Value& value);

}  // namespace firmware_upgrade

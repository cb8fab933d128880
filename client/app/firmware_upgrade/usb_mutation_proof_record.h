#pragma once
// What ties a USB firmware write to one upgrade job and to the exact pieces of one firmware
// package. It has no file of its own: it travels as `usb_mutation_proof` inside the upgrade job.
// All eight members are required (none may be null); unknown members are skipped. The digests
// are carried as texts and not checked here.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace firmware_upgrade {

struct UsbMutationProof {
  uint32_t version = 0;
  std::string job_id;
  std::string source_sha256;
  std::string app_sha256;
  std::string loader_sha256;
  std::string layout_sha256;
  std::string binding_sha256;
  bool array_intent = false;

  bool operator==(const UsbMutationProof&) const = default;

  static const core::json::Schema<UsbMutationProof>& schema();
  static core::Result<UsbMutationProof> from_json(std::string_view text);
  // The compact form (inside the recovery file) and the value form (inside the reported status).
  std::string to_json() const;
  core::json::Value to_value() const;
};

}  // namespace firmware_upgrade

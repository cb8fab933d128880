#pragma once
// One frame of a native stack summary: written by the crash metadata code, read back as an element
// of the frame list of the diagnostics thread selection. All eight members are required and
// unknown members are refused.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace crash_metadata {

struct NativeFrame {
  uint64_t frame_index = 0;  // position in its thread's stack
  uint64_t image_index = 0;  // loaded image the frame lies in
  std::string module;
  std::string module_category;
  std::string image_uuid;  // the image's build identifier
  std::string image_arch;
  uint64_t image_offset = 0;  // of the frame's address inside the image
  uint64_t image_size = 0;

  bool operator==(const NativeFrame&) const = default;
  static const core::json::Schema<NativeFrame>& schema();
};

// Reads an already parsed value; errors carry no position.
core::Result<NativeFrame> read_native_frame(core::json::Value value);

// The frame's object, every key present, in declared order.
core::json::Ordered write_native_frame(const NativeFrame& frame);

}  // namespace crash_metadata

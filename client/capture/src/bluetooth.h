/*
 * Declares the noexcept calls that drive the recorder's Bluetooth bridge, where the caller's
 * handle names a bridge and request_id ties an answer to its request.
 */
#pragma once
#include <cstdint>

#include "vesperlyn_capture.h"

namespace capture::bluetooth {

int32_t authorization_undetermined() noexcept;
void create(uint64_t handle, ql_recorder_bluetooth_callback callback) noexcept;
void request(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t length) noexcept;
void cancel(uint64_t handle, uint64_t request_id) noexcept;
void destroy(uint64_t handle) noexcept;

}  // namespace capture::bluetooth

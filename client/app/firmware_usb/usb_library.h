#pragma once
// The binding of the USB recorder library (libvesperlyn_usb.so, shipped beside the program). The
// program binds the real build at start; tests bind the fake build by its path. The library is
// opened once and never closed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace firmware_usb {

// <folder of the running program>/libvesperlyn_usb.so
std::filesystem::path default_usb_library_path();
// Opens `library` and resolves its three functions; a missing file or symbol fails with
// "usb_library_unavailable" and binds nothing. A later successful call replaces the binding.
core::Status bind_usb_library(const std::filesystem::path& library);

// One command. A reply {"error": code} is the error `code`; no library bound, or a reply that is
// not a JSON object, is "usb_library_unavailable".
core::Result<core::json::Value> usb_call(std::string_view command, const core::json::Value& arguments);
// The library's status object; when the call fails, an object with `supported` false,
// `authorization` "failed" and the failure code as `reason`.
core::json::Value usb_status();
// One bulk transfer on the open session (see vesperlyn_usb.h); -1 without a library.
int32_t usb_io(int32_t direction, uint8_t* buffer, size_t length);

}  // namespace firmware_usb

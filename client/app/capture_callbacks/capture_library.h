#pragma once
// Loading the capture library (libvesperlyn_capture.so, shipped beside the program) and binding the
// functions this side calls. The library is opened once and never closed: its threads and the
// callbacks it holds live as long as the process.
#include <filesystem>
#include <optional>

#include "core/error.h"

namespace recording {

// <folder of the running program>/libvesperlyn_capture.so
std::filesystem::path default_capture_library_path();

// Opens `library`, resolves every function of CaptureLibrary and installs the table for
// capture_library(). A missing file or symbol fails with "Could not load the capture library: …"
// and installs nothing. A second successful call replaces the table.
core::Status bind_capture_library(const std::filesystem::path& library);
// The same on a thread of its own, so that a start goes on beside the library's loading:
// capture_library() and capture_library_bind_error() wait until it has finished.
void bind_capture_library_beside(const std::filesystem::path& library);
// A plain start's bind, put off until start_deferred_capture_library_bind(): while it loads, the
// library holds the dynamic loader's lock, which every new thread of the starting program waits
// for. Readers wait as for a bind beside; one that comes before the start binds on its own thread.
void defer_capture_library_bind(const std::filesystem::path& library);
// Starts the deferred bind beside the caller; nothing when there is none left to start.
void start_deferred_capture_library_bind();
// Why the last bind failed, until one succeeds.
std::optional<core::Error> capture_library_bind_error();
// What a caller that needs the library answers when none is bound: the bind error, or that no
// bind was attempted.
core::Error capture_library_unavailable();

}  // namespace recording

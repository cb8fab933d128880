#pragma once
// Crash capture of our own: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate stack write one crash report and then let the signal take its course. The report is
// two JSON texts: a header line ({"app_name","name","timestamp"}) and a body with the process,
// the signal, the faulting thread's frames as (image index, offset) and the loaded images with
// their build-id UUIDs. Everything the handler needs is prepared at install; the handler itself
// only formats into a fixed buffer and calls write(2).
#include <filesystem>
#include <string>

#include "core/error.h"

namespace core::crash {

struct CaptureOptions {
  std::filesystem::path report_dir;  // created if missing
  std::string proc_name;             // the name reports give the program and its own image
  std::string launch_time;           // RFC 3339 process start, or empty
  std::string file_stem;             // reports are "<proc_name>-<file_stem>-<pid>.ips"
};

// Once per process; a second call replaces the options only.
Status install(const CaptureOptions& options);

// Test support: how many images the handler knows.
size_t known_images();

}  // namespace core::crash

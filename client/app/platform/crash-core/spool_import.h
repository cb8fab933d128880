#pragma once
// Bringing crash reports into the spool. A report is filed under its report id, the first 32
// digits of its SHA-256, so one content is stored once; its folder is filled report file first,
// then manifest.json, then upload-state.json ("pending").
#include <filesystem>
#include <string>
#include <vector>

#include "capture_context.h"
#include "core/clock.h"
#include "core/error.h"
#include "spool_records.h"

namespace calbrest_crash_core {

// 64 lower-case hexadecimal digits, read in blocks (the file is never loaded whole).
core::Result<std::string> hash_file(const std::filesystem::path& path);

// The stored file still has the manifest's size and SHA-256, else
// "crash report integrity verification failed".
core::Status verify_report_file(const std::filesystem::path& path, const CrashManifest& manifest);

// Checks the context, creates the spool's folders and copies the file in (the source stays).
core::Result<PendingReport> import_report(const CaptureContext& context, const std::filesystem::path& file, CrashKind kind,
                                          const core::Clock& clock = core::real_clock());

// The import itself: `move` renames the source into the report folder (copy and remove across
// file systems); a content already spooled answers the existing report and, moving, removes the
// source.
core::Result<PendingReport> import_report_internal(const CaptureContext& context, const std::filesystem::path& file,
                                                   CrashKind kind, bool move,
                                                   const core::Clock& clock = core::real_clock());

// Gathers the application's reports: diagnostic reports of its bundle ids from
// $HOME/Library/Logs/DiagnosticReports copied into raw, then every crash file of raw imported
// (moved) in name order, then session markers older than seven days removed. A crash file of a
// session takes that session's identity from its marker, but always files under the given spool
// and never with a looser upload policy than the given one. A crash file that can never be
// imported (empty, or over the size limit) is moved to raw/rejected so it cannot stop every later
// run. Answers the reports imported, in that order.
core::Result<std::vector<PendingReport>> reconcile(const CaptureContext& context,
                                                   const core::Clock& clock = core::real_clock());

}  // namespace calbrest_crash_core

#pragma once
// Verbs for spool tests: a spool in a temporary folder, crash files with chosen bytes and times,
// and the records read back.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "capture_context.h"
#include "core/clock.h"
#include "spool_records.h"
#include "testing/temp_dir.h"

namespace calbrest_crash_core::test {

namespace fs = std::filesystem;

inline CaptureContext context_for(const fs::path& spool) {
  CaptureContext c;
  c.app_id = "vesperlyn";
  c.app_version = "0.2.1";
  c.environment = "production";
  c.platform = "linux";
  c.architecture = "x86_64";
  c.spool_directory = spool;
  return c;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets the modification time to `t`.
inline void touch(const fs::path& p, core::Clock::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

struct Spool {
  vtest::TempDir dir;
  fs::path root = dir.path() / "spool";
  CaptureContext context = context_for(root);
  // Now, to the millisecond: files the test makes carry real times.
  core::ManualClock clock{std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())};

  fs::path raw() const { return root / "raw"; }
  fs::path folder(const std::string& id) const { return root / "reports" / id; }
  uint64_t now_ms() const { return *now_epoch_ms(clock); }
};

}  // namespace calbrest_crash_core::test

namespace calbrest_crash_core::test {

// A report folder written directly: a 32-digit id from `n`, its manifest and a pending state.
inline CrashManifest write_report(const fs::path& spool, uint64_t n, uint64_t created_ms, uint64_t size_bytes) {
  CrashManifest m;
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(n));
  m.report_id = id;
  m.app_id = "vesperlyn";
  m.app_version = "0.2.1";
  m.environment = "production";
  m.platform = "linux";
  m.architecture = "x86_64";
  m.created_at_epoch_ms = created_ms;
  m.file_name = "report.dmp";
  m.size_bytes = size_bytes;
  m.sha256 = std::string(64, '0');
  const fs::path folder = spool / "reports" / m.report_id;
  fs::create_directories(folder);
  (void)write_json(folder / "manifest.json", m);
  (void)write_json(folder / "upload-state.json", CrashUploadState{});
  return m;
}

}  // namespace calbrest_crash_core::test

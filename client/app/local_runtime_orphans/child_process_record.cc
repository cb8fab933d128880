/*
 * Converts child records to and from JSON through two schemas, and builds the identity of a
 * running process from /proc. The identity schema is flattened into the record schema, so one pass
 * reads or writes both. A live identity combines the executable path, the start ticks and the boot
 * time, and fails if one of them cannot be had.
 */
#include "local_runtime_orphans/child_process_record.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/process.h"

namespace local_runtime_orphans {

namespace cj = core::json;

namespace {

// Written as a string; read as a string or, as earlier versions wrote it, an array of byte values.
cj::Field<ProcessIdentity> executable_path_field() {
  // Only the reader of the ordinary required field is replaced, so writing still produces a
  // string.
  auto f = cj::required("executable_path", &ProcessIdentity::executable_path);
  f.read = [](cj::Reader& r, ProcessIdentity& rec) -> core::Status {
    // Looking at the next character without consuming it picks the form: [47,97] is read as bytes
    // and becomes "/a".
    if (TRY(r.peek()) != '[') {
      rec.executable_path = TRY(r.string());
      return {};
    }
    const auto bytes = TRY(cj::Codec<std::vector<uint8_t>>::read(r));
    rec.executable_path.assign(bytes.begin(), bytes.end());
    return {};
  };
  return f;
}

}  // namespace

const cj::Schema<ProcessIdentity>& ProcessIdentity::schema() {
  // Built once, on first use, and shared by later calls.
  static const auto s = cj::Schema<ProcessIdentity>("ProcessIdentity")
                            .field(executable_path_field())
                            .field(cj::required("birth_time", &ProcessIdentity::birth_time))
                            .field(cj::required("pid_version", &ProcessIdentity::pid_version));
  return s;
}

const cj::Schema<ChildProcessRecord>& ChildProcessRecord::schema() {
  static const auto s = cj::Schema<ChildProcessRecord>("ChildProcessRecord")
                            .field(cj::required("pid", &ChildProcessRecord::pid))
                            .field(cj::flattened(&ChildProcessRecord::identity))
                            .field(cj::required("owner", &ChildProcessRecord::owner));
  return s;
}

core::Result<ChildProcessRecord> read_child_record(std::string_view text) {
  return cj::from_text<ChildProcessRecord>(text);
}

std::string write_child_record(const ChildProcessRecord& record) { return cj::to_text(record); }

namespace {

// "btime" of /proc/stat: the boot time in whole seconds since the epoch.
core::Result<uint64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  if (!in) return core::fail("unreadable /proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    uint64_t value = 0;
    const char* begin = line.data() + 6;
    const char* end = line.data() + line.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // A line with no number after the prefix ends the search and is reported as unreadable.
    if (ec != std::errc() || ptr == begin) break;
    return value;
  }
  return core::fail("unreadable /proc/stat");
}

}  // namespace

core::Result<ProcessIdentity> live_process_identity(pid_t pid) {
  const std::filesystem::path exe = TRY(core::process::process_exe(pid));
  const uint64_t ticks = TRY(core::process::process_start_time(pid));
  const uint64_t boot = TRY(boot_time_seconds());
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return core::fail("unknown clock tick rate");
  const uint64_t rate = static_cast<uint64_t>(hz);
  ProcessIdentity id;
  id.executable_path = exe.native();
  // Whole seconds and leftover ticks are scaled separately, which keeps the products small. With
  // 12345 ticks at 100 per second, 123 s gives 123000000 and the remaining 45 ticks give 450000
  // microseconds.
  id.birth_time = boot * 1'000'000 + (ticks / rate) * 1'000'000 + (ticks % rate) * 1'000'000 / rate;
  // The cast drops the high bits, so this value repeats after 2^32 ticks; birth_time still differs
  // then.
  id.pid_version = static_cast<uint32_t>(ticks);
  return id;
}

}  // namespace local_runtime_orphans

/*
 * Builds a picture of this user's running programs from the text files and links under /proc.
 * Listing walks the numeric directories and passes each pid to the same single-process read that
 * other callers use, so both apply one ownership check. Nothing is cached: each call reads /proc
 * afresh, and the parent pid found there lets the ancestor search climb from a process to a known
 * candidate.
 */
#include "processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace capture {

namespace {

// A file that cannot be opened gives the same empty text as an empty one, so callers need only
// handle "".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcFs final : public ProcessTable {
 public:
  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      // A process that ends between the directory read and this call yields nothing and is left
      // out.
      if (auto p = read(static_cast<int>(pid))) out.push_back(std::move(*p));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return out;
  }

  std::optional<ProcessInfo> read(int pid) override {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read from the last ')'.
    const std::string stat_text = read_file(base + "/stat");
    const auto open = stat_text.find('(');
    const auto close = stat_text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    const std::string comm = stat_text.substr(open + 1, close - open - 1);
    std::istringstream rest(stat_text.substr(close + 1));
    std::string state;
    rest >> state >> p.ppid;
    char buf[4096] = {};
    const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) p.exe.assign(buf, static_cast<size_t>(n));
    // Linux adds this suffix to the link once the running file is removed or replaced; without it
    // "/usr/bin/foo (deleted)" compares equal to "/usr/bin/foo".
    constexpr std::string_view deleted = " (deleted)";
    if (p.exe.size() > deleted.size() && p.exe.ends_with(deleted)) p.exe.resize(p.exe.size() - deleted.size());
    p.name = p.exe.empty() ? comm : p.exe.substr(p.exe.rfind('/') + 1);
    const std::string cmdline = read_file(base + "/cmdline");
    // Each argument ends in NUL and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
    for (size_t at = 0; at < cmdline.size();) {
      const auto nul = cmdline.find('\0', at);
      p.args.push_back(cmdline.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
    p.flatpak_id = flatpak_id_of_cgroup(read_file(base + "/cgroup"));
    return p;
  }
};

}  // namespace

ProcessTable& system_processes() {
  static auto* table = new ProcFs();
  return *table;
}

std::string flatpak_id_of_cgroup(const std::string& cgroup) {
  constexpr std::string_view marker = "app-flatpak-";
  const auto at = cgroup.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  const auto scope = cgroup.find(".scope", start);
  if (scope == std::string::npos) return {};
  std::string unit = cgroup.substr(start, scope - start);  // <id>-<n>
  // The id may hold dashes itself, so cut at the last: "org.my-app.Foo-1234" gives
  // "org.my-app.Foo".
  const auto dash = unit.rfind('-');
  if (dash == std::string::npos || dash == 0) return {};
  return unit.substr(0, dash);
}

std::optional<size_t> owning_candidate(int pid, const std::vector<ProcessInfo>& candidates, ProcessTable& table) {
  auto find = [&](int p) -> std::optional<size_t> {
    for (size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].pid == p) return i;
    return std::nullopt;
  };
  int current = pid;
  for (int step = 0; step < 64 && current > 1; ++step) {
    // Matched before reading /proc, so a candidate that has already exited is still found.
    if (auto i = find(current)) return i;
    auto info = table.read(current);
    // An ancestor that is gone or belongs to another user ends the climb without an owner.
    if (!info || info->ppid == current) break;
    current = info->ppid;
  }
  return std::nullopt;
}

}  // namespace capture

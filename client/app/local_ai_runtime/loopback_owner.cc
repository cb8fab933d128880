#include "local_ai_runtime/loopback_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace local_ai_runtime {
namespace {

// Far above any descriptor table a speech server keeps; a table this large is not ours.
constexpr size_t kMaxDescriptors = 1u << 20;
// The listening state as the table prints it; established connections on the same port carry
// another state and do not count.
constexpr std::string_view kListenState = "0A";

// The inodes of the process's sockets; false when the table cannot be read.
bool socket_inodes(const std::filesystem::path& fd_dir, std::unordered_set<uint64_t>& out) {
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  char target[64];
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (++seen > kMaxDescriptors) break;
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    // A link "socket:[48213]" yields the digits "48213"; files, pipes and other descriptors are
    // passed over.
    if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    uint64_t inode = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && p == digits.data() + digits.size()) out.insert(inode);
  }
  ::closedir(dir);
  return true;
}

bool parse_hex(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool owns_loopback_listener(const std::filesystem::path& proc_root, pid_t pid, uint16_t port) {
  if (pid <= 0) return false;
  const std::filesystem::path base = proc_root / std::to_string(pid);
  std::unordered_set<uint64_t> inodes;
  if (!socket_inodes(base / "fd", inodes) || inodes.empty()) return false;
  std::ifstream table(base / "net" / "tcp");
  if (!table) return false;
  // The kernel prints the address as the raw 32-bit word of the network-order value.
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view rest(line);
    std::string_view cols[10];
    size_t count = 0;
    while (count < 10) {
      const size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find(' ');
      cols[count++] = rest.substr(0, end);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (count < 10 || cols[3] != kListenState) continue;
    const std::string_view local = cols[1];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    uint32_t addr = 0, local_port = 0;
    if (!parse_hex(local.substr(0, colon), addr) || !parse_hex(local.substr(colon + 1), local_port)) continue;
    if (addr != loopback || local_port != port) continue;
    uint64_t inode = 0;
    auto [p, ec] = std::from_chars(cols[9].data(), cols[9].data() + cols[9].size(), inode);
    if (ec != std::errc() || inode == 0) continue;
    if (inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace local_ai_runtime

// Exceptions, such as a failed allocation, end here as 0, because none may travel into a C caller.
extern "C" int ql_owns_loopback_listener(int32_t pid, uint16_t port) {
  try {
    return local_ai_runtime::owns_loopback_listener("/proc", pid, port) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
